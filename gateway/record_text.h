// A fax message record laid out for a person to read.
#pragma once

#include <string>

#include "host/msgobj.h"

namespace gateway {
std::string RecordToText(const CMessage& message);
}

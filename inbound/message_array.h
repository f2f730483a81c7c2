// Reading the connector's inbound message array.
#pragma once

#include <cstdint>
#include <string>

#include "platform/oleauto.h"

namespace inbound {

// Element i as text in the ANSI code page, up to its first null character;
// a null element, or one that cannot be fetched, reads as empty.
std::string ElementText(SAFEARRAY* array, int32_t index);

// Element i as the connector gave it, for handing back unchanged.
platform::Bstr ElementBstr(SAFEARRAY* array, int32_t index);

// The shape every inbound array must have: one dimension of BSTR from index
// 0, holding at least the status (14) and the identifier (15). *upper gets
// the upper bound. A connector that hands over anything else is faulty, and
// nothing of such an array can be trusted to name a mail.
bool HasInboundShape(SAFEARRAY* array, int32_t* upper);

}  // namespace inbound

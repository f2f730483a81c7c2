// What each connector result code means to the service's operator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace connector {

// The message reported for a result code; nothing for 0, 10 and 14, which
// are not errors (success, and the two ways of saying no mail is waiting).
// Every other integer has a message: codes outside the table are unknown
// errors.
std::optional<std::string> MessageForResult(int32_t code);

}  // namespace connector

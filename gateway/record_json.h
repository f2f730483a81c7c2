// The fax message record as JSON, in mailgate's fixed format. Texts of the
// record are Windows-1252; in JSON they are UTF-8.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "host/msgobj.h"

namespace gateway {

nlohmann::ordered_json RecordToJson(const CMessage& message);

// Fills a fresh record from JSON. Missing members keep the fresh record's
// values and "Put" is not read. False, with *error saying where, when the
// JSON is not an object or a member has the wrong type.
bool RecordFromJson(const nlohmann::json& json, CMessage* message, std::string* error);

}  // namespace gateway

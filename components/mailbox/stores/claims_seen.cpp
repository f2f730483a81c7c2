#include "components/mailbox/stores/claims_seen.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace mailbox {

std::string FormatClaimsSeen(const ClaimsSeen& seen) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& [key, since] : seen.since) items.push_back({key, since});
  const nlohmann::json doc = {{"mailbox", seen.mailbox}, {"seen", std::move(items)}};
  // Folder names are modified UTF-7, printable ASCII; anything else is
  // escaped, never lost.
  return doc.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
}

bool ParseClaimsSeen(std::string_view text, ClaimsSeen* seen) {
  *seen = ClaimsSeen();
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return false;
  const auto mailbox = doc.find("mailbox");
  const auto items = doc.find("seen");
  if (mailbox == doc.end() || !mailbox->is_string() || items == doc.end() || !items->is_array()) {
    return false;
  }
  ClaimsSeen read;
  read.mailbox = mailbox->get<std::string>();
  if (read.mailbox.empty()) return false;
  for (const auto& item : *items) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() ||
        !item[1].is_number_integer() || item[1].get<int64_t>() < 0) {
      return false;
    }
    const std::string key = item[0].get<std::string>();
    if (key.empty()) return false;
    read.since[key] = item[1].get<int64_t>();
  }
  *seen = std::move(read);
  return true;
}

}  // namespace mailbox

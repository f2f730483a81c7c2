#include "driver/inbound/recipient_name.h"

#include "platform/text.h"

namespace inbound {
namespace {

constexpr std::string_view kLeadDelimiters = "<([{/~\\";
constexpr std::string_view kClosingBrackets = ")]}";
constexpr std::string_view kOrganisationEnds = "/~\\@<";
constexpr std::string_view kOpeningBrackets = "([{";

bool IsOpeningBracket(char c) { return kOpeningBrackets.find(c) != std::string_view::npos; }

}  // namespace

void ParseRecipientText(std::string_view text, std::string* name, std::string* organisation) {
  const std::string_view t = platform::Trim(text);
  const size_t p = t.find_first_of(kLeadDelimiters);
  if (p == std::string_view::npos) {
    name->assign(t);
    organisation->clear();
    return;
  }
  name->assign(t.substr(0, p));
  organisation->clear();

  const char lead = t[p];
  const bool escaped_bracket = lead == '\\' && p + 1 < t.size() && IsOpeningBracket(t[p + 1]);
  if (lead == '<') return;

  if (IsOpeningBracket(lead) || escaped_bracket) {
    // Any closing bracket closes any opening one, and the search starts at
    // the front of the text, not at the bracket.
    const size_t q = t.find_first_of(kClosingBrackets);
    if (q == std::string_view::npos || q < p) return;
    const size_t from = escaped_bracket ? p + 2 : p + 1;
    std::string_view inside = t.substr(from, q - from);
    // After a plain bracket one backslash before the closing bracket always
    // goes; after an escaped one, a doubled backslash there is kept whole.
    const bool ends_in_backslash = !inside.empty() && inside.back() == '\\';
    const bool doubled = inside.size() >= 2 && inside[inside.size() - 2] == '\\';
    if (ends_in_backslash && !(escaped_bracket && doubled)) inside.remove_suffix(1);
    organisation->assign(inside);
    return;
  }

  // Slash, tilde, or a backslash in front of anything but an opening bracket.
  const std::string_view rest = t.substr(p + 1);
  organisation->assign(rest.substr(0, rest.find_first_of(kOrganisationEnds)));
}

}  // namespace inbound

// A built mail parsed back equals what was built: sender, recipients,
// subject, the fax text and every attachment's name and bytes. The input is
// cut into those fields; texts are kept to words (ASCII and umlauts, single
// blanks) so that only this code's own faults, not a header's permitted
// folding of blanks, can make a difference.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "components/mailbox/mailbox_text.h"
#include "components/mailbox/mime/mime_build.h"
#include "components/mailbox/mime/mime_read.h"

namespace {

// Bytes as words: letters, digits and a few umlauts, one blank between words.
std::string Words(std::string_view bytes, bool allow_blank) {
  static const char* const kExtra[] = {"\xc3\xa4", "\xc3\xb6", "\xc3\xbc", "\xc3\x9f"};
  std::string out;
  for (unsigned char c : bytes) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else if (c >= 0xC0) {
      out += kExtra[c & 3];
    } else if (allow_blank && c == ' ' && !out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Splits at 0xFF bytes into at most n fields.
std::vector<std::string_view> Fields(std::string_view bytes, size_t n) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < n) {
    const size_t cut = bytes.find('\xff');
    if (cut == std::string_view::npos) break;
    fields.push_back(bytes.substr(0, cut));
    bytes.remove_prefix(cut + 1);
  }
  fields.push_back(bytes);
  while (fields.size() < n) fields.emplace_back();
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mailbox::InitMime();
  const auto f = Fields(std::string_view(reinterpret_cast<const char*>(data), size), 5);
  mailbox::OutgoingMail mail;
  mail.from_name = Words(f[0], true);
  mail.from_address = "fax@example.com";
  mail.to = {"5551234@fax.example.com", "jane@example.org"};
  mail.subject = Words(f[1], true);
  for (std::string_view rest = f[2]; !rest.empty();) {
    const size_t cut = rest.find('\n');
    mail.lines.push_back(Words(rest.substr(0, cut), true));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  std::string file_name = Words(f[3], false);
  // An empty part is no attachment to the reader, so only one with bytes.
  if (!file_name.empty() && !f[4].empty())
    mail.files.push_back({file_name + ".bin", std::string(f[4])});

  const std::string bytes = mailbox::BuildMail(mail, mailbox::LineEnds::kUnix);
  mailbox::ReceivedMail got;
  if (mailbox::ParseMail(bytes, &got) != mailbox::ParseResult::kOk) std::abort();
  if (got.from.address != mail.from_address || got.from.name != mail.from_name) std::abort();
  if (got.recipients.size() != mail.to.size()) std::abort();
  for (size_t i = 0; i < mail.to.size(); ++i) {
    if (got.recipients[i].address != mail.to[i]) std::abort();
  }
  if (got.subject != mail.subject) std::abort();
  std::string text = got.text;
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  if (text != mailbox::LinesToText(mail.lines)) std::abort();
  if (got.files.size() != mail.files.size()) std::abort();
  for (size_t i = 0; i < mail.files.size(); ++i) {
    if (got.files[i].name != mail.files[i].name || got.files[i].data != mail.files[i].data) {
      std::abort();
    }
  }
  return 0;
}

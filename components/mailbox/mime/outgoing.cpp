#include "components/mailbox/mime/outgoing.h"

#include <vector>

#include "components/mailbox/complain.h"
#include "components/mailbox/mailbox_text.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mailbox {
namespace {

// A name for the recipient to see: no path, no control characters.
std::string AttachmentName(const std::string& given, const std::string& path) {
  std::string name = std::string(platform::Trim(given, kBlanks));
  if (name.empty()) name = platform::AnsiToUtf8(platform::FileNameOf(path));
  name = std::string(platform::FileNameOf(name));
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  }
  return name.empty() ? "attachment" : name;
}

}  // namespace

int32_t MakeOutgoing(const connector::OutboundMail& sent, const std::string& address_setting,
                     OutgoingMail* mail) {
  *mail = OutgoingMail();
  if (!ParseSenderSetting(address_setting, &mail->from_name, &mail->from_address)) {
    Complain("Address is not set or is not one mail address");
    return connector::kBuildFailed;
  }
  for (const std::string& piece : SplitCommas(platform::WideToUtf8(sent.recipients))) {
    const std::string_view address = platform::Trim(piece, kBlanks);
    if (address.empty()) continue;
    // The record's recipient is wrong, not the gateway's rights: the code
    // whose line names the recipient.
    if (!IsPlainAddress(address)) {
      Complain("recipient \"" + std::string(address) + "\" is not a mail address");
      return connector::kCorruptMessage;
    }
    mail->to.emplace_back(address);
  }
  if (mail->to.empty()) {
    Complain("the mail has no recipient");
    return connector::kCorruptMessage;
  }
  mail->subject = platform::WideToUtf8(sent.subject);
  mail->lines = FaxTextLines(platform::WideToUtf8(sent.body));
  // Paths are bytes on disk, named through the code page; names are text.
  const std::vector<std::string> paths = SplitCommas(platform::WideToAnsi(sent.attachment_paths));
  const std::vector<std::string> names = SplitCommas(platform::WideToUtf8(sent.attachment_names));
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].empty()) continue;
    OutgoingFile file;
    platform::File in =
        platform::File::Open(paths[i], platform::File::Mode::kRead, platform::File::Share::kShared);
    if (!in.IsOpen() || !in.ReadToEnd(&file.data)) {
      ComplainOfCall("cannot read attachment " + platform::AnsiToUtf8(paths[i]));
      return connector::kBuildFailed;
    }
    file.name = AttachmentName(i < names.size() ? names[i] : std::string(), paths[i]);
    mail->files.push_back(std::move(file));
  }
  return connector::kOk;
}

}  // namespace mailbox

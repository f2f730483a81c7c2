// Delivering a fax server message as mail: the record becomes the outbound
// message array, the connector sends it, and the message's files are deleted
// once the mail has gone.
#include <vector>

#include "connector/codec.h"
#include "driver/driver.h"
#include "driver/log/trace_log.h"
#include "driver/state.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

void TrimTrailing(std::string* text, char c) {
  text->resize(platform::TrimEnd(*text, std::string_view(&c, 1)).size());
}

// Every line of the body followed by "<br>", line ends read as a text-mode
// stream reads them (LF or CR LF). False when the file cannot be read.
bool ReadBodyText(const std::string& path, std::string* body) {
  platform::File file =
      platform::File::Open(path, platform::File::Mode::kRead, platform::File::Share::kShared);
  std::string text;
  if (!file.IsOpen() || !file.ReadToEnd(&text)) return false;
  body->clear();
  body->reserve(text.size() + text.size() / 16);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const bool complete = end != std::string::npos;
    if (!complete) end = text.size();
    size_t line_end = end;
    if (complete && line_end > pos && text[line_end - 1] == '\r') --line_end;
    body->append(text, pos, line_end - pos);
    *body += "<br>";
    pos = end + 1;
  }
  return true;
}

// The error log keeps a line of up to 217 characters of text; a long path
// keeps its end, where the file's name is.
std::string UnreadableBodyLine(const std::string& path) {
  constexpr size_t kMaxText = 217;
  const std::string head = "Message not sent: its body file cannot be read: ";
  if (head.size() + path.size() <= kMaxText) return head + path;
  return head + "..." + path.substr(path.size() - (kMaxText - head.size() - 3));
}

// The message's files in list order: FileCount of them, from the first.
std::vector<std::pair<std::string, std::string>> MessageFiles(CMessage* message) {
  std::vector<std::pair<std::string, std::string>> files;
  message->FirstFile();
  for (int32_t i = 0; i < message->FileCount; ++i) {
    CFileItem* item = message->NextFile();
    if (!item) break;  // a count beyond the list; nothing more to walk
    std::string path, name;
    item->GetItem(&path, &name, nullptr, nullptr, nullptr, nullptr);
    files.emplace_back(std::move(path), std::move(name));
  }
  return files;
}

int Deliver(CViaEXCHOL& driver, CMessage* message) {
  WriteTraceLine("PutTheMessage");
  if (!message) {
    WriteTraceLine("No message record to send");
    return -1;
  }
  if (!g_driver.Connector) {
    // Nothing can be sent, so nothing may be deleted; the service keeps the
    // message and offers it again.
    WriteTraceLine("No connector to Exchange Online, message not sent");
    driver.ReportConnectorResult(connector::kUnknownError);
    return -1;
  }

  std::string recipients;
  for (auto& recipient : message->Recipients) {
    WriteTraceLine("Recipient is: ");
    WriteTraceLine(recipient->Name);
    WriteTraceLine(recipient->MailDomain);
    // The record keeps the cleaned values.
    const size_t lt = recipient->Name.find('<');
    if (lt != std::string::npos) recipient->Name.erase(0, lt + 1);
    WriteTraceLine("Name, post truncation");
    WriteTraceLine(recipient->Name);
    TrimTrailing(&recipient->MailDomain, '>');
    recipients += recipient->Name + "@" + recipient->MailDomain + ",";
  }
  TrimTrailing(&recipients, ',');

  std::string body, paths, names;
  const auto files = MessageFiles(message);
  for (size_t i = 0; i < files.size(); ++i) {
    if (i == 0) {
      if (!ReadBodyText(files[0].first, &body)) {
        WriteTraceLine("can't open body file, message not sent:");
        WriteTraceLine(files[0].first);
        // Tracing is often off: the service's log must say why the message
        // keeps coming back.
        driver.WriteErrorLog(UnreadableBodyLine(files[0].first));
        return -1;
      }
    } else {
      paths += files[i].first + ",";
      names += files[i].second + ",";
    }
  }
  TrimTrailing(&paths, ',');
  TrimTrailing(&names, ',');

  connector::OutboundMail mail;
  mail.subject = platform::AnsiToWide(message->Subject);
  mail.recipients = platform::AnsiToWide(recipients);
  mail.attachment_paths = platform::AnsiToWide(paths);
  mail.attachment_names = platform::AnsiToWide(names);
  mail.body = platform::AnsiToWide(body);
  platform::SafeArray array;
  if (FAILED(connector::EncodeOutbound(mail, &array))) {
    // An element left empty would send a different mail and then delete the
    // message's files as if this one had gone.
    WriteTraceLine("Message array could not be built, message not sent");
    return -1;
  }

  int32_t code = 0;
  const HRESULT hr = g_driver.Connector->SendMessage(array.get(), &code);
  // A call that failed outright sent nothing, whatever the code still reads;
  // success here would delete the message's files.
  if (FAILED(hr)) code = connector::kUnknownError;
  driver.ReportConnectorResult(code);
  if (code == connector::kOk) {
    for (const auto& file : files) platform::RemoveFile(file.first);
  }
  return code;
}

}  // namespace

int CViaEXCHOL::PutTheMessage(CMessage* message) {
  try {
    return Deliver(*this, message);
  } catch (...) {
    return -1;
  }
}

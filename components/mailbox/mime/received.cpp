#include "components/mailbox/mime/received.h"

#include <cerrno>
#include <set>
#include <string_view>
#include <vector>

#include "components/mailbox/complain.h"
#include "components/mailbox/mailbox_text.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mailbox {
namespace {

constexpr char kBodyFileName[] = "body.html";

std::string MailFolder(const std::string& output_directory, const std::string& id) {
  return output_directory + "/" + DirectoryNameForId(id);
}

// What has the mail folder's name exactly as written. Paths otherwise find
// a name that is missing under another spelling of it (as Windows would),
// and another mail's folder is none of this mail's business.
platform::FileStatus MailFolderStatus(const std::string& output_directory, const std::string& id) {
  if (platform::NameFreeIn(output_directory, DirectoryNameForId(id))) return {};
  return platform::StatusOf(MailFolder(output_directory, id), false);
}

// Empties the mail's folder of its files (and of links, which go without
// their targets being touched), then removes it when that leaves it empty.
void RemoveMailFolder(const std::string& dir) {
  std::vector<std::string> names;
  if (platform::ListDirectory(dir, &names)) {
    for (const std::string& name : names) {
      const platform::FileStatus entry = platform::StatusOf(dir + "/" + name, false);
      if (entry.regular || entry.symlink) platform::RemoveFile(dir + "/" + name);
    }
  }
  platform::RemoveEmptyDirectory(dir);
}

// A mail folder half written goes; errno keeps the reason of the failure.
bool Abandon(const std::string& dir) {
  const int saved = errno;
  RemoveMailFolder(dir);
  errno = saved;
  return false;
}

// Makes the mail's folder afresh, for this process alone (0700), so that
// nothing written into it can land elsewhere or be read by others. A folder
// of the same name is the leftover of an earlier process that stopped
// before the driver took the files: its files go and the folder is made
// again. Anything else with the name (a link planted there, a file) stays
// as it is, and the mail is not written (EEXIST).
bool MakeMailFolder(const std::string& output_directory, const std::string& id) {
  const std::string dir = MailFolder(output_directory, id);
  if (platform::MakePrivateDirectory(dir)) return true;
  if (errno != EEXIST) return false;
  if (!MailFolderStatus(output_directory, id).directory) {
    errno = EEXIST;
    return false;
  }
  RemoveMailFolder(dir);
  return platform::MakePrivateDirectory(dir);
}

// The name a received file is written under: safe as one path component in
// the driver's comma-separated list, typed by an extension, unique.
std::string FileNameFor(const ReceivedFile& file, std::set<std::string>* taken) {
  std::string name = SafeFileName(platform::Utf8ToAnsi(file.name));
  const std::string extension = ExtensionForType(file.mime_type);
  if (name.empty()) {
    name = (file.mime_type == "message/rfc822" ? "message." : "attachment.") + extension;
  } else if (name.find('.') == std::string::npos && extension != "bin") {
    // The driver types a file by its extension, and one without is text.
    name += "." + extension;
  }
  return UniqueName(name, taken);
}

// Writes the received file's content into `dir` under a name of its own.
// True with *name empty for a file without content, which the driver
// would leave behind; false when it cannot be written.
bool WriteReceivedFile(const std::string& dir, const ReceivedFile& file,
                       std::set<std::string>* taken, std::string* name) {
  name->clear();
  // Written under a name no received file can have (SafeFileName strips
  // leading dots), then named once it is known to hold something.
  const std::string scratch = dir + "/.part";
  platform::File out = platform::File::Open(scratch, platform::File::Mode::kWriteNewPrivate,
                                            platform::File::Share::kShared);
  if (!out.IsOpen()) return false;
  const int64_t written = WriteFileContent(file, &out);
  if (!out.Close() || written < 0) {
    const int saved = errno;
    platform::RemoveFile(scratch);
    errno = saved;
    return false;
  }
  if (written == 0) {
    platform::RemoveFile(scratch);
    return true;
  }
  *name = FileNameFor(file, taken);
  if (!platform::RenameFileNoReplace(scratch, dir + "/" + *name)) {
    const int saved = errno;
    platform::RemoveFile(scratch);
    errno = saved;
    return false;
  }
  return true;
}

enum class BodyWritten { kText, kBlank, kFailed };

// Writes one of the mail's bodies into the new file `path` for the driver,
// in the code page: the HTML part as it is (without a byte order mark), or
// the text part as HTML. The text goes through a piece at a time, so a body
// of any size costs little memory. kBlank, with no file left, when it gives
// no text (an HTML part of nothing but blanks, an empty text part).
// Whole UTF-8 characters into the body's file, in the code page. The
// conversion ends at a null character, as the system's own does.
class BodyOut {
 public:
  explicit BodyOut(platform::File* out) : out_(out) {}
  bool Put(std::string_view utf8) {
    if (ended_ || utf8.empty()) return true;
    const size_t null = utf8.find('\0');
    if (null != std::string_view::npos) {
      utf8 = utf8.substr(0, null);
      ended_ = true;
    }
    text_ = text_ || utf8.find_first_not_of(kBlanks) != std::string_view::npos;
    const std::string ansi = platform::Utf8ToAnsi(utf8);
    bytes_ += static_cast<int64_t>(ansi.size());
    return out_->Write(ansi);
  }
  bool text() const { return text_; }
  int64_t bytes() const { return bytes_; }

 private:
  platform::File* out_;
  bool ended_ = false, text_ = false;
  int64_t bytes_ = 0;
};

BodyWritten WriteBody(const std::string& path, const ReceivedMail& mail, Body which) {
  platform::File out = platform::File::Open(path, platform::File::Mode::kWriteNewPrivate,
                                            platform::File::Share::kShared);
  if (!out.IsOpen()) return BodyWritten::kFailed;
  const bool html = which == Body::kHtml;
  BodyOut body(&out);
  bool first = true;
  TextToHtmlStream lines;
  auto take = [&](std::string_view piece) {
    if (!html) return body.Put(lines.Add(piece));
    if (first && !piece.empty()) {
      first = false;
      if (piece.compare(0, 3, "\xEF\xBB\xBF") == 0) piece.remove_prefix(3);
    }
    return body.Put(piece);
  };
  const bool written = ReadBody(mail, which, take) && (html || body.Put(lines.Finish()));
  const bool closed = out.Close();
  if (!written || !closed) {
    const int saved = errno;
    platform::RemoveFile(path);
    errno = saved;
    return BodyWritten::kFailed;
  }
  if (html ? body.text() : body.bytes() > 0) return BodyWritten::kText;
  platform::RemoveFile(path);
  return BodyWritten::kBlank;
}

void Describe(const ReceivedMail& mail, const std::string& id, connector::InboundMail* in) {
  std::vector<std::string> recipient_names, recipient_addresses;
  for (const Person& p : mail.recipients) {
    recipient_names.push_back(ListSafeText(p.name.empty() ? p.address : p.name));
    recipient_addresses.push_back(ListSafeText(p.address));
  }
  using platform::AnsiToWide;
  using platform::Utf8ToWide;
  in->from_line = Utf8ToWide(mail.from.address);
  in->subject = Utf8ToWide(mail.subject);
  in->recipient_names = Utf8ToWide(platform::JoinCommas(recipient_names));
  in->recipient_addresses = Utf8ToWide(platform::JoinCommas(recipient_addresses));
  in->priority = Utf8ToWide(FaxPriority(mail.fax_priority, mail.importance));
  in->send_time = Utf8ToWide(mail.send_time);
  in->letterhead = mail.has_letterhead ? Utf8ToWide(mail.letterhead) : u"default";
  in->cover_sheet = mail.has_cover_sheet ? Utf8ToWide(mail.cover_sheet) : u"default";
  in->extra_text = Utf8ToWide(mail.note);
  in->status = connector::StatusText(static_cast<int32_t>(connector::Status::kMail));
  in->message_id = AnsiToWide(id);
  in->sender_name = Utf8ToWide(mail.from.name);
}

}  // namespace

bool UsableOutputDirectory(const std::string& output_directory) {
  if (output_directory.empty() || !platform::IsDirectory(output_directory)) {
    Complain("OutputDirectory is not set or is not a folder");
    return false;
  }
  if (output_directory.find(',') != std::string::npos) {
    Complain("OutputDirectory must not hold a comma: " + platform::AnsiToUtf8(output_directory));
    return false;
  }
  // The driver's own files live in Data\; a mail's files there would sit
  // beside its settings and logs, which it never takes in.
  const std::string own = platform::CanonicalPath("Data");
  const std::string out = platform::CanonicalPath(output_directory);
  if (!own.empty() && (out == own || out.rfind(own + "/", 0) == 0)) {
    Complain("OutputDirectory must not lie inside the driver's Data folder: " +
             platform::AnsiToUtf8(output_directory));
    return false;
  }
  return true;
}

bool WriteReceived(const std::string& output_directory, const std::string& id,
                   const ReceivedMail& mail, connector::InboundMail* inbound) {
  const std::string dir = MailFolder(output_directory, id);
  if (!MakeMailFolder(output_directory, id)) return false;

  std::set<std::string> taken;
  UniqueName(kBodyFileName, &taken);
  std::vector<std::string> paths, names;
  for (const ReceivedFile& file : mail.files) {
    std::string name;
    if (!WriteReceivedFile(dir, file, &taken, &name)) return Abandon(dir);
    if (name.empty()) continue;
    paths.push_back(dir + "/" + name);
    names.push_back(name);
  }
  // The HTML part, else the text part, when the HTML part has no text.
  std::string body_path = dir + "/" + kBodyFileName;
  BodyWritten body = BodyWritten::kBlank;
  if (mail.has_html) body = WriteBody(body_path, mail, Body::kHtml);
  if (body == BodyWritten::kBlank && mail.has_text) body = WriteBody(body_path, mail, Body::kText);
  if (body == BodyWritten::kFailed) return Abandon(dir);
  if (body == BodyWritten::kBlank) body_path.clear();
  if (paths.empty() && body_path.empty()) platform::RemoveEmptyDirectory(dir);

  *inbound = connector::InboundMail();
  Describe(mail, id, inbound);
  // Paths are bytes on disk; the driver turns the text back into the same
  // bytes through the code page.
  inbound->attachment_paths = platform::AnsiToWide(platform::JoinCommas(paths));
  inbound->attachment_names = platform::AnsiToWide(platform::JoinCommas(names));
  inbound->body_path = platform::AnsiToWide(body_path);
  return true;
}

void ForgetReceived(const std::string& output_directory, const std::string& id) {
  if (output_directory.empty()) return;
  // Never through a link, and never a folder under another spelling.
  if (MailFolderStatus(output_directory, id).directory) {
    RemoveMailFolder(MailFolder(output_directory, id));
  }
}

}  // namespace mailbox

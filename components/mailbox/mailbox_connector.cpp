// The mailbox connector: a connector component over a Maildir inbox, with
// sent mail written into a Maildir outbox or handed to an SMTP server.
//
// Layout of this file:
//   - result codes and small helpers;
//   - receiving: the oldest mail of the inbox becomes the inbound array, its
//     body and files written into a per-mail folder of the output directory;
//   - deleting and moving to badmail, by identifier;
//   - sending: the outbound array becomes one MIME mail;
//   - the connection test;
//   - the component's entry point.
//
// Settings are read afresh at every call (settings.h). All calls come on the
// service's thread, so the one piece of state, the identifiers handed out in
// this session, has no lock.

#include <cstdio>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "components/mailbox/mailbox_text.h"
#include "components/mailbox/maildir.h"
#include "components/mailbox/mime_build.h"
#include "components/mailbox/mime_read.h"
#include "components/mailbox/secret.h"
#include "components/mailbox/settings.h"
#include "components/mailbox/smtp.h"
#include "connector/component_base.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace mailbox {
namespace {

// Result codes, as the driver reports them.
constexpr int32_t kOk = 0;
constexpr int32_t kConnectionFailed = 1;
constexpr int32_t kCredentialsMissing = 2;
constexpr int32_t kCorruptMessage = 3;
constexpr int32_t kUnknownId = 4;
constexpr int32_t kBadmailFolderFailed = 5;
constexpr int32_t kDeleteFailed = 7;
constexpr int32_t kMoveFailed = 8;
constexpr int32_t kInboxUnreadable = 9;
constexpr int32_t kNoMail = 10;
constexpr int32_t kBuildFailed = 11;
constexpr int32_t kSendFailed = 12;
constexpr int32_t kOutputDirectoryMissing = 13;

// The inbound array's elements.
constexpr size_t kInboundSize = 17;
enum Inbound : size_t {
  kFromAddress = 0,
  kSubject = 1,
  kRecipientNames = 2,
  kRecipientAddresses = 3,
  kAttachmentPaths = 4,
  kAttachmentNames = 5,
  kBodyPath = 6,
  kPriority = 8,
  kSendTime = 9,
  kLetterhead = 10,
  kCoverSheet = 11,
  kNote = 12,
  kStatus = 14,
  kMessageId = 15,
  kSenderName = 16,
};

// The outbound array's elements.
constexpr int32_t kOutboundSize = 16;
enum Outbound : size_t {
  kOutSubject = 1,
  kOutRecipients = 3,
  kOutAttachmentPaths = 4,
  kOutAttachmentNames = 5,
  kOutBody = 6,
};

constexpr char kBodyFileName[] = "body.html";

// One line on standard error for the person running the gateway. Callers
// pass paths, setting names and libcurl's fixed texts; never a secret.
void Complain(const std::string& what) {
  std::fprintf(stderr, "mailbox connector: %s\n", what.c_str());
}

std::u16string Code(int32_t code) {
  const std::string text = std::to_string(code);
  return std::u16string(text.begin(), text.end());
}

std::string Join(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ',';
    out += pieces[i];
  }
  return out;
}

// The identifier's bytes (identifiers are file names, handed over through the
// code page, which gives every byte back), or nothing for an identifier that
// could name anything but a mail directly inside the inbox.
std::optional<std::string> IdBytes(BSTR id) {
  const std::u16string_view wide = id ? std::u16string_view(id, SysStringLen(id)) : u"";
  if (wide.find(u'\0') != std::u16string_view::npos) return std::nullopt;
  std::string bytes = platform::WideToAnsi(wide);
  if (platform::AnsiToWide(bytes) != wide || !IsSafeMessageId(bytes)) return std::nullopt;
  return bytes;
}

// The output directory must exist, and its path must hold no comma: the
// driver splits the attachment list at commas.
bool UsableOutputDirectory(const Settings& s) {
  if (s.output_directory.empty() || !platform::IsDirectory(s.output_directory)) {
    Complain("OutputDirectory is not set or is not a folder");
    return false;
  }
  if (s.output_directory.find(',') != std::string::npos) {
    Complain("OutputDirectory must not hold a comma: " + s.output_directory);
    return false;
  }
  return true;
}

std::string MailFolder(const Settings& s, const std::string& id) {
  return s.output_directory + "/" + DirectoryNameForId(id);
}

bool WriteWholeFile(const std::string& path, std::string_view bytes) {
  platform::File file = platform::File::Open(path, platform::File::Mode::kCreateEmpty,
                                             platform::File::Share::kShared);
  if (!file.IsOpen()) return false;
  const bool written = file.Write(bytes);
  return file.Close() && written;
}

// Removes the plain files in `dir`, then `dir` itself when that leaves it
// empty; what the driver has already taken is simply not there.
void RemoveMailFolder(const std::string& dir, bool files_too) {
  if (files_too) {
    std::vector<std::string> names;
    if (platform::ListDirectory(dir, &names)) {
      for (const std::string& name : names) {
        if (platform::IsRegularFile(dir + "/" + name)) platform::RemoveFile(dir + "/" + name);
      }
    }
  }
  platform::RemoveEmptyDirectory(dir);
}

class MailboxConnector : public connector::ConnectorBase {
 public:
  HRESULT ReceiveMessage(SAFEARRAY** message) override {
    if (!message) return E_POINTER;
    *message = nullptr;
    try {
      std::vector<std::u16string> elements(kInboundSize);
      Receive(&elements);
      *message = platform::MakeBstrVector(elements).Release();
      return *message ? S_OK : E_OUTOFMEMORY;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
  }

  HRESULT SendMessage(SAFEARRAY* message, int32_t* result) override {
    if (!result) return E_POINTER;
    try {
      *result = Send(message);
    } catch (...) {
      *result = kBuildFailed;
    }
    return S_OK;
  }

  HRESULT MoveToBadmail(BSTR id, int32_t* result) override {
    if (!result) return E_POINTER;
    try {
      *result = Move(IdBytes(id));
    } catch (...) {
      *result = kMoveFailed;
    }
    return S_OK;
  }

  HRESULT DeleteMessage(BSTR id, int32_t* result) override {
    if (!result) return E_POINTER;
    try {
      *result = Delete(IdBytes(id));
    } catch (...) {
      *result = kDeleteFailed;
    }
    return S_OK;
  }

  HRESULT TestConnection(int32_t* result) override {
    if (!result) return E_POINTER;
    try {
      *result = Test();
    } catch (...) {
      *result = kConnectionFailed;
    }
    return S_OK;
  }

 private:
  // ---- receiving -------------------------------------------------------

  void Receive(std::vector<std::u16string>* e) {
    const Settings s = ReadSettings();
    if (!UsableOutputDirectory(s)) {
      (*e)[kStatus] = Code(kOutputDirectoryMissing);
      return;
    }
    std::vector<StoredMail> mail;
    if (s.inbox.empty() || !ListMaildir(s.inbox, &mail)) {
      Complain("cannot read the Inbox Maildir " + s.inbox);
      (*e)[kStatus] = Code(kInboxUnreadable);
      return;
    }
    for (const StoredMail& m : mail) {
      // A mail handed out before and still here could not be deleted or
      // moved; offering it again would make the poll go round for ever.
      if (handed_out_.count(m.id)) continue;
      std::string bytes;
      platform::File file =
          platform::File::Open(m.path, platform::File::Mode::kRead, platform::File::Share::kShared);
      if (!file.IsOpen() || !file.ReadToEnd(&bytes)) continue;  // taken away meanwhile
      file.Close();

      ReceivedMail parsed;
      const ParseResult parse = ParseMail(bytes, &parsed);
      if (parse != ParseResult::kOk) {
        Complain("mail " + m.id +
                 (parse == ParseResult::kNotAMail ? " cannot be read as a mail"
                                                  : " has no recipient in To or Cc"));
        handed_out_.insert(m.id);
        (*e)[kStatus] = Code(kCorruptMessage);
        (*e)[kMessageId] = platform::AnsiToWide(m.id);
        return;
      }
      if (!Describe(s, m.id, parsed, e)) {
        Complain("cannot write the files of mail " + m.id + " into " + s.output_directory);
        *e = std::vector<std::u16string>(kInboundSize);
        (*e)[kStatus] = Code(kOutputDirectoryMissing);
        return;
      }
      handed_out_.insert(m.id);
      return;
    }
    (*e)[kStatus] = Code(kNoMail);
  }

  // Writes the mail's body and files into a fresh folder of the output
  // directory and fills the inbound array. On failure nothing is left in the
  // output directory.
  bool Describe(const Settings& s, const std::string& id, const ReceivedMail& mail,
                std::vector<std::u16string>* e) {
    const std::string dir = MailFolder(s, id);
    // A folder of the same mail left by an earlier session holds stale copies.
    if (platform::IsDirectory(dir)) RemoveMailFolder(dir, true);
    if (!platform::MakeDirectories(dir)) return false;

    std::set<std::string> taken;
    UniqueName(kBodyFileName, &taken);
    std::vector<std::string> paths, names;
    for (const ReceivedFile& file : mail.files) {
      // The driver leaves an empty file where it is, so it would stay behind.
      if (file.data.empty()) continue;
      std::string name = SafeFileName(platform::Utf8ToAnsi(file.name));
      const std::string extension = ExtensionForType(file.mime_type);
      if (name.empty()) {
        name = (file.mime_type == "message/rfc822" ? "message." : "attachment.") + extension;
      } else if (name.find('.') == std::string::npos && extension != "bin") {
        // The driver types a file by its extension, and one without is text.
        name += "." + extension;
      }
      name = UniqueName(name, &taken);
      const std::string path = dir + "/" + name;
      if (!WriteWholeFile(path, file.data)) {
        RemoveMailFolder(dir, true);
        return false;
      }
      paths.push_back(path);
      names.push_back(name);
    }

    std::string body;
    if (mail.has_html && !Trim(mail.html).empty()) {
      std::string_view html = mail.html;
      if (html.compare(0, 3, "\xEF\xBB\xBF") == 0) html.remove_prefix(3);
      body = platform::Utf8ToAnsi(html);
    } else if (mail.has_text) {
      body = platform::Utf8ToAnsi(TextToHtml(mail.text));
    }
    std::string body_path;
    if (!body.empty()) {
      body_path = dir + "/" + kBodyFileName;
      if (!WriteWholeFile(body_path, body)) {
        RemoveMailFolder(dir, true);
        return false;
      }
    }
    if (paths.empty() && body_path.empty()) RemoveMailFolder(dir, false);

    std::vector<std::string> recipient_names, recipient_addresses;
    for (const Person& p : mail.recipients) {
      recipient_names.push_back(ListSafeText(p.name.empty() ? p.address : p.name));
      recipient_addresses.push_back(ListSafeText(p.address));
    }
    using platform::AnsiToWide;
    using platform::Utf8ToWide;
    (*e)[kFromAddress] = Utf8ToWide(mail.from.address);
    (*e)[kSubject] = Utf8ToWide(mail.subject);
    (*e)[kRecipientNames] = Utf8ToWide(Join(recipient_names));
    (*e)[kRecipientAddresses] = Utf8ToWide(Join(recipient_addresses));
    // Paths are bytes on disk; the driver turns the text back into the same
    // bytes through the code page.
    (*e)[kAttachmentPaths] = AnsiToWide(Join(paths));
    (*e)[kAttachmentNames] = AnsiToWide(Join(names));
    (*e)[kBodyPath] = AnsiToWide(body_path);
    (*e)[kPriority] = Utf8ToWide(FaxPriority(mail.fax_priority, mail.importance));
    (*e)[kSendTime] = Utf8ToWide(mail.send_time);
    (*e)[kLetterhead] = mail.has_letterhead ? Utf8ToWide(mail.letterhead) : u"default";
    (*e)[kCoverSheet] = mail.has_cover_sheet ? Utf8ToWide(mail.cover_sheet) : u"default";
    (*e)[kNote] = Utf8ToWide(mail.note);
    (*e)[kStatus] = Code(kOk);
    (*e)[kMessageId] = AnsiToWide(id);
    (*e)[kSenderName] = Utf8ToWide(mail.from.name);
    return true;
  }

  // ---- deleting and moving ---------------------------------------------

  // The inbox file of a mail by its identifier; empty when there is none.
  static std::string InboxPath(const Settings& s, const std::optional<std::string>& id) {
    return id && !s.inbox.empty() ? FindMail(s.inbox, *id) : std::string();
  }

  int32_t Delete(const std::optional<std::string>& id) {
    const Settings s = ReadSettings();
    const std::string path = InboxPath(s, id);
    if (path.empty()) return kUnknownId;
    if (platform::FileCalls().unlink(path.c_str()) != 0) {
      Complain("cannot delete " + path);
      return kDeleteFailed;
    }
    Forget(s, *id);
    return kOk;
  }

  int32_t Move(const std::optional<std::string>& id) {
    const Settings s = ReadSettings();
    const std::string path = InboxPath(s, id);
    if (path.empty()) return kUnknownId;
    if (s.badmail.empty() || !MakeMaildir(s.badmail)) {
      Complain("Badmail is not set or its Maildir cannot be made");
      return kBadmailFolderFailed;
    }
    if (!MoveIntoMaildir(path, s.badmail)) {
      Complain("cannot move " + path + " into " + s.badmail);
      return kMoveFailed;
    }
    Forget(s, *id);
    return kOk;
  }

  // The mail is gone from the inbox: its folder in the output directory goes
  // too once the driver has taken the files out of it.
  void Forget(const Settings& s, const std::string& id) {
    handed_out_.erase(id);
    if (!s.output_directory.empty()) RemoveMailFolder(MailFolder(s, id), false);
  }

  // ---- sending ---------------------------------------------------------

  static bool ReadOutbound(SAFEARRAY* array, std::vector<std::u16string>* e) {
    VARTYPE type = VT_EMPTY;
    int32_t lower = -1, upper = -1;
    if (!array || SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetVartype(array, &type)) ||
        type != VT_BSTR || FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
        FAILED(SafeArrayGetUBound(array, 1, &upper)) || lower != 0 || upper != kOutboundSize - 1) {
      return false;
    }
    e->assign(kOutboundSize, std::u16string());
    for (int32_t i = 0; i < kOutboundSize; ++i) {
      platform::Bstr item;
      if (FAILED(SafeArrayGetElement(array, &i, item.Put()))) return false;
      (*e)[i] = std::u16string(item.view());
    }
    return true;
  }

  // A name for the recipient to see: no path, no control characters.
  static std::string AttachmentName(const std::string& given, const std::string& path) {
    std::string name = std::string(Trim(given));
    if (name.empty()) name = platform::AnsiToUtf8(platform::FileNameOf(path));
    name = std::string(platform::FileNameOf(name));
    for (char& c : name) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    }
    return name.empty() ? "attachment" : name;
  }

  int32_t Send(SAFEARRAY* array) {
    std::vector<std::u16string> e;
    if (!ReadOutbound(array, &e)) {
      Complain("the outbound array is not 16 texts with bounds 0 to 15");
      return kBuildFailed;
    }
    const Settings s = ReadSettings();
    OutgoingMail mail;
    if (!ParseSenderSetting(s.address, &mail.from_name, &mail.from_address)) {
      Complain("Address is not set or is not one mail address");
      return kBuildFailed;
    }
    for (const std::string& piece : SplitCommas(platform::WideToUtf8(e[kOutRecipients]))) {
      const std::string_view address = Trim(piece);
      if (address.empty()) continue;
      if (!IsPlainAddress(address)) {
        Complain("recipient \"" + std::string(address) + "\" is not a mail address");
        return kBuildFailed;
      }
      mail.to.emplace_back(address);
    }
    if (mail.to.empty()) {
      Complain("the mail has no recipient");
      return kBuildFailed;
    }
    mail.subject = platform::WideToUtf8(e[kOutSubject]);
    mail.lines = FaxTextLines(platform::WideToUtf8(e[kOutBody]));
    const std::vector<std::string> paths =
        SplitCommas(platform::WideToAnsi(e[kOutAttachmentPaths]));
    const std::vector<std::string> names =
        SplitCommas(platform::WideToUtf8(e[kOutAttachmentNames]));
    for (size_t i = 0; i < paths.size(); ++i) {
      if (paths[i].empty()) continue;
      OutgoingFile file;
      platform::File in = platform::File::Open(paths[i], platform::File::Mode::kRead,
                                               platform::File::Share::kShared);
      if (!in.IsOpen() || !in.ReadToEnd(&file.data)) {
        Complain("cannot read attachment " + platform::AnsiToUtf8(paths[i]));
        return kBuildFailed;
      }
      file.name = AttachmentName(i < names.size() ? names[i] : std::string(), paths[i]);
      mail.files.push_back(std::move(file));
    }

    if (!s.smtp_url.empty()) {
      Secret password, token;
      SmtpAccount account;
      if (Account(s, &account, &password, &token) != kOk) return kSendFailed;
      std::string why;
      const SmtpStatus status =
          SmtpSend(account, mail.from_address, mail.to, BuildMail(mail, LineEnds::kCrLf), &why);
      if (status == SmtpStatus::kOk) return kOk;
      Complain("SMTP: " + why);
      return kSendFailed;
    }
    if (!s.outbox.empty()) {
      std::string written;
      if (DeliverToMaildir(s.outbox, BuildMail(mail, LineEnds::kUnix), &written)) return kOk;
      Complain("cannot write into the Outbox Maildir " + s.outbox);
      return kSendFailed;
    }
    Complain("neither Outbox nor SmtpUrl is set");
    return kSendFailed;
  }

  // The SMTP account of the settings, its secret loaded. kCredentialsMissing
  // when a user is named without a secret file, or a named file cannot be
  // read or is empty.
  static int32_t Account(const Settings& s, SmtpAccount* account, Secret* password, Secret* token) {
    account->url = s.smtp_url;
    account->user = s.smtp_user;
    account->ca_file = s.smtp_ca_file;
    account->timeout_seconds = s.smtp_timeout_seconds;
    if (!s.smtp_token_file.empty()) {
      if (s.smtp_user.empty() || !token->Load(s.smtp_token_file)) {
        Complain("SmtpUser and a readable SmtpTokenFile are needed for a bearer token");
        return kCredentialsMissing;
      }
      account->token = token;
    } else if (!s.smtp_password_file.empty()) {
      if (s.smtp_user.empty() || !password->Load(s.smtp_password_file)) {
        Complain("SmtpUser and a readable SmtpPasswordFile are needed for a password");
        return kCredentialsMissing;
      }
      account->password = password;
    } else if (!s.smtp_user.empty()) {
      Complain("SmtpUser is set but neither SmtpPasswordFile nor SmtpTokenFile");
      return kCredentialsMissing;
    }
    return kOk;
  }

  // ---- the connection test -----------------------------------------------

  int32_t Test() {
    const Settings s = ReadSettings();
    if (!UsableOutputDirectory(s)) return kOutputDirectoryMissing;
    if (s.inbox.empty() || !platform::IsDirectory(s.inbox + "/new")) {
      Complain("Inbox is not set or is not a Maildir (no new/ folder)");
      return kInboxUnreadable;
    }
    if (!s.badmail.empty() && !MakeMaildir(s.badmail)) {
      Complain("cannot make the Badmail Maildir " + s.badmail);
      return kBadmailFolderFailed;
    }
    if (!s.smtp_url.empty()) {
      Secret password, token;
      SmtpAccount account;
      const int32_t credentials = Account(s, &account, &password, &token);
      if (credentials != kOk) return credentials;
      std::string why;
      if (SmtpCheck(account, &why) == SmtpStatus::kOk) return kOk;
      Complain("SMTP: " + why);
      return kConnectionFailed;
    }
    if (!s.outbox.empty()) {
      if (MakeMaildir(s.outbox)) return kOk;
      Complain("cannot make the Outbox Maildir " + s.outbox);
      return kConnectionFailed;
    }
    Complain("neither Outbox nor SmtpUrl is set");
    return kConnectionFailed;
  }

  std::set<std::string> handed_out_;
};

IExchangeOnlineConnector* MakeConnector(HRESULT* status) {
  try {
    InitMime();
    return new MailboxConnector();
  } catch (...) {
    *status = E_OUTOFMEMORY;
    return nullptr;
  }
}

}  // namespace
}  // namespace mailbox

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid,
                                                                            const IID& iid,
                                                                            void** object) {
  try {
    return connector::GetClassObject(clsid, iid, object, mailbox::MakeConnector);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

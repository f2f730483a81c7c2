// The mailbox connector: the component that reads received mail from a
// store and sends mail through a transport, both chosen by the settings.
// The parts do the work: a store (store.h) lists, fetches, deletes and moves
// mail; received.h makes a parsed mail into files and an InboundMail;
// outgoing.h makes an OutboundMail into the mail a transport (transport.h)
// sends. This file only reads the settings, picks the parts and wires them;
// arrays cross only through the codec.
//
// Settings are read afresh at every call (settings.h). All calls come on the
// service's thread, so the one piece of state, the identifiers handed out in
// this session, has no lock.

#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "components/mailbox/complain.h"
#include "components/mailbox/graph_settings.h"
#include "components/mailbox/imap_store.h"
#include "components/mailbox/mailbox_text.h"
#include "components/mailbox/maildir_store.h"
#include "components/mailbox/mime_read.h"
#include "components/mailbox/outbox_transport.h"
#include "components/mailbox/outgoing.h"
#include "components/mailbox/received.h"
#include "components/mailbox/settings.h"
#include "components/mailbox/smtp_transport.h"
#include "connector/codec.h"
#include "connector/component_base.h"
#include "connector/kept_mail.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace mailbox {
namespace {

// ---- the factory ---------------------------------------------------------

// A store or transport, chosen when the settings ask for it.
template <class Part>
struct Choice {
  bool (*chosen)(const Settings&);
  std::unique_ptr<Part> (*make)(const Settings&);
};

bool MaildirInbox(const Settings& s) { return !s.inbox.empty() && !InboxIsImap(s); }
bool ImapInbox(const Settings& s) { return InboxIsImap(s); }
std::unique_ptr<MailStore> MakeImapInbox(const Settings& s) { return MakeImapStore(s); }
bool SmtpServer(const Settings& s) { return !s.smtp_url.empty(); }
bool OutboxMaildir(const Settings& s) { return !s.outbox.empty(); }

// The first the settings ask for wins. Adding a store or a transport is one
// new file and one line here. A Graph mailbox serves both ways, so GraphUser
// outranks an Inbox or SmtpUrl left in the file.
const Choice<MailStore> kStores[] = {
    {GraphChosen, MakeGraphStore},
    {MaildirInbox, MakeMaildirStore},
    {ImapInbox, MakeImapInbox},
};
const Choice<Transport> kTransports[] = {
    {GraphChosen, MakeGraphTransport},
    {SmtpServer, MakeSmtpTransport},
    {OutboxMaildir, MakeOutboxTransport},
};

// Null when the settings name none.
template <class Part, size_t N>
std::unique_ptr<Part> Choose(const Choice<Part> (&choices)[N], const Settings& s) {
  for (const Choice<Part>& choice : choices) {
    if (choice.chosen(s)) return choice.make(s);
  }
  return nullptr;
}

// ---- small helpers -------------------------------------------------------

// The identifier's bytes (identifiers are handed over through the code
// page, which gives every byte back), or nothing for an identifier that
// could name anything but one mail of the store.
std::optional<std::string> IdBytes(BSTR id) {
  const std::u16string_view wide = id ? std::u16string_view(id, SysStringLen(id)) : u"";
  if (wide.find(u'\0') != std::u16string_view::npos) return std::nullopt;
  std::string bytes = platform::WideToAnsi(wide);
  if (platform::AnsiToWide(bytes) != wide || !IsSafeMessageId(bytes)) return std::nullopt;
  return bytes;
}

connector::InboundMail WithStatus(int32_t code) {
  connector::InboundMail mail;
  mail.status = connector::StatusText(code);
  return mail;
}

// A fetched mail's file, opened only when it is a regular file.
platform::File OpenFetched(const FetchedMail& fetched) {
  return platform::File::Open(fetched.path(), platform::File::Mode::kReadRegular,
                              platform::File::Share::kShared);
}

// Also answers IKeptMail: the store's processed mail, listed and put back.
class MailboxConnector : public connector::ConnectorBase, public IKeptMail {
 public:
  // Mail handed out that the driver neither deleted nor moved (nor tried
  // to) waits again for the next connector; a process that dies leaves its
  // claims to lapse instead.
  ~MailboxConnector() override {
    if (unsettled_.empty()) return;
    try {
      const std::unique_ptr<MailStore> store = Choose(kStores, ReadSettings());
      if (!store) return;
      for (const std::string& id : unsettled_) store->Release(id);
    } catch (...) {
    }
  }

  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object && iid == IID_IKeptMail) {
      *object = static_cast<IKeptMail*>(this);
      AddRef();
      return S_OK;
    }
    return ConnectorBase::QueryInterface(iid, object);
  }
  ULONG AddRef() override { return ConnectorBase::AddRef(); }
  ULONG Release() override { return ConnectorBase::Release(); }

  HRESULT ReceiveMessage(SAFEARRAY** message) override {
    if (!message) return E_POINTER;
    *message = nullptr;
    try {
      platform::SafeArray array;
      const HRESULT hr = connector::EncodeInbound(Receive(), &array);
      if (FAILED(hr)) return hr;
      *message = array.Release();
      return S_OK;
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
      *result = connector::kBuildFailed;
    }
    return S_OK;
  }

  HRESULT MoveToBadmail(BSTR id, int32_t* result) override {
    if (!result) return E_POINTER;
    try {
      *result = Settle(IdBytes(id), &MailStore::MoveToBadmail);
    } catch (...) {
      *result = connector::kMoveFailed;
    }
    return S_OK;
  }

  HRESULT DeleteMessage(BSTR id, int32_t* result) override {
    if (!result) return E_POINTER;
    try {
      *result = Settle(IdBytes(id), &MailStore::Delete);
    } catch (...) {
      *result = connector::kDeleteFailed;
    }
    return S_OK;
  }

  HRESULT ListKept(SAFEARRAY** mail, int32_t* result) override {
    if (!mail || !result) return E_POINTER;
    *mail = nullptr;
    try {
      const std::unique_ptr<MailStore> store = Choose(kStores, ReadSettings());
      if (!store) {
        Complain("Inbox is not set");
        *result = connector::kInboxUnreadable;
        return S_OK;
      }
      std::vector<ProcessedMail> kept;
      *result = store->ListProcessed(&kept);
      if (*result != connector::kOk) return S_OK;
      std::vector<connector::KeptMail> listed;
      for (const ProcessedMail& m : kept) {
        listed.push_back({platform::AnsiToWide(m.id), m.processed_at});
      }
      platform::SafeArray array;
      const HRESULT hr = connector::EncodeKept(listed, &array);
      if (FAILED(hr)) return hr;
      *mail = array.Release();
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
  }

  HRESULT PutBack(BSTR id, int32_t* result) override {
    if (!result) return E_POINTER;
    try {
      const std::optional<std::string> bytes = IdBytes(id);
      const std::unique_ptr<MailStore> store = Choose(kStores, ReadSettings());
      *result = bytes && store ? store->PutBack(*bytes) : connector::kBadMessageId;
    } catch (...) {
      *result = connector::kMoveFailed;
    }
    return S_OK;
  }

  HRESULT TestConnection(int32_t* result) override {
    if (!result) return E_POINTER;
    const TellOnce once;
    try {
      *result = Test();
    } catch (...) {
      *result = connector::kConnectionFailed;
    }
    return S_OK;
  }

 private:
  // The oldest mail not handed out yet, its files written; a status alone
  // when there is none or something is wrong.
  connector::InboundMail Receive() {
    const Settings s = ReadSettings();
    if (!UsableOutputDirectory(s.output_directory)) {
      return WithStatus(connector::kOutputDirectoryMissing);
    }
    const std::unique_ptr<MailStore> store = Choose(kStores, s);
    if (!store) {
      Complain("Inbox is not set");
      return WithStatus(connector::kInboxUnreadable);
    }
    std::vector<ListedMail> waiting;
    const int32_t listed = store->List(&waiting);
    if (listed != connector::kOk) return WithStatus(listed);
    for (const ListedMail& m : waiting) {
      // A mail handed out before and still here could not be deleted or
      // moved; offering it again would make the poll go round for ever.
      if (handed_out_.count(m.id)) continue;
      FetchedMail fetched;
      if (store->Fetch(m.id, &fetched) != connector::kOk) continue;  // taken away meanwhile
      // The files stay in the mail's file until written out, so `file`
      // stays open until then.
      platform::File file;
      int open_error = 0;
      if (!fetched.held()) {
        file = OpenFetched(fetched);
        open_error = file.IsOpen() ? 0 : errno;
        if (open_error == ENOENT) continue;
      }
      const MailLimits limits{s.max_mail_bytes, s.max_mime_depth, s.max_mime_parts};
      ReceivedMail parsed;
      const ParseResult parse = fetched.held()  ? ParseMail(fetched.bytes(), &parsed, limits)
                                : file.IsOpen() ? ParseMailFile(file, limits, &parsed)
                                                : ParseResult::kNotAMail;
      if (open_error != 0) {
        ComplainOfCall("mail " + m.id + " cannot be opened", open_error);
      } else if (parse != ParseResult::kOk) {
        Complain("mail " + m.id + " " + ParseProblem(parse, limits) +
                 (parse == ParseResult::kTooLarge || parse == ParseResult::kTooDeep ||
                          parse == ParseResult::kTooManyParts
                      ? "; it goes to badmail"
                      : ""));
      }
      if (parse != ParseResult::kOk) {
        handed_out_.insert(m.id);
        unsettled_.insert(m.id);
        connector::InboundMail corrupt = WithStatus(connector::kCorruptMessage);
        corrupt.message_id = platform::AnsiToWide(m.id);
        return corrupt;
      }
      connector::InboundMail described;
      if (!WriteReceived(s.output_directory, m.id, parsed, &described)) {
        ComplainOfCall("cannot write the files of mail " + m.id + " into " + s.output_directory);
        store->Release(m.id);
        return WithStatus(connector::kOutputDirectoryMissing);
      }
      handed_out_.insert(m.id);
      unsettled_.insert(m.id);
      return described;
    }
    return WithStatus(connector::kNoMail);
  }

  // Deletes the mail or moves it to badmail; once it has left the store its
  // folder in the output directory goes too.
  int32_t Settle(const std::optional<std::string>& id,
                 int32_t (MailStore::*settle)(const std::string&)) {
    if (!id) return connector::kBadMessageId;
    unsettled_.erase(*id);
    const Settings s = ReadSettings();
    const std::unique_ptr<MailStore> store = Choose(kStores, s);
    if (!store) return connector::kBadMessageId;
    const int32_t result = ((*store).*settle)(*id);
    if (result == connector::kOk) {
      handed_out_.erase(*id);
      ForgetReceived(s.output_directory, *id);
    }
    return result;
  }

  int32_t Send(SAFEARRAY* array) {
    connector::OutboundMail sent;
    if (!connector::DecodeOutbound(array, &sent)) {
      Complain("the outbound array is not 16 texts with bounds 0 to 15");
      return connector::kBuildFailed;
    }
    const Settings s = ReadSettings();
    OutgoingMail mail;
    const int32_t built = MakeOutgoing(sent, s.address, &mail);
    if (built != connector::kOk) return built;
    const std::unique_ptr<Transport> transport = Choose(kTransports, s);
    if (!transport) {
      Complain("neither Outbox nor SmtpUrl is set");
      return connector::kSendFailed;
    }
    return transport->Send(mail);
  }

  int32_t Test() {
    const Settings s = ReadSettings();
    if (!UsableOutputDirectory(s.output_directory)) return connector::kOutputDirectoryMissing;
    const std::unique_ptr<MailStore> store = Choose(kStores, s);
    if (!store) {
      Complain("Inbox is not set or is not a Maildir (no new/ folder)");
      return connector::kInboxUnreadable;
    }
    const int32_t reached = store->Check();
    if (reached != connector::kOk) return reached;
    const std::unique_ptr<Transport> transport = Choose(kTransports, s);
    if (!transport) {
      Complain("neither Outbox nor SmtpUrl is set");
      return connector::kConnectionFailed;
    }
    return transport->Check();
  }

  std::set<std::string> handed_out_;
  std::set<std::string> unsettled_;  // handed out, no delete or move asked yet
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

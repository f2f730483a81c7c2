// The mailbox connector: the component that reads received mail from a
// store and sends mail through a transport, both chosen by the settings.
// The parts do the work: a store (store.h) lists, fetches, deletes and moves
// mail; received.h makes a parsed mail into files and an InboundMail;
// outgoing.h makes an OutboundMail into the mail a transport (transport.h)
// sends. This file only reads the settings, picks the parts and wires them;
// arrays cross only through the codec.
//
// Settings are read afresh at every call (settings.h). All calls come on the
// service's thread, so the connector's state (the identifiers handed out in
// this session, the mail whose download failed, what was told since the
// mailbox became unreachable) has no lock. What must outlive the process,
// the mail whose delete or move failed, is in the settling journal
// (settle_journal.h).

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "components/mailbox/check.h"
#include "components/mailbox/complain.h"
#include "components/mailbox/graph_settings.h"
#include "components/mailbox/mailbox_text.h"
#include "components/mailbox/mime/mime_read.h"
#include "components/mailbox/mime/outgoing.h"
#include "components/mailbox/mime/received.h"
#include "components/mailbox/settings.h"
#include "components/mailbox/settle_journal.h"
#include "components/mailbox/stores/imap_store.h"
#include "components/mailbox/stores/maildir_store.h"
#include "components/mailbox/transports/outbox_transport.h"
#include "components/mailbox/transports/smtp_transport.h"
#include "connector/codec.h"
#include "connector/component_base.h"
#include "connector/connector_check.h"
#include "connector/kept_mail.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace mailbox {
namespace {

// ---- the factory ---------------------------------------------------------

// A store or transport, chosen when the settings ask for it. A store also
// names the mailbox its identifiers belong to, for the settling journal;
// a store that remembers its own failed settling names none.
template <class Part>
struct Choice {
  bool (*chosen)(const Settings&);
  std::unique_ptr<Part> (*make)(const Settings&);
  std::string (*mailbox)(const Settings&) = nullptr;
};

bool MaildirInbox(const Settings& s) { return !s.inbox.empty() && !InboxIsImap(s); }
bool ImapInbox(const Settings& s) { return InboxIsImap(s); }
std::unique_ptr<MailStore> MakeImapInbox(const Settings& s) { return MakeImapStore(s); }
bool SmtpServer(const Settings& s) { return !s.smtp_url.empty(); }
bool OutboxMaildir(const Settings& s) { return !s.outbox.empty(); }
std::string GraphMailbox(const Settings& s) {
  return "graph " + s.graph_url + " " + s.graph_user + " " +
         (s.graph_folder.empty() ? "inbox" : s.graph_folder);
}
std::string ImapMailbox(const Settings& s) { return s.imap_user + " " + s.inbox; }

// The first the settings ask for wins. Adding a store or a transport is one
// new file and one line here. A Graph mailbox serves both ways, so GraphUser
// outranks an Inbox or SmtpUrl left in the file. The Maildir store keeps a
// failed delete in its claimed folder (done,NAME), so it needs no journal.
const Choice<MailStore> kStores[] = {
    {GraphChosen, MakeGraphStore, GraphMailbox},
    {MaildirInbox, MakeMaildirStore},
    {ImapInbox, MakeImapInbox, ImapMailbox},
};
const Choice<Transport> kTransports[] = {
    {GraphChosen, MakeGraphTransport},
    {SmtpServer, MakeSmtpTransport},
    {OutboxMaildir, MakeOutboxTransport},
};

template <class Part, size_t N>
const Choice<Part>* ChoiceOf(const Choice<Part> (&choices)[N], const Settings& s) {
  for (const Choice<Part>& choice : choices) {
    if (choice.chosen(s)) return &choice;
  }
  return nullptr;
}

// Null when the settings name none.
template <class Part, size_t N>
std::unique_ptr<Part> Choose(const Choice<Part> (&choices)[N], const Settings& s) {
  const Choice<Part>* choice = ChoiceOf(choices, s);
  return choice ? choice->make(s) : nullptr;
}

// The store of the settings, and the mailbox its identifiers belong to in
// the settling journal (empty for a store that needs no journal).
struct ChosenStore {
  std::unique_ptr<MailStore> store;
  std::string mailbox;
  explicit operator bool() const { return store != nullptr; }
  MailStore* operator->() const { return store.get(); }
};

ChosenStore StoreOf(const Settings& s) {
  ChosenStore chosen;
  const Choice<MailStore>* choice = ChoiceOf(kStores, s);
  if (!choice) return chosen;
  chosen.store = choice->make(s);
  if (chosen.store && choice->mailbox) chosen.mailbox = choice->mailbox(s);
  return chosen;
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

// A store's identifier the driver can give back unchanged: the connector's
// rule, and bytes the code page carries both ways.
bool HandsBack(const std::string& id) {
  return IsSafeMessageId(id) && platform::WideToAnsi(platform::AnsiToWide(id)) == id;
}

// A receive status or connection test result that says the mailbox could
// not be reached or read at all (the server lost, a login refused, the
// output directory gone), rather than a mail, no mail or a corrupt mail.
bool IsOutage(int32_t code) {
  return code != connector::kOk && code != connector::kCorruptMessage &&
         code != connector::kNoMail && code != connector::kNoMailToo;
}

std::string JournalPath(const Settings& s) { return s.output_directory + "/" + kSettleJournalName; }

// What a call says is held back until its end, when the caller knows its
// outcome: while the server is lost, a poll would only repeat what the
// first one told (see MailboxConnector::Tell). Lines not told are dropped.
class HeldLines {
 public:
  HeldLines() {
    if (!HeldComplaints()) {
      HeldComplaints() = &lines_;
      holding_ = true;
    }
  }
  ~HeldLines() {
    End([](const std::string&) { return true; });
  }
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;

  // Tells each held line for which `tell` says yes.
  template <class Tell>
  void End(Tell tell) {
    if (!holding_) return;
    HeldComplaints() = nullptr;
    holding_ = false;
    for (const std::string& line : lines_) {
      if (tell(line)) TellNow(line);
    }
    lines_.clear();
  }

 private:
  std::vector<std::string> lines_;
  bool holding_ = false;
};

// A line without its digits: the same problem told again often differs
// only in a time or a count ("timed out after 2001 ms").
std::string Shape(const std::string& line) {
  std::string shape;
  for (char c : line) {
    if (c < '0' || c > '9') shape += c;
  }
  return shape;
}

// A fetched mail's file, opened only when it is a regular file.
platform::File OpenFetched(const FetchedMail& fetched) {
  return platform::File::Open(fetched.path(), platform::File::Mode::kReadRegular,
                              platform::File::Share::kShared);
}

// Also answers IKeptMail: the store's processed mail, listed and put back;
// and IConnectorCheck: its own set-up check (check.h).
class MailboxConnector : public connector::ConnectorBase, public IKeptMail, public IConnectorCheck {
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
    if (object && iid == IID_IConnectorCheck) {
      *object = static_cast<IConnectorCheck*>(this);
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
      *result = Settle(IdBytes(id), Settling::kBadmail);
    } catch (...) {
      *result = connector::kMoveFailed;
    }
    return S_OK;
  }

  HRESULT DeleteMessage(BSTR id, int32_t* result) override {
    if (!result) return E_POINTER;
    try {
      *result = Settle(IdBytes(id), Settling::kDelete);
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

  HRESULT CheckSetUp(SAFEARRAY** lines, SAFEARRAY** failed) override {
    return mailbox::CheckSetUp(lines, failed);
  }

  HRESULT TestConnection(int32_t* result) override {
    if (!result) return E_POINTER;
    const TellOnce once;
    HeldLines held;
    try {
      *result = Test();
    } catch (...) {
      *result = connector::kConnectionFailed;
    }
    Tell(&held, *result != connector::kOk);
    return S_OK;
  }

 private:
  // Tells what a call held back. While the mailbox cannot be reached, a
  // line is told once, the first time it comes up since the outage began,
  // however many polls and intervals it lasts; a call that reached it ends
  // the outage and tells everything.
  void Tell(HeldLines* held, bool outage) {
    if (!outage) told_in_outage_.clear();
    held->End([&](const std::string& line) {
      return !outage || told_in_outage_.insert(Shape(line)).second;
    });
  }

  connector::InboundMail Receive() {
    HeldLines held;
    int32_t code = connector::kOk;
    connector::InboundMail mail = ReceiveOne(&code);
    Tell(&held, IsOutage(code));
    return mail;
  }

  // The oldest mail not handed out yet, its files written; a status alone
  // when there is none or something is wrong. *code gets the status's code.
  connector::InboundMail ReceiveOne(int32_t* code) {
    const auto status = [code](int32_t c) {
      *code = c;
      return WithStatus(c);
    };
    const Settings s = ReadSettings();
    if (!UsableOutputDirectory(s.output_directory)) {
      return status(connector::kOutputDirectoryMissing);
    }
    const ChosenStore store = StoreOf(s);
    if (!store) {
      Complain("Inbox is not set");
      return status(connector::kInboxUnreadable);
    }
    // Mail the driver is done with goes first, and is never offered again.
    std::set<std::string> unsettled;
    if (!store.mailbox.empty()) {
      const int32_t settled = SettleJournal(s, store, &unsettled);
      if (settled != connector::kOk) return status(settled);
    }
    std::vector<ListedMail> waiting;
    const int32_t listed = store->List(&waiting);
    if (listed != connector::kOk) return status(listed);
    // A mail whose download failed is tried again only once every later
    // mail has had its turn: one bad mail holds none back.
    for (const bool retry : {false, true}) {
      for (const ListedMail& m : waiting) {
        // A mail handed out before and still here could not be deleted or
        // moved; offering it again would make the poll go round for ever.
        if (handed_out_.count(m.id) || unsettled.count(m.id)) continue;
        if (not_downloaded_.count(m.id) != (retry ? 1u : 0u)) continue;
        if (!HandsBack(m.id)) {
          if (refused_ids_.insert(m.id).second) {
            Complain("mail " + m.id +
                     " has an identifier the driver could not give back; it is "
                     "left in the inbox");
          }
          continue;
        }
        FetchedMail fetched;
        const int32_t got = store->Fetch(m.id, &fetched);
        // The server is gone, or the login with it: every further mail
        // would fail alike. The next poll opens a new session.
        if (got == connector::kConnectionFailed || got == connector::kCredentialsMissing) {
          return status(got);
        }
        if (got == connector::kBadMessageId) continue;  // taken away meanwhile
        if (got != connector::kOk) {
          not_downloaded_.insert(m.id);
          continue;
        }
        not_downloaded_.erase(m.id);
        connector::InboundMail mail = Convert(s, *store.store, m.id, fetched);
        *code = connector::StatusCode(mail.status);
        if (*code == connector::kNoMail) continue;  // its file went meanwhile
        return mail;
      }
    }
    return status(connector::kNoMail);
  }

  // The fetched mail as the driver gets it: its files written and described,
  // or corrupt; kNoMail when its file went away meanwhile.
  connector::InboundMail Convert(const Settings& s, MailStore& store, const std::string& id,
                                 const FetchedMail& fetched) {
    // The files stay in the mail's file until written out, so `file`
    // stays open until then.
    platform::File file;
    int open_error = 0;
    if (!fetched.held()) {
      file = OpenFetched(fetched);
      open_error = file.IsOpen() ? 0 : errno;
      if (open_error == ENOENT) return WithStatus(connector::kNoMail);
    }
    const MailLimits limits{s.max_mail_bytes, s.max_mime_depth, s.max_mime_parts};
    const SmimeOptions smime{s.smime_ca_file, s.smime_require_verified, s.smime_certificate_file,
                             s.smime_key_file};
    ReceivedMail parsed;
    const ParseResult parse = fetched.held()  ? ParseMail(fetched.bytes(), &parsed, limits, smime)
                              : file.IsOpen() ? ParseMailFile(file, limits, &parsed, smime)
                                              : ParseResult::kNotAMail;
    if (open_error != 0) {
      ComplainOfCall("mail " + id + " cannot be opened", open_error);
    } else if (parse != ParseResult::kOk) {
      Complain("mail " + id + " " + ParseProblem(parse, limits, parsed) +
               (parse == ParseResult::kTooLarge || parse == ParseResult::kTooDeep ||
                        parse == ParseResult::kTooManyParts
                    ? "; it goes to badmail"
                    : ""));
    }
    if (parse != ParseResult::kOk) {
      handed_out_.insert(id);
      unsettled_.insert(id);
      connector::InboundMail corrupt = WithStatus(connector::kCorruptMessage);
      corrupt.message_id = platform::AnsiToWide(id);
      return corrupt;
    }
    connector::InboundMail described;
    if (!WriteReceived(s.output_directory, id, parsed, &described)) {
      ComplainOfCall("cannot write the files of mail " + id + " into " + s.output_directory);
      store.Release(id);
      return WithStatus(connector::kOutputDirectoryMissing);
    }
    handed_out_.insert(id);
    unsettled_.insert(id);
    return described;
  }

  // The journal as on the disk, with the entries this process could not
  // write into it.
  std::vector<UnsettledMail> ReadJournal(const std::string& path) {
    std::vector<UnsettledMail> journal;
    if (!ReadSettleJournal(path, &journal)) ComplainOfCall("cannot read " + path);
    for (const UnsettledMail& m : unwritten_) {
      if (std::find(journal.begin(), journal.end(), m) == journal.end()) journal.push_back(m);
    }
    return journal;
  }

  void WriteJournal(const std::string& path, const std::vector<UnsettledMail>& journal) {
    std::string what;
    if (WriteSettleJournal(path, journal, &what)) {
      unwritten_.clear();
      return;
    }
    // This process still hands none of it out again.
    ComplainOfCall(what);
    unwritten_ = journal;
  }

  // Deletes or moves the mail of this mailbox that the journal holds, in
  // its order. kOk, or kConnectionFailed (kCredentialsMissing) when the
  // server (the login) is gone: what is left waits for the next poll. *unsettled gets the
  // identifiers of this mailbox still in the journal after.
  int32_t SettleJournal(const Settings& s, const ChosenStore& store,
                        std::set<std::string>* unsettled) {
    const std::string path = JournalPath(s);
    std::vector<UnsettledMail> journal = ReadJournal(path);
    if (journal.empty()) return connector::kOk;
    // A refusal the server repeats at every poll is told once.
    const TellOnce once;
    int32_t result = connector::kOk;
    bool changed = false;
    for (auto it = journal.begin(); it != journal.end();) {
      if (it->mailbox != store.mailbox) {
        ++it;
        continue;
      }
      if (result == connector::kOk) {
        const int32_t done =
            it->how == Settling::kDelete ? store->Delete(it->id) : store->MoveToBadmail(it->id);
        // Settled now, or gone from the inbox by other hands.
        if (done == connector::kOk || done == connector::kBadMessageId) {
          handed_out_.erase(it->id);
          if (done == connector::kOk) ForgetReceived(s.output_directory, it->id);
          it = journal.erase(it);
          changed = true;
          continue;
        }
        if (done == connector::kConnectionFailed || done == connector::kCredentialsMissing) {
          result = done;
        }
      }
      unsettled->insert(it->id);
      ++it;
    }
    if (changed) WriteJournal(path, journal);
    return result;
  }

  // Keeps a handed-out mail whose settling failed in the journal, replacing
  // what it held for that mail.
  void Remember(const Settings& s, const UnsettledMail& mail) {
    const std::string path = JournalPath(s);
    std::vector<UnsettledMail> journal = ReadJournal(path);
    journal.erase(std::remove_if(journal.begin(), journal.end(),
                                 [&](const UnsettledMail& m) {
                                   return m.mailbox == mail.mailbox && m.id == mail.id;
                                 }),
                  journal.end());
    journal.push_back(mail);
    WriteJournal(path, journal);
  }

  // Deletes the mail or moves it to badmail; once it has left the store its
  // folder in the output directory goes too. A handed-out mail that could
  // not leave is kept in the journal (stores that need one), to be settled
  // at the next poll and never converted again.
  int32_t Settle(const std::optional<std::string>& id, Settling how) {
    if (!id) return connector::kBadMessageId;
    unsettled_.erase(*id);
    HeldLines held;
    const Settings s = ReadSettings();
    const ChosenStore store = StoreOf(s);
    if (!store) return connector::kBadMessageId;
    const int32_t result =
        how == Settling::kDelete ? store->Delete(*id) : store->MoveToBadmail(*id);
    if (result == connector::kOk) {
      handed_out_.erase(*id);
      ForgetReceived(s.output_directory, *id);
    } else if (result != connector::kBadMessageId && !store.mailbox.empty() &&
               handed_out_.count(*id)) {
      Remember(s, {how, store.mailbox, *id});
    }
    // The server refusing this one mail still answered.
    Tell(&held, result != connector::kOk && result != connector::kBadMessageId &&
                    result != connector::kDeleteFailed && result != connector::kMoveFailed &&
                    result != connector::kBadmailFolderFailed);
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
  std::set<std::string> unsettled_;       // handed out, no delete or move asked yet
  std::set<std::string> not_downloaded_;  // their fetch failed; tried after the rest
  std::set<std::string> refused_ids_;     // identifiers the driver could not give back
  std::vector<UnsettledMail> unwritten_;  // the journal, when it could not be written
  std::set<std::string> told_in_outage_;  // the shapes of the lines told since it began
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

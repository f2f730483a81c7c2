// The mailbox connector: the component that reads received mail from a
// store and sends mail through a transport, both chosen by the settings.
// The parts do the work: a store (store.h) lists, fetches, deletes and moves
// mail; received.h makes a parsed mail into files and an InboundMail;
// outgoing.h makes an OutboundMail into the mail a transport (transport.h)
// sends. This file reads the settings, keeps the parts they choose
// (parts.h), tells what the parts' results and notes say, and wires them;
// arrays cross only through the codec.
//
// Settings are read afresh at every call (settings.h); the parts are made
// again only when they changed. The connector lives as long as the driver
// keeps it, which is the process's life. All calls come on the service's
// thread, so the connector's state (its parts and their token cache, the
// identifiers handed out in this session, the mail whose download failed,
// what was told since the mailbox became unreachable) has no lock. What
// must outlive the process, the mail whose delete or move failed, is in the
// settling journal (settle_journal.h). A mail the driver moves to badmail
// may be answered with a notice to its sender (notice/notifier.h).

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "components/mailbox/check.h"
#include "components/mailbox/complain.h"
#include "components/mailbox/mailbox_text.h"
#include "components/mailbox/mime/mime_read.h"
#include "components/mailbox/mime/outgoing.h"
#include "components/mailbox/mime/received.h"
#include "components/mailbox/notice/notifier.h"
#include "components/mailbox/parts.h"
#include "components/mailbox/settings.h"
#include "components/mailbox/settle_journal.h"
#include "connector/codec.h"
#include "connector/component_base.h"
#include "connector/connector_check.h"
#include "connector/kept_mail.h"
#include "connector/mail_wait.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace mailbox {
namespace {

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

int32_t NewsOf(MailStore::Wait wait) {
  switch (wait) {
    case MailStore::Wait::kNews:
      return connector::kMailNews;
    case MailStore::Wait::kTimeUp:
      return connector::kMailTimeUp;
    case MailStore::Wait::kStopped:
      return connector::kMailStopped;
    case MailStore::Wait::kUnsupported:
      return connector::kMailUnsupported;
    case MailStore::Wait::kLost:
      break;
  }
  return connector::kMailLost;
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

// Takes the gateway's own address out of a mail's recipients: it is no fax
// number, and a notice the gateway sent another gateway comes addressed to
// that one alone. True when that leaves none.
bool OnlyOwnAddress(const std::string& address_setting, std::vector<Person>* recipients) {
  std::string name, own;
  if (!ParseSenderSetting(address_setting, &name, &own)) return false;
  own = LowerAscii(own);
  recipients->erase(std::remove_if(recipients->begin(), recipients->end(),
                                   [&](const Person& p) { return LowerAscii(p.address) == own; }),
                    recipients->end());
  return recipients->empty();
}

// What a call says is held back until its end, when the caller knows its
// outcome: while the server is lost, a poll would only repeat what the
// first one told (see MailboxConnector::Tell). Lines not told are dropped.
class HeldLines {
 public:
  HeldLines() {
    if (!TheTelling().held) {
      TheTelling().held = &lines_;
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
    TheTelling().held = nullptr;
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
// IConnectorCheck: its own set-up check (check.h); and IMailWait: the
// store's wait for news of mail.
class MailboxConnector : public connector::ConnectorBase,
                         public IKeptMail,
                         public IConnectorCheck,
                         public IMailWait {
 public:
  // Mail handed out that the driver neither deleted nor moved (nor tried
  // to) waits again for the next connector; a process that dies leaves its
  // claims to lapse instead.
  ~MailboxConnector() override {
    try {
      MailStore* store = parts_.store();
      if (!store) return;
      for (const std::string& id : unsettled_) store->Release(id);
      Say(Result::Ok());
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
    if (object && iid == IID_IMailWait) {
      *object = static_cast<IMailWait*>(this);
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
      std::vector<connector::KeptMail> listed;
      *result = ListKept(&listed);
      if (*result != connector::kOk) return S_OK;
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
      MailStore* store = Store(ReadSettings());
      const Result put =
          bytes && store ? store->PutBack(*bytes) : Result::Fail(connector::kBadMessageId, "");
      Say(put);
      *result = put.code;
    } catch (...) {
      *result = connector::kMoveFailed;
    }
    return S_OK;
  }

  HRESULT CheckSetUp(SAFEARRAY** lines, SAFEARRAY** failed) override {
    return mailbox::CheckSetUp(lines, failed);
  }

  // The store of the settings waits; one that cannot be told of mail says
  // so at once. Why a store's way of being told broke is explained once in
  // the process, not at every interval.
  HRESULT WaitForMail(int32_t milliseconds, int32_t* news) override {
    if (!news) return E_POINTER;
    *news = connector::kMailUnsupported;
    try {
      const TellOnce once;
      MailStore* store = Store(ReadSettings());
      if (!store) return S_OK;
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, milliseconds));
      *news = NewsOf(store->WaitForNews(until));
      Say(Result::Ok());
    } catch (...) {
      *news = connector::kMailLost;
    }
    return S_OK;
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
  // The store of the settings, its parts brought in line with them first;
  // null when they name none.
  MailStore* Store(const Settings& s) {
    parts_.Update(s);
    return parts_.store();
  }

  // Tells what a part's call came to: the notes the parts left, then the
  // reason of a result that has one.
  void Say(const Result& result) {
    for (const std::string& line : notes_.Take()) Complain(line);
    if (!result.reason.empty()) Complain(result.Text());
  }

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
    MailStore* store = Store(s);
    if (!store) {
      Complain("Inbox is not set");
      return status(connector::kInboxUnreadable);
    }
    // Mail the driver is done with goes first, and is never offered again.
    std::set<std::string> unsettled;
    if (!parts_.mailbox().empty()) {
      const int32_t settled = SettleJournal(s, &unsettled);
      if (settled != connector::kOk) return status(settled);
    }
    std::vector<ListedMail> waiting;
    const Result listed = store->List(&waiting);
    Say(listed);
    if (!listed.ok()) return status(listed.code);
    // A mail whose download failed is tried again only once every later
    // mail has had its turn: one bad mail holds none back.
    for (const bool retry : {false, true}) {
      for (const ListedMail& m : waiting) {
        connector::InboundMail mail;
        if (Offered(m.id, unsettled, retry) && Take(s, m.id, &mail, code)) return mail;
      }
    }
    return status(connector::kNoMail);
  }

  // Whether a listed mail is offered in this round of the poll.
  bool Offered(const std::string& id, const std::set<std::string>& unsettled, bool retry) {
    // A mail handed out before and still here could not be deleted or
    // moved; offering it again would make the poll go round for ever.
    if (handed_out_.count(id) || unsettled.count(id)) return false;
    if (not_downloaded_.count(id) != (retry ? 1u : 0u)) return false;
    if (HandsBack(id)) return true;
    if (refused_ids_.insert(id).second) {
      Complain("mail " + id +
               " has an identifier the driver could not give back; it is left in the inbox");
    }
    return false;
  }

  // Fetches and converts one mail. True when *mail is the poll's answer (a
  // mail, or a status that ends the poll); false to go on with the next.
  bool Take(const Settings& s, const std::string& id, connector::InboundMail* mail, int32_t* code) {
    FetchedMail fetched;
    const Result got = parts_.store()->Fetch(id, &fetched);
    Say(got);
    // The server is gone, or the login with it: every further mail would
    // fail alike. The next poll opens a new session.
    if (got.code == connector::kConnectionFailed || got.code == connector::kCredentialsMissing) {
      *code = got.code;
      *mail = WithStatus(got.code);
      return true;
    }
    if (got.code == connector::kBadMessageId) return false;  // taken away meanwhile
    if (!got.ok()) {
      not_downloaded_.insert(id);
      return false;
    }
    not_downloaded_.erase(id);
    // A claim may have given the mail a new identifier: the driver gets
    // that one, so that it settles the mail where the claim put it.
    const std::string held = fetched.id().empty() ? id : fetched.id();
    if (!HandsBack(held)) {
      Complain("mail " + id + " was claimed under an identifier the driver could not give back");
      return false;
    }
    *mail = Convert(s, held, fetched);
    *code = connector::StatusCode(mail->status);
    return *code != connector::kNoMail;  // kNoMail: its file went meanwhile
  }

  // The fetched mail as the driver gets it: its files written and described,
  // or corrupt; kNoMail when its file went away meanwhile.
  connector::InboundMail Convert(const Settings& s, const std::string& id,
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
    ReceivedMail parsed;
    const ParseResult parse = ParseFetched(s, limits, fetched, file, &parsed);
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
      if (open_error == 0) notices_.KeepRefused(s, id, parse, parsed, fetched, file);
      handed_out_.insert(id);
      unsettled_.insert(id);
      connector::InboundMail corrupt = WithStatus(connector::kCorruptMessage);
      corrupt.message_id = platform::AnsiToWide(id);
      return corrupt;
    }
    connector::InboundMail described;
    if (!WriteReceived(s.output_directory, id, parsed, &described)) {
      ComplainOfCall("cannot write the files of mail " + id + " into " + s.output_directory);
      parts_.store()->Release(id);
      Say(Result::Ok());
      return WithStatus(connector::kOutputDirectoryMissing);
    }
    notices_.KeepHandedOut(s, id, parsed.head, described);
    handed_out_.insert(id);
    unsettled_.insert(id);
    return described;
  }

  // The fetched mail read into *parsed: from the bytes the store holds, or
  // from its file (kNotAMail when that could not be opened); kNoRecipient
  // when it is addressed to nobody but this gateway's own address.
  static ParseResult ParseFetched(const Settings& s, const MailLimits& limits,
                                  const FetchedMail& fetched, const platform::File& file,
                                  ReceivedMail* parsed) {
    const SmimeOptions smime{s.smime_ca_file, s.smime_require_verified, s.smime_certificate_file,
                             s.smime_key_file};
    const ParseResult parse = fetched.held()  ? ParseMail(fetched.bytes(), parsed, limits, smime)
                              : file.IsOpen() ? ParseMailFile(file, limits, parsed, smime)
                                              : ParseResult::kNotAMail;
    if (parse == ParseResult::kOk && OnlyOwnAddress(s.address, &parsed->recipients)) {
      return ParseResult::kNoRecipient;
    }
    return parse;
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

  // Deletes or moves one mail, and tells what came of it.
  Result SettleOne(Settling how, const std::string& id) {
    MailStore* store = parts_.store();
    const Result done = how == Settling::kDelete ? store->Delete(id) : store->MoveToBadmail(id);
    Say(done);
    return done;
  }

  // Deletes or moves the mail of this mailbox that the journal holds, in
  // its order. kOk, or kConnectionFailed (kCredentialsMissing) when the
  // server (the login) is gone: what is left waits for the next poll.
  // *unsettled gets the identifiers of this mailbox still in the journal
  // after.
  int32_t SettleJournal(const Settings& s, std::set<std::string>* unsettled) {
    const std::string path = JournalPath(s);
    std::vector<UnsettledMail> journal = ReadJournal(path);
    if (journal.empty()) return connector::kOk;
    // A refusal the server repeats at every poll is told once.
    const TellOnce once;
    int32_t result = connector::kOk;
    bool changed = false;
    for (auto it = journal.begin(); it != journal.end();) {
      if (it->mailbox != parts_.mailbox()) {
        ++it;
        continue;
      }
      const int32_t done = result == connector::kOk ? SettleOne(it->how, it->id).code : result;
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
    // Worded before the mail's folder goes with what the driver left in it.
    const std::optional<Notifier::Notice> notice =
        how == Settling::kBadmail ? notices_.Take(*id) : std::nullopt;
    notices_.Forget(*id);
    if (!Store(s)) return connector::kBadMessageId;
    const int32_t result = SettleOne(how, *id).code;
    bool in_badmail = result == connector::kOk;
    if (result == connector::kOk) {
      handed_out_.erase(*id);
      ForgetReceived(s.output_directory, *id);
    } else if (result != connector::kBadMessageId && !parts_.mailbox().empty() &&
               handed_out_.count(*id)) {
      Remember(s, {how, parts_.mailbox(), *id});
      in_badmail = true;  // the journal settles it there, and it is never handed out again
    }
    if (notice && in_badmail) {
      notices_.Send(s, parts_.transport(), *notice);
      Say(Result::Ok());
    }
    // The server refusing this one mail still answered.
    Tell(&held, result != connector::kOk && result != connector::kBadMessageId &&
                    result != connector::kDeleteFailed && result != connector::kMoveFailed &&
                    result != connector::kBadmailFolderFailed);
    return result;
  }

  int32_t ListKept(std::vector<connector::KeptMail>* listed) {
    MailStore* store = Store(ReadSettings());
    if (!store) {
      Complain("Inbox is not set");
      return connector::kInboxUnreadable;
    }
    std::vector<ProcessedMail> kept;
    const Result got = store->ListProcessed(&kept);
    Say(got);
    for (const ProcessedMail& m : kept) {
      listed->push_back({platform::AnsiToWide(m.id), m.processed_at});
    }
    return got.code;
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
    parts_.Update(s);
    Transport* transport = parts_.transport();
    if (!transport) {
      Complain("neither Outbox nor SmtpUrl is set");
      return connector::kSendFailed;
    }
    const Result done = transport->Send(mail);
    Say(done);
    return done.code;
  }

  int32_t Test() {
    const Settings s = ReadSettings();
    if (!UsableOutputDirectory(s.output_directory)) return connector::kOutputDirectoryMissing;
    MailStore* store = Store(s);
    if (!store) {
      Complain("Inbox is not set or is not a Maildir (no new/ folder)");
      return connector::kInboxUnreadable;
    }
    const Result reached = store->Check();
    Say(reached);
    if (!reached.ok()) return reached.code;
    Transport* transport = parts_.transport();
    if (!transport) {
      Complain("neither Outbox nor SmtpUrl is set");
      return connector::kConnectionFailed;
    }
    const Result open = transport->Check();
    Say(open);
    return open.code;
  }

  // What the parts say beside their results, and the tokens their logins
  // share; both outlive the parts, which are made with them.
  Notes notes_;
  std::shared_ptr<TokenCache> tokens_ = std::make_shared<TokenCache>();
  Parts parts_{PartContext{&notes_, tokens_}};

  std::set<std::string> handed_out_;
  std::set<std::string> unsettled_;       // handed out, no delete or move asked yet
  std::set<std::string> not_downloaded_;  // their fetch failed; tried after the rest
  std::set<std::string> refused_ids_;     // identifiers the driver could not give back
  std::vector<UnsettledMail> unwritten_;  // the journal, when it could not be written
  std::set<std::string> told_in_outage_;  // the shapes of the lines told since it began
  Notifier notices_;                      // what a notice to a sender of badmail needs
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

// Layout: reading replies (identifiers, search hits, fetch lines); where a
// fetched mail goes; the store (its session, then each call); made from
// the settings; the set-up check's probe.
#include "components/mailbox/stores/imap_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "components/mailbox/complain.h"
#include "components/mailbox/durable_file.h"
#include "components/mailbox/net/imap_session.h"
#include "components/mailbox/net/imap_uids.h"
#include "components/mailbox/settings.h"
#include "components/mailbox/stores/claims_seen.h"
#include "connector/contract.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/stop.h"
#include "platform/text.h"

namespace mailbox {
namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         platform::EqualsIgnoringCase(s.substr(0, prefix.size()), prefix);
}

// ---- reading replies -------------------------------------------------------------

// Mail in this gateway's claim folder is named apart from mail in the
// inbox: "c." and its UIDVALIDITY-UID there.
constexpr char kClaimedPrefix[] = "c.";

bool ParseId(const std::string& id, std::string* validity, std::string* uid) {
  const size_t dash = id.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == id.size()) return false;
  *validity = id.substr(0, dash);
  *uid = id.substr(dash + 1);
  return validity->find_first_not_of("0123456789") == std::string::npos &&
         uid->find_first_not_of("0123456789") == std::string::npos && uid->size() < 11;
}

// A mail as an identifier names it: in the inbox or in the claim folder.
struct MailRef {
  bool claimed = false;
  std::string validity, uid;
};

bool ParseRef(const std::string& id, MailRef* ref) {
  ref->claimed = id.compare(0, 2, kClaimedPrefix) == 0;
  return ParseId(ref->claimed ? id.substr(2) : id, &ref->validity, &ref->uid);
}

// A folder name, or a LIST pattern, as an IMAP quoted string.
std::string QuotedName(const std::string& mutf7) {
  std::string q = "\"";
  for (char c : mutf7) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// The numbers after "* SEARCH".
std::vector<uint64_t> SearchHits(const std::vector<std::string>& lines) {
  std::vector<uint64_t> uids;
  for (const std::string& line : lines) {
    if (!StartsWithNoCase(line, "* SEARCH")) continue;
    const char* p = line.c_str() + 8;
    while (*p) {
      char* end = nullptr;
      const unsigned long long v = std::strtoull(p, &end, 10);
      if (end == p) {
        ++p;
        continue;
      }
      uids.push_back(v);
      p = end;
    }
  }
  return uids;
}

// True when the search found `uid`.
bool Found(const std::vector<std::string>& lines, const std::string& uid) {
  const std::vector<uint64_t> hits = SearchHits(lines);
  return !hits.empty() && std::to_string(hits[0]) == uid;
}

// The FETCH line of the reply that is about `uid`, in upper case, into
// *line_out; false when there is none.
bool FetchLine(const std::vector<std::string>& lines, const std::string& uid,
               std::string* line_out) {
  for (const std::string& line : lines) {
    if (line.find(" FETCH (") == std::string::npos) continue;
    std::string upper = line;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const size_t at = upper.find("UID " + uid);
    if (at == std::string::npos) continue;
    const size_t after = at + 4 + uid.size();
    if (after < upper.size() && std::isdigit(static_cast<unsigned char>(upper[after]))) continue;
    *line_out = upper;
    return true;
  }
  return false;
}

// A FETCH line of a kept mail (marked deleted): its UID and the seconds
// of its INTERNALDATE; false for any other line.
bool KeptLine(const std::string& line, uint64_t* uid, int64_t* at) {
  if (line.find(" FETCH (") == std::string::npos) return false;
  std::string upper = line;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const size_t flags = upper.find("FLAGS (");
  const size_t flags_end = flags == std::string::npos ? flags : upper.find(')', flags);
  if (flags_end == std::string::npos ||
      upper.substr(flags, flags_end - flags).find("\\DELETED") == std::string::npos) {
    return false;
  }
  const size_t u = upper.find("UID ");
  const size_t d = upper.find("INTERNALDATE \"");
  if (u == std::string::npos || d == std::string::npos) return false;
  *uid = std::strtoull(line.c_str() + u + 4, nullptr, 10);
  const size_t close = line.find('"', d + 14);
  return *uid != 0 && close != std::string::npos &&
         ParseInternalDate(std::string_view(line).substr(d + 14, close - d - 14), at);
}

}  // namespace

std::string DefaultClaimFolder(std::string host, const std::string& separator) {
  if (host.empty()) host = "gateway";
  // A host name's dots must not make levels of their own.
  for (char& c : host) {
    if (!separator.empty() && c == separator[0]) c = '-';
  }
  return "Claims" + (separator.empty() ? std::string("-") : separator) + host;
}

namespace {

// ---- where a fetched mail goes -------------------------------------------------------

// A mail of ordinary size is held in memory: making and removing a file
// for each costs more than converting it. A larger one goes to a temporary
// file, so that memory stays bounded; one over the bound is kept nowhere.
class FetchTarget {
 public:
  explicit FetchTarget(const ImapAccount& account) : account_(account) {}

  BodySink Sink() {
    return {[this](size_t n) { Begin(n); }, [this](std::string_view piece) { Take(piece); }};
  }
  bool seen_body() const { return seen_body_; }
  bool too_big() const { return too_big_; }
  void Drop() { file_.Close(); }

  // The mail as fetched; false when it could not be written.
  bool Finish(FetchedMail* mail) {
    if (!written_ || (file_.IsOpen() && !file_.Close())) return false;
    *mail = owner_.path().empty() ? FetchedMail::Held(std::move(held_)) : std::move(owner_);
    return true;
  }

 private:
  void Begin(size_t n) {
    seen_body_ = true;
    too_big_ = n > account_.max_mail_size;
    if (too_big_) return;
    if (n <= account_.held_size) {
      held_.reserve(n);
      return;
    }
    std::string path;
    file_ = NewFetchFile(account_.temp_dir, "mailgate-imap-", &path);
    if (file_.IsOpen()) owner_ = FetchedMail::Temporary(path);
    written_ = file_.IsOpen();
  }
  void Take(std::string_view piece) {
    if (too_big_ || !written_) return;
    if (file_.IsOpen()) {
      written_ = file_.Write(piece);
    } else {
      held_.append(piece);
    }
  }

  const ImapAccount& account_;
  std::string held_;
  FetchedMail owner_;
  platform::File file_;
  bool written_ = true, seen_body_ = false, too_big_ = false;
};

// ---- the store ---------------------------------------------------------------------

// Whether the server lists `folder`. The listing names the folder exactly:
// a name holding '*' or '%' would match others as a pattern.
Outcome ListsFolder(ImapSession* s, const ImapFolder& folder, bool* listed) {
  *listed = false;
  std::vector<std::string> lines;
  const Outcome o = s->Run("LIST \"\" " + folder.wire, &lines);
  for (const std::string& line : lines) {
    std::string separator, wire;
    if (o == Outcome::kOk && ParseListLine(line, &separator, &wire) && wire == folder.mutf7) {
      *listed = true;
    }
  }
  return o;
}

class ImapStore : public MailStore {
 public:
  ImapStore(const ImapAccount& account, std::shared_ptr<CredentialSource> credentials, Notes* notes)
      : account_(account), credentials_(std::move(credentials)), notes_(notes) {
    usable_ = ParseImapUrl(account_.url, &endpoint_, &url_problem_);
    std::string problem;
    if (!MakeImapFolder(account_.badmail, &badmail_, &problem)) {
      badmail_problem_ =
          "Badmail \"" + account_.badmail + "\" is not a usable IMAP folder name: it " + problem;
    }
    account_.temp_dir = TempDirectory(account_.temp_dir);
  }

  Result Check() override {
    return WithSession(connector::kInboxUnreadable, true, [&](ImapSession* s, bool) {
      std::string validity;
      const Result selected = SelectInbox(s, &validity);
      return selected.ok() ? MakeBadmail(s) : selected;
    });
  }

  // With claims, the listing is the mail of this gateway's claim folder,
  // oldest claim first (what a gateway killed before it finished left
  // there comes first), and one mail more claimed from the inbox: a mail
  // is taken only once it is ours.
  Result List(std::vector<ListedMail>* mail) override {
    mail->clear();
    if (QuietSinceListing()) {
      std::string validity, status;
      session_->Select(&validity, &status);  // idling on it: no command
      for (uint64_t uid : listed_) mail->push_back({validity + "-" + std::to_string(uid), 0});
      return Result::Ok();
    }
    return WithSession(connector::kInboxUnreadable, true, [&](ImapSession* s, bool) {
      return Claims(s) ? ListClaimed(s, mail) : ListInto(s, mail);
    });
  }

  Result Fetch(const std::string& id, FetchedMail* mail) override {
    *mail = FetchedMail();
    MailRef ref;
    if (!ParseRef(id, &ref)) return Result::Fail(connector::kBadMessageId, "");
    return WithSession(connector::kInboxUnreadable, false, [&](ImapSession* s, bool) {
      const Result got = FetchInto(s, id, ref, mail);
      // Gone, or moved to badmail as too big: not to be offered again.
      if (got.code == connector::kBadMessageId) Forget(ref);
      return got;
    });
  }

  Result Delete(const std::string& id) override {
    MailRef ref;
    if (!ParseRef(id, &ref)) return Result::Fail(connector::kBadMessageId, "");
    return WithSession(connector::kBadMessageId, false, [&](ImapSession* s, bool retried) {
      const Result same = SameFolder(s, ref);
      if (!same.ok()) return same;
      // A claimed mail is kept where it is, its identifier unchanged, so
      // that a record lost on the way can name it and have it put back.
      const bool keep = ref.claimed && account_.keep_days > 0;
      const Result removed = Remove(s, ref.uid, connector::kDeleteFailed, !keep);
      if (removed.code != kLost && removed.code != connector::kDeleteFailed) Forget(ref);
      // The session broke after the command went out: the mail that is
      // gone now went by our hand, or another's; either way it is gone.
      return retried && removed.code == connector::kBadMessageId ? Result::Ok() : removed;
    });
  }

  Result MoveToBadmail(const std::string& id) override {
    MailRef ref;
    if (!ParseRef(id, &ref)) return Result::Fail(connector::kBadMessageId, "");
    if (!badmail_problem_.empty()) {
      return Result::Fail(connector::kBadmailFolderFailed, badmail_problem_);
    }
    // A mail found gone after the session broke is not said to be moved:
    // the move may never have reached the server, and another client may
    // have taken the mail meanwhile.
    return WithSession(connector::kBadMessageId, false, [&](ImapSession* s, bool) {
      const Result same = SameFolder(s, ref);
      if (!same.ok()) return same;
      const Result moved = Move(s, ref.uid);
      if (moved.ok() || moved.code == connector::kBadMessageId) Forget(ref);
      return moved;
    });
  }

  Wait WaitForNews(Deadline until) override {
    if (const std::optional<Wait> known = AnswerWithoutServer(until)) return *known;
    if (const std::optional<Wait> failed = OpenForWait(until)) return *failed;
    ImapSession* s = session_.get();
    if (!s->can_idle()) return Wait::kUnsupported;
    if (!s->idling()) {
      const Wait begun = BeginIdle(s);
      if (begun != Wait::kTimeUp) return begun;
    }
    return IdleUntil(s, until);
  }

  // Kept mail is the claimed mail marked deleted in this gateway's claim
  // folder; when it was kept is told by the day it arrived (INTERNALDATE),
  // which the server keeps across the moves.
  Result ListProcessed(std::vector<ProcessedMail>* mail) override {
    mail->clear();
    if (!account_.claims) return Result::Ok();
    return WithSession(connector::kInboxUnreadable, true, [&](ImapSession* s, bool) {
      mail->clear();
      if (!Claims(s)) return Result::Ok();
      std::string validity;
      const Result selected = SelectClaims(s, &validity);
      if (!selected.ok()) return selected;
      std::vector<std::string> lines;
      std::string status;
      const Outcome o = s->Run("UID FETCH 1:* (UID FLAGS INTERNALDATE)", &lines, &status);
      if (o == Outcome::kLost) return Lost();
      if (o != Outcome::kOk) {
        return Result::Fail(connector::kSearchFailed, Prefix() + "the claim folder " + claim_.name +
                                                          " cannot be read: " + status);
      }
      for (const std::string& line : lines) {
        uint64_t uid = 0;
        int64_t at = 0;
        if (KeptLine(line, &uid, &at)) {
          mail->push_back({kClaimedPrefix + validity + "-" + std::to_string(uid), at});
        }
      }
      return Result::Ok();
    });
  }

  // The kept mail goes back to the inbox, unmarked, for any gateway to
  // claim again.
  Result PutBack(const std::string& id) override {
    MailRef ref;
    if (!ParseRef(id, &ref) || !ref.claimed) return Result::Fail(connector::kBadMessageId, "");
    return WithSession(connector::kBadMessageId, true, [&](ImapSession* s, bool) {
      if (!Claims(s)) return Result::Fail(connector::kBadMessageId, "");
      const Result same = SameFolder(s, ref);
      if (!same.ok()) return same;
      std::vector<std::string> lines;
      std::string status;
      Outcome o = s->Run("UID SEARCH UID " + ref.uid + " DELETED", &lines, &status);
      if (o == Outcome::kLost) return Lost();
      if (o != Outcome::kOk || !Found(lines, ref.uid)) {
        return Result::Fail(connector::kBadMessageId, "");
      }
      o = s->Run("UID STORE " + ref.uid + " -FLAGS.SILENT (\\Deleted)", &lines, &status);
      if (o == Outcome::kLost) return Lost();
      if (o != Outcome::kOk) {
        return Result::Fail(connector::kMoveFailed,
                            Prefix() + "cannot unmark kept mail " + id + ": " + status);
      }
      uint32_t moved_to = 0;
      const Result moved = MoveOut(s, ref.uid, endpoint_.folder, &moved_to);
      if (moved.ok()) listed_at_ = 0;  // it waits in the inbox now
      return moved;
    });
  }

  // A claimed mail whose files could not be written goes back to the
  // inbox, for this gateway or another to take.
  void Release(const std::string& id) override {
    MailRef ref;
    if (!ParseRef(id, &ref) || !ref.claimed) return;
    const Result back = WithSession(connector::kBadMessageId, false, [&](ImapSession* s, bool) {
      const Result same = SameFolder(s, ref);
      if (!same.ok()) return same;
      uint32_t moved_to = 0;
      const Result moved = MoveOut(s, ref.uid, endpoint_.folder, &moved_to);
      if (moved.ok()) Forget(ref);
      return moved;
    });
    if (!back.ok() && !back.reason.empty()) Note(notes_, back.reason);
  }

 private:
  // A result that means: the session broke (its loss() says why). It never
  // leaves the store: WithSession opens the session again or answers
  // kConnectionFailed.
  static constexpr int32_t kLost = -1000;
  static constexpr int64_t kListingReuseSeconds = 10;
  // What pushed lines that already came are read in before a look.
  static constexpr std::chrono::milliseconds kPushedRead{10};
  // Throttling answers one call waits out before it fails as it would.
  static constexpr int kThrottledTries = 3;

  static Result Lost() { return Result::Fail(kLost, ""); }
  std::string Prefix() const { return "IMAP " + account_.url + ": "; }

  // ---- the session ----

  // Runs `work` on the store's session, opened when there is none. When
  // the connection is lost (closed by the server) it is opened again once,
  // within what is left of the deadline of the command that found it lost,
  // and `work` runs again (told so). A command past its deadline, a reply
  // past its bounds or a stop request ends the call at once:
  // kConnectionFailed then, and for a fetch, delete or move until the next
  // listing or check (`may_reconnect`), see down_until_. An Inbox that is
  // no usable URL gives `unusable_url_code`.
  template <class Work>
  Result WithSession(int32_t unusable_url_code, bool may_reconnect, Work work) {
    if (!usable_)
      return Result::Fail(unusable_url_code, "Inbox " + account_.url + " " + url_problem_);
    if (platform::StopRequested()) return Result::Fail(connector::kConnectionFailed, "");
    if (!may_reconnect && !session_ && SteadyClock::now() < down_until_) {
      return Result::Fail(connector::kConnectionFailed, "");
    }
    down_until_ = Deadline{};
    Deadline open_by = SteadyClock::now() + std::chrono::seconds(account_.timeout_seconds);
    std::string lost;  // why the connection was lost, told only when the call fails for it
    int throttled = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Result opened = Opened(open_by, lost);
      if (!opened.ok()) return opened;
      const Result result = work(session_.get(), attempt > 0);
      if (result.code == kLost && throttled < kThrottledTries && BackedOff(&throttled)) {
        if (platform::StopRequested()) return Result::Fail(connector::kConnectionFailed, "");
        open_by = SteadyClock::now() + std::chrono::seconds(account_.timeout_seconds);
        attempt = -1;
        continue;
      }
      if (result.code != kLost) return result;
      if (!Reopens(attempt, &open_by, &lost)) break;
    }
    down_until_ = Down();
    return Result::Fail(connector::kConnectionFailed, lost.empty() ? lost : Prefix() + lost);
  }

  // A server under load answers a command "NO Request is throttled.
  // Suggested Backoff Time: N milliseconds" and often closes the
  // connection: the store waits what it suggests, at most ImapMaxBackoff
  // seconds (a stop request ends the wait), and goes on on a new session.
  // True when it did; the call then starts again.
  bool BackedOff(int* throttled) {
    if (!session_ || session_->loss() != Loss::kThrottled) return false;
    std::chrono::milliseconds wait = session_->throttle_wait();
    ++*throttled;
    wait = std::min<std::chrono::milliseconds>(wait,
                                               std::chrono::seconds(account_.max_backoff_seconds));
    Note(notes_, Prefix() + "the server throttles the gateway; waiting " +
                     std::to_string(wait.count()) + " ms before a new session");
    ForgetSession();
    const Deadline end = SteadyClock::now() + wait;
    while (!platform::StopRequested()) {
      const Deadline now = SteadyClock::now();
      if (now >= end) break;
      std::this_thread::sleep_for(std::min<SteadyClock::duration>(
          end - now, std::chrono::milliseconds(platform::kStopCheckMs)));
    }
    return true;
  }

  // The session, opened when there is none. When it cannot be, `lost` (why
  // the one before was lost) is noted and the server taken as gone.
  Result Opened(Deadline open_by, const std::string& lost) {
    if (session_ && session_->open()) return Result::Ok();
    ForgetSession();
    auto session = std::make_unique<ImapSession>(account_.url, endpoint_, account_.ca_file,
                                                 account_.timeout_seconds);
    const Result opened = session->Open(credentials_.get(), open_by);
    if (!opened.ok()) {
      if (!lost.empty()) Note(notes_, Prefix() + lost + ", and it cannot be opened again");
      if (opened.code == connector::kConnectionFailed) down_until_ = Down();
      return opened;
    }
    session_ = std::move(session);
    return opened;
  }

  // The session was lost: true when it is to be opened again at once, with
  // the deadline it must fit in. A server that closed an idle session, as
  // servers do after a while, is met again without a word. *lost gets why
  // it was lost ("" for a stop request, which says nothing).
  bool Reopens(int attempt, Deadline* open_by, std::string* lost) {
    const Loss why = session_->loss();
    const Deadline lost_by = session_->last_deadline();
    *lost = why == Loss::kStopped ? std::string() : session_->LossText();
    ForgetSession();
    if (why != Loss::kClosed || attempt > 0 || SteadyClock::now() >= lost_by) return false;
    *open_by = lost_by;
    return true;
  }

  void ForgetSession() {
    session_.reset();
    listed_.clear();
    listing_known_ = false;
    claims_listed_ = false;
  }

  // ---- waiting for news ----

  // The wait's answer when the server need not be asked for it: no usable
  // URL, a stop request, news not yet listed, the time up, or a session
  // that cannot idle.
  std::optional<Wait> AnswerWithoutServer(Deadline until) const {
    if (!usable_) return Wait::kUnsupported;
    if (platform::StopRequested()) return Wait::kStopped;
    if (news_) return Wait::kNews;
    if (SteadyClock::now() >= until) return Wait::kTimeUp;
    if (session_ && session_->open() && !session_->can_idle()) return Wait::kUnsupported;
    return std::nullopt;
  }

  // The session opened again for the wait, so that news of the time until
  // the next look is not missed; a server found gone is not tried again
  // before then. The wait's answer when it cannot be opened.
  std::optional<Wait> OpenForWait(Deadline until) {
    if (session_ && session_->open()) return std::nullopt;
    if (SteadyClock::now() < down_until_) return Wait::kLost;
    const Deadline open_by =
        std::min(until, SteadyClock::now() + std::chrono::seconds(account_.timeout_seconds));
    if (Opened(open_by, std::string()).ok()) return std::nullopt;
    return platform::StopRequested() ? Wait::kStopped : Wait::kLost;
  }

  // Idles on the inbox until the server tells of news or `until`, ending
  // IDLE and beginning it again at renew_idle_at_.
  Wait IdleUntil(ImapSession* s, Deadline until) {
    for (;;) {
      if (s->TakeNews(listed_uidnext_)) {
        news_ = true;
        return Wait::kNews;
      }
      const Deadline now = SteadyClock::now();
      if (now >= until) return Wait::kTimeUp;
      if (now >= renew_idle_at_) {
        if (s->EndIdle(s->CommandDeadline()) == Outcome::kLost) return IdleLost();
        const Wait begun = BeginIdle(s);
        if (begun != Wait::kTimeUp) return begun;
        continue;
      }
      // The connection looks at the stop request while it waits.
      std::string line;
      switch (s->NextIdleLine(std::min(until, renew_idle_at_), &line)) {
        case IdleLine::kLine:
        case IdleLine::kQuiet:
          break;
        case IdleLine::kStopped:
        case IdleLine::kLost:
          return IdleLost();
      }
    }
  }

  // The inbox selected and IDLE begun on it: kTimeUp for "begun", the
  // wait's answer otherwise.
  Wait BeginIdle(ImapSession* s) {
    std::string validity, status;
    const Result selected = SelectInbox(s, &validity);
    if (!selected.ok()) {
      // A folder that cannot be opened is the next listing's to tell.
      return selected.code == kLost ? IdleLost() : Wait::kLost;
    }
    if (s->TakeNews(listed_uidnext_)) {
      news_ = true;
      return Wait::kNews;
    }
    if (!s->StartIdle(&status)) {
      if (!s->open()) return IdleLost();
      Note(notes_, Prefix() + "the server refused IDLE (" + status +
                       "), so new mail is looked for at every interval only");
      return Wait::kUnsupported;
    }
    renew_idle_at_ =
        SteadyClock::now() + std::chrono::seconds(std::max(1, account_.idle_renewal_seconds));
    return Wait::kTimeUp;
  }

  // The connection broke while idling, or a stop request ended a command:
  // the next look opens it again.
  Wait IdleLost() {
    ForgetSession();
    return platform::StopRequested() ? Wait::kStopped : Wait::kLost;
  }

  // True when the listing kept is still the folder's: the session has
  // idled since it was made, and the server told of no change. What the
  // server pushed since the last wait is read first. Never with claims:
  // their look also gives back lapsed claims and claims the next mail.
  bool QuietSinceListing() {
    if (!session_ || !session_->idling() || !listing_known_ || news_) return false;
    if (Claims(session_.get())) return false;
    std::string line;
    IdleLine got = IdleLine::kLine;
    while (got == IdleLine::kLine) {
      got = session_->NextIdleLine(SteadyClock::now() + kPushedRead, &line);
    }
    if (got != IdleLine::kQuiet) {
      if (got == IdleLine::kLost) ForgetSession();
      return false;
    }
    return listed_changes_ == session_->inbox_changes();
  }

  // How long a server found gone is taken to stay so.
  Deadline Down() const {
    return SteadyClock::now() + std::chrono::seconds(account_.timeout_seconds);
  }

  // ---- the folders ----

  Result SelectInbox(ImapSession* s, std::string* validity) {
    std::string status;
    const Outcome o = s->Select(validity, &status);
    if (o == Outcome::kLost) return Lost();
    if (o == Outcome::kOk) return Result::Ok();
    const std::string folders = s->Folders();
    return Result::Fail(connector::kInboxUnreadable,
                        Prefix() + "the folder " + endpoint_.folder.name +
                            " cannot be opened: " + status +
                            (folders.empty() ? std::string() : "; the server has " + folders));
  }

  // Selects the folder the identifier names, and kOk when it is still the
  // one the identifier was given in.
  Result SameFolder(ImapSession* s, const MailRef& ref) {
    std::string validity;
    const Result selected = ref.claimed ? SelectClaims(s, &validity) : SelectInbox(s, &validity);
    if (!selected.ok()) return selected;
    return validity == ref.validity ? Result::Ok() : Result::Fail(connector::kBadMessageId, "");
  }

  Result MakeBadmail(ImapSession* s) {
    if (!badmail_problem_.empty()) {
      return Result::Fail(connector::kBadmailFolderFailed, badmail_problem_);
    }
    return MakeFolder(s, badmail_);
  }

  // Makes `folder` unless the server lists it; kBadmailFolderFailed when it
  // cannot be made.
  Result MakeFolder(ImapSession* s, const ImapFolder& folder) {
    bool listed = false;
    Outcome o = ListsFolder(s, folder, &listed);
    if (o == Outcome::kLost) return Lost();
    if (listed) return Result::Ok();
    std::vector<std::string> lines;
    std::string text;
    o = s->Run("CREATE " + folder.wire, &lines, &text);
    if (o == Outcome::kLost) return Lost();
    if (o == Outcome::kOk || text.find("[ALREADYEXISTS]") != std::string::npos) {
      return Result::Ok();
    }
    return Result::Fail(connector::kBadmailFolderFailed,
                        Prefix() + "the folder " + folder.name + " cannot be made: " + text);
  }

  // ---- listing and fetching ----

  // The mail of the last listing that is still waiting, without a search
  // of the whole folder (a round trip, and a cost that grows with the
  // folder) for every mail of a full inbox. Mail that arrived meanwhile is
  // newer than all of it, so the order is the one a search would give; a
  // listing is used only for a few seconds, so a mail left waiting (one
  // that cannot be deleted) holds back no new mail for longer.
  Result ListInto(ImapSession* s, std::vector<ListedMail>* mail) {
    mail->clear();
    std::string validity;
    const Result selected = SelectInbox(s, &validity);
    if (!selected.ok()) return selected;
    const Result searched = SearchInbox(s);
    if (!searched.ok()) return searched;
    for (uint64_t uid : listed_) mail->push_back({validity + "-" + std::to_string(uid), 0});
    return Result::Ok();
  }

  // The selected inbox's waiting mail into listed_, unless the last
  // listing is recent and the server told of no new mail since. A claim
  // takes its mail from here too, so the inbox's UIDNEXT the search saw
  // is kept for the wait (WaitForNews) with claims or without.
  Result SearchInbox(ImapSession* s) {
    if (s->TakeNews(listed_uidnext_)) news_ = true;
    const int64_t age = platform::Now() - listed_at_;
    if (!news_ && listing_known_ && !listed_.empty() && age >= 0 && age < kListingReuseSeconds) {
      return Result::Ok();
    }
    // A server answers a search from its view of the folder as of the
    // last command, and tells of mail that came since only after it: the
    // NOOP brings the view up to date first. Its answer is waited for, as
    // a server may run a search sent behind it before it has looked.
    const Deadline deadline = s->CommandDeadline();
    const std::string noop = s->Issue("NOOP", deadline);
    std::vector<std::string> lines;
    std::string status;
    if (s->Reply(noop, deadline, &lines) == Outcome::kLost) return Lost();
    const std::string search = s->Issue("UID SEARCH UNDELETED", deadline);
    // Told before the search: it finds them. Told after it: news still.
    s->TakeNews(s->inbox_uidnext());
    news_ = false;
    listed_changes_ = s->inbox_changes();
    const Outcome o = s->Reply(search, deadline, &lines, &status);
    if (o == Outcome::kLost) return Lost();
    if (o != Outcome::kOk) {
      return Result::Fail(
          connector::kSearchFailed,
          Prefix() + "the folder " + endpoint_.folder.name + " cannot be searched: " + status);
    }
    listed_ = SearchHits(lines);
    std::sort(listed_.begin(), listed_.end());
    listed_at_ = platform::Now();
    listing_known_ = true;
    listed_uidnext_ = std::max(s->inbox_uidnext(), listed_.empty() ? 0 : listed_.back() + 1);
    return Result::Ok();
  }

  // The UIDs of the selected folder's mail not marked deleted, in order.
  Result Search(ImapSession* s, const ImapFolder& folder, std::vector<uint64_t>* uids) {
    std::vector<std::string> lines;
    std::string status;
    const Outcome o = s->Run("UID SEARCH UNDELETED", &lines, &status);
    if (o == Outcome::kLost) return Lost();
    if (o != Outcome::kOk) {
      return Result::Fail(connector::kSearchFailed, Prefix() + "the folder " + folder.name +
                                                        " cannot be searched: " + status);
    }
    *uids = SearchHits(lines);
    std::sort(uids->begin(), uids->end());
    return Result::Ok();
  }

  // ---- claims ----

  // A mail is claimed by moving it into this gateway's claim folder: UID
  // MOVE moves it once, and the COPYUID answer names it only to the one
  // gateway that moved it. A server without both has no such claim.
  bool Claims(ImapSession* s) const { return account_.claims && s->can_move() && s->uidplus(); }

  // The claim folder and its parent, worked out once (the parent needs the
  // server's separator), and the folder made when missing.
  Result ClaimFolder(ImapSession* s) {
    if (claim_known_) return Result::Ok();
    const std::string separator = s->Separator();
    if (!s->open()) return Lost();
    std::string name = account_.claim_folder;
    if (name.empty()) name = DefaultClaimFolder(platform::HostName(), separator);
    std::string problem;
    if (!MakeImapFolder(name, &claim_, &problem)) {
      return Result::Fail(
          connector::kInboxUnreadable,
          "ImapClaimFolder \"" + name + "\" is no usable IMAP folder name: it " + problem);
    }
    // The parent every gateway's claim folder lies under.
    const size_t last = separator.empty() ? std::string::npos : claim_.mutf7.rfind(separator);
    claims_parent_ = last == std::string::npos ? std::string() : claim_.mutf7.substr(0, last + 1);
    const Result made = MakeFolder(s, claim_);
    if (!made.ok()) return made;
    claim_known_ = true;
    return Result::Ok();
  }

  Result SelectClaims(ImapSession* s, std::string* validity) {
    const Result known = ClaimFolder(s);
    if (!known.ok()) return known;
    SelectedFolder folder;
    std::string status;
    const Outcome o = s->Select(claim_, &folder, &status);
    if (o == Outcome::kLost) return Lost();
    if (o != Outcome::kOk) {
      return Result::Fail(
          connector::kInboxUnreadable,
          Prefix() + "the claim folder " + claim_.name + " cannot be opened: " + status);
    }
    if (folder.validity != claims_validity_) {
      claims_validity_ = folder.validity;
      claims_listed_ = false;
    }
    *validity = folder.validity;
    return Result::Ok();
  }

  Result ListClaimed(ImapSession* s, std::vector<ListedMail>* mail) {
    const Result known = ClaimFolder(s);
    if (!known.ok()) return known;
    const Result swept = GiveBackStaleClaims(s);
    if (!swept.ok()) return swept;
    const int64_t age = platform::Now() - claims_listed_at_;
    if (!claims_listed_ || age < 0 || age >= kListingReuseSeconds) {
      std::string validity;
      const Result selected = SelectClaims(s, &validity);
      if (!selected.ok()) return selected;
      const Result searched = Search(s, claim_, &claimed_);
      if (!searched.ok()) return searched;
      claims_listed_ = true;
      claims_listed_at_ = platform::Now();
    }
    const Result pruned = PruneKept(s);
    if (!pruned.ok()) return pruned;
    const Result claimed = ClaimOne(s);
    if (!claimed.ok()) return claimed;
    for (uint64_t uid : claimed_) {
      mail->push_back({kClaimedPrefix + claims_validity_ + "-" + std::to_string(uid), 0});
    }
    return Result::Ok();
  }

  // Kept mail past KeepProcessedDays, by the day it arrived, is expunged;
  // looked at once an hour. A failure is told and waits for the next.
  Result PruneKept(ImapSession* s) {
    constexpr int64_t kPruneEvery = 3600;
    const int64_t now = platform::Now();
    if (account_.keep_days <= 0 || (pruned_at_ != 0 && now - pruned_at_ < kPruneEvery)) {
      return Result::Ok();
    }
    pruned_at_ = now;
    std::string validity;
    const Result selected = SelectClaims(s, &validity);
    if (!selected.ok()) return selected;
    std::vector<std::string> lines;
    std::string status;
    Outcome o =
        s->Run("UID SEARCH DELETED BEFORE " + SearchDate(now - int64_t{account_.keep_days} * 86400),
               &lines, &status);
    if (o == Outcome::kLost) return Lost();
    std::string uids;
    for (uint64_t uid : SearchHits(lines)) uids += (uids.empty() ? "" : ",") + std::to_string(uid);
    if (o == Outcome::kOk && !uids.empty()) {
      o = s->Run("UID EXPUNGE " + uids, &lines, &status);
      if (o == Outcome::kLost) return Lost();
    }
    if (o != Outcome::kOk) {
      Note(notes_, Prefix() + "cannot remove kept mail past " + std::to_string(account_.keep_days) +
                       " days: " + status);
    }
    return Result::Ok();
  }

  // Claims the oldest waiting mail of the inbox that no other gateway
  // claims first; none when the inbox has none left.
  Result ClaimOne(ImapSession* s) {
    constexpr int kTries = 16;  // mail other gateways took meanwhile, skipped
    std::string validity;
    const Result selected = SelectInbox(s, &validity);
    if (!selected.ok()) return selected;
    const Result searched = SearchInbox(s);
    if (!searched.ok()) return searched;
    for (int tries = 0; tries < kTries && !listed_.empty(); ++tries) {
      const std::string uid = std::to_string(listed_.front());
      listed_.erase(listed_.begin());
      bool locked = false;
      const ImapFolder lock = LockOf(validity, uid);
      const Result took = Lock(s, lock, &locked);
      if (!took.ok()) return took;
      if (!locked) continue;  // another gateway is claiming it
      uint32_t moved_to = 0;
      CopyUid copy;
      const Result moved = MoveOut(s, uid, claim_, &moved_to, &copy);
      // The lock may go once the mail left the inbox, or did not: a listing
      // that still names it meets a move that moves nothing.
      if (moved.code != kLost) {
        std::vector<std::string> lines;
        if (s->Run("DELETE " + lock.wire, &lines) == Outcome::kLost) return Lost();
      }
      if (moved.code == kLost) return moved;
      if (!moved.ok()) return Result::Fail(connector::kInboxUnreadable, moved.reason);
      if (moved_to == 0) continue;  // another gateway has it
      if (std::to_string(copy.validity) != claims_validity_) {
        claims_listed_ = false;  // the claim folder is new: searched again
        claims_validity_ = std::to_string(copy.validity);
        claimed_.clear();
      }
      claimed_.push_back(moved_to);
      return Result::Ok();
    }
    return Result::Ok();
  }

  // A server may move one mail twice when two sessions move it at once (a
  // Maildir server copies, then expunges), so a claim is first locked by
  // making a folder named after the mail, which only one CREATE can do.
  ImapFolder LockOf(const std::string& validity, const std::string& uid) const {
    const std::string mutf7 = LocksPrefix() + validity + "-" + uid;
    return ImapFolder{mutf7, mutf7, QuotedName(mutf7)};
  }
  std::string LocksPrefix() const {
    return claims_parent_.empty() ? claim_.mutf7 + "-lock-"
                                  : claims_parent_ + "locks" + claims_parent_.back();
  }

  // *locked when this session made the lock folder; not when it exists.
  Result Lock(ImapSession* s, const ImapFolder& lock, bool* locked) {
    *locked = false;
    std::vector<std::string> lines;
    std::string text;
    const Outcome o = s->Run("CREATE " + lock.wire, &lines, &text);
    if (o == Outcome::kLost) return Lost();
    if (o == Outcome::kOk) {
      *locked = true;
      return Result::Ok();
    }
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("exists") != std::string::npos) return Result::Ok();
    return Result::Fail(
        connector::kInboxUnreadable,
        Prefix() + "cannot make the claim's lock folder " + lock.name + ": " + text);
  }

  // UID MOVE of the selected folder's `uids` (a UID set) into `to`, made
  // when the server says it is missing. *moved_to the UID the first of
  // them got there; 0 when the answer does not name it as moved by this
  // command (it was gone, or another client moved it first).
  Result MoveOut(ImapSession* s, const std::string& uids, const ImapFolder& to, uint32_t* moved_to,
                 CopyUid* copy_out = nullptr) {
    *moved_to = 0;
    std::vector<std::string> lines;
    std::string text;
    for (int attempt = 0;; ++attempt) {
      const Outcome o = s->Run("UID MOVE " + uids + " " + to.wire, &lines, &text);
      if (o == Outcome::kLost) return Lost();
      if (o == Outcome::kOk) break;
      // Expunged by another client while this session still knew it.
      if (text.find("[EXPUNGEISSUED]") != std::string::npos) return Result::Ok();
      if (attempt == 0 && text.find("[TRYCREATE]") != std::string::npos) {
        const Result made = MakeFolder(s, to);
        if (!made.ok()) return made;
        continue;
      }
      return Result::Fail(connector::kMoveFailed,
                          Prefix() + "cannot move mail " + uids + " into " + to.name + ": " + text);
    }
    lines.push_back(text);
    CopyUid copy;
    for (const std::string& line : lines) {
      if (!FindCopyUid(line, &copy)) continue;
      const size_t end = uids.find_first_of(",:");
      *moved_to = CopiedTo(
          copy, static_cast<uint32_t>(std::strtoul(uids.substr(0, end).c_str(), nullptr, 10)));
      if (copy_out) *copy_out = copy;
      break;
    }
    return Result::Ok();
  }

  // Mail another gateway claimed and has not finished with for
  // ClaimTimeout seconds, as this gateway has watched it (the server's
  // clocks are not asked), goes back to the inbox, once, by a move whose
  // answer names it. Looked at every quarter of ClaimTimeout at most.
  Result GiveBackStaleClaims(ImapSession* s) {
    const auto now = SteadyClock::now();
    const std::chrono::seconds timeout(account_.claim_timeout_seconds);
    if (claims_parent_.empty() || now < next_look_at_claims_) return Result::Ok();
    next_look_at_claims_ =
        now + std::max<std::chrono::seconds>(std::chrono::seconds(1), timeout / 4);
    LoadClaimsSeen(now, timeout);
    std::set<std::string> watched;
    const Result unlocked = DeleteStaleLocks(s, now, timeout, &watched);
    if (!unlocked.ok()) return unlocked;
    std::vector<std::string> lines;
    const Outcome o = s->Run("LIST \"\" " + QuotedName(claims_parent_ + "%"), &lines);
    if (o == Outcome::kLost) return Lost();
    for (const std::string& line : lines) {
      std::string mutf7;
      if (o != Outcome::kOk || !OtherClaimFolder(line, &mutf7)) continue;
      const Result back = GiveBackStaleIn(s, mutf7, now, timeout, &watched);
      if (back.code == kLost) return back;
    }
    ForgetUnwatched(watched);
    SaveClaimsSeen();
    return Result::Ok();
  }

  // True when the LIST line names another gateway's claim folder (*mutf7):
  // under the parent of all of them, and neither this gateway's nor the
  // folder of the locks.
  bool OtherClaimFolder(const std::string& line, std::string* mutf7) const {
    std::string separator;
    return ParseListLine(line, &separator, mutf7) && *mutf7 != claim_.mutf7 &&
           *mutf7 != claims_parent_ + "locks" &&
           mutf7->compare(0, claims_parent_.size(), claims_parent_) == 0;
  }

  // The mail of another gateway's claim folder first seen there at least
  // `timeout` before `now` goes back to the inbox; what it holds is added
  // to `watched`. A folder that cannot be opened or searched is passed by.
  Result GiveBackStaleIn(ImapSession* s, const std::string& mutf7, Deadline now,
                         std::chrono::seconds timeout, std::set<std::string>* watched) {
    const ImapFolder other{mutf7, mutf7, QuotedName(mutf7)};
    SelectedFolder folder;
    std::string status;
    const Outcome selected = s->Select(other, &folder, &status);
    if (selected == Outcome::kLost) return Lost();
    if (selected != Outcome::kOk) return Result::Ok();
    std::vector<uint64_t> uids;
    const Result searched = Search(s, other, &uids);
    if (searched.code == kLost) return searched;
    std::string stale;
    for (uint64_t uid : uids) {
      const std::string key = mutf7 + "\t" + folder.validity + "\t" + std::to_string(uid);
      watched->insert(key);
      const auto since = claims_seen_.emplace(key, now).first->second;
      if (now - since >= timeout) stale += (stale.empty() ? "" : ",") + std::to_string(uid);
    }
    if (stale.empty()) return Result::Ok();
    return GiveBack(s, other, folder.validity, stale);
  }

  // What was first seen in a claim folder or as a lock and is seen no
  // more is forgotten: settled by its gateway, or given back.
  void ForgetUnwatched(const std::set<std::string>& watched) {
    for (auto it = claims_seen_.begin(); it != claims_seen_.end();) {
      it = watched.count(it->first) ? std::next(it) : claims_seen_.erase(it);
    }
  }

  // A lock folder seen for ClaimTimeout is left by a gateway that died
  // while it claimed the mail: removed, so that the mail can be claimed.
  Result DeleteStaleLocks(ImapSession* s, Deadline now, std::chrono::seconds timeout,
                          std::set<std::string>* watched) {
    std::vector<std::string> lines;
    const Outcome o = s->Run("LIST \"\" " + QuotedName(LocksPrefix() + "%"), &lines);
    if (o == Outcome::kLost) return Lost();
    for (const std::string& line : lines) {
      std::string separator, mutf7;
      if (o != Outcome::kOk || !ParseListLine(line, &separator, &mutf7) ||
          mutf7.compare(0, LocksPrefix().size(), LocksPrefix()) != 0) {
        continue;
      }
      watched->insert(mutf7);
      const auto since = claims_seen_.emplace(mutf7, now).first->second;
      if (now - since < timeout) continue;
      std::vector<std::string> deleted;
      if (s->Run("DELETE " + QuotedName(mutf7), &deleted) == Outcome::kLost) return Lost();
      claims_seen_.erase(mutf7);
    }
    return Result::Ok();
  }

  // Moves the stale claims `uids` of the selected folder `other` back to
  // the inbox, and tells of each the answer names as moved.
  Result GiveBack(ImapSession* s, const ImapFolder& other, const std::string& validity,
                  const std::string& uids) {
    std::vector<std::string> lines;
    std::string text;
    const Outcome o = s->Run("UID MOVE " + uids + " " + endpoint_.folder.wire, &lines, &text);
    if (o == Outcome::kLost) return Lost();
    if (o != Outcome::kOk) {
      Note(notes_, Prefix() + "cannot give back the mail " + uids + " claimed in " + other.name +
                       ": " + text);
      return Result::Ok();
    }
    lines.push_back(text);
    CopyUid copy;
    std::string moved;
    for (const std::string& line : lines) {
      if (!FindCopyUid(line, &copy)) continue;
      for (const auto& range : copy.from) {
        for (uint64_t uid = range.first; uid <= range.second; ++uid) {
          moved += (moved.empty() ? "" : ",") + std::to_string(uid);
          claims_seen_.erase(other.mutf7 + "\t" + validity + "\t" + std::to_string(uid));
        }
      }
      break;
    }
    if (!moved.empty()) {
      Note(notes_, Prefix() + "mail " + moved + " claimed in " + other.name + " for more than " +
                       std::to_string(account_.claim_timeout_seconds) +
                       " seconds went back to the inbox");
      listed_at_ = 0;  // it waits there now
    }
    return Result::Ok();
  }

  // ---- when other gateways' claims were first seen, across runs ----

  // Whose claims the file tells of: another mailbox's file is not used.
  std::string ClaimsMailbox() const { return "imap " + account_.user + " " + account_.url; }

  // Once, at the first look: the times of the file, when it is whole and of
  // this mailbox, moved onto the steady clock. A time ahead of the wall
  // clock (set back since) counts from now; one older than `timeout` counts
  // as `timeout`, which is all a look asks of it.
  void LoadClaimsSeen(Deadline now, std::chrono::seconds timeout) {
    if (claims_seen_loaded_ || account_.claims_seen_file.empty()) return;
    claims_seen_loaded_ = true;
    std::string text;
    if (!platform::ReadWholeFile(account_.claims_seen_file, &text)) {
      if (errno != ENOENT) {
        Note(notes_, Prefix() + account_.claims_seen_file + " cannot be read (" +
                         platform::ErrorText(errno) + "); other gateways' claims are watched anew");
      }
      return;
    }
    ClaimsSeen seen;
    if (!ParseClaimsSeen(text, &seen) || seen.mailbox != ClaimsMailbox()) return;
    const int64_t wall = platform::Now();
    for (const auto& [key, at] : seen.since) {
      const std::chrono::seconds age(std::clamp<int64_t>(wall - at, 0, timeout.count()));
      claims_seen_.emplace(key, now - age);
      claims_seen_saved_.insert(key);
    }
  }

  // Replaces the file when what is watched changed since it was read or
  // written, and removes it when nothing is. A failure is said once, and
  // costs only a clock started afresh at the next run.
  void SaveClaimsSeen() {
    if (account_.claims_seen_file.empty()) return;
    std::set<std::string> keys;
    ClaimsSeen seen{ClaimsMailbox(), {}};
    const Deadline now = SteadyClock::now();
    const int64_t wall = platform::Now();
    for (const auto& [key, since] : claims_seen_) {
      keys.insert(key);
      seen.since[key] =
          wall - std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    }
    if (keys == claims_seen_saved_) return;
    std::string what;
    const std::string text = keys.empty() ? std::string() : FormatClaimsSeen(seen);
    if (ReplaceFileWhole(account_.claims_seen_file, text, &what)) {
      claims_seen_saved_ = std::move(keys);
      return;
    }
    const int error = errno;
    if (!claims_seen_unsaved_) {
      Note(notes_, Prefix() + "when other gateways' claims were first seen is not kept: " + what +
                       ": " + platform::ErrorText(error) + "; the next run watches them anew");
    }
    claims_seen_unsaved_ = true;
  }

  // The mail settled or found gone: no longer offered from the listing.
  void Forget(const MailRef& ref) {
    const uint64_t u = std::strtoull(ref.uid.c_str(), nullptr, 10);
    std::vector<uint64_t>* list = ref.claimed ? &claimed_ : &listed_;
    list->erase(std::remove(list->begin(), list->end(), u), list->end());
  }

  Result FetchInto(ImapSession* s, const std::string& id, const MailRef& ref, FetchedMail* mail) {
    const Result same = SameFolder(s, ref);
    if (!same.ok()) return same;
    const std::string& uid = ref.uid;
    FetchTarget target(account_);
    const BodySink body = target.Sink();
    std::vector<std::string> lines;
    std::string status;
    // Size and body in one round trip. The body asked for stops one byte
    // past the bound, so a mail over it costs no more than the bound to
    // find out.
    const Outcome o = s->Run("UID FETCH " + uid + " (RFC822.SIZE BODY.PEEK[]<0." +
                                 std::to_string(account_.max_mail_size + 1) + ">)",
                             &lines, &status, &body);
    if (o == Outcome::kLost) return Lost();
    // Expunged by another client while this session still knew it.
    if (o != Outcome::kOk && status.find("[EXPUNGEISSUED]") != std::string::npos) {
      return Result::Fail(connector::kBadMessageId, "");
    }
    if (o != Outcome::kOk) {
      return Result::Fail(connector::kInboxUnreadable,
                          Prefix() + "mail " + id + " cannot be fetched: " + status);
    }
    std::string line;
    // No FETCH of that UID in a good reply: the mail is gone.
    if (!FetchLine(lines, uid, &line)) return Result::Fail(connector::kBadMessageId, "");
    return Fetched(s, id, uid, line, &target, mail);
  }

  // The mail the reply brought, judged by its size.
  Result Fetched(ImapSession* s, const std::string& id, const std::string& uid,
                 const std::string& line, FetchTarget* target, FetchedMail* mail) {
    if (!target->seen_body()) {
      return Result::Fail(connector::kInboxUnreadable,
                          Prefix() + "the server sent no body for mail " + id);
    }
    const size_t at = line.find("RFC822.SIZE ");
    const uint64_t size =
        at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + 12, nullptr, 10);
    if (target->too_big() || size > account_.max_mail_size) {
      target->Drop();
      return TooBig(s, id, uid, size);
    }
    if (!target->Finish(mail)) {
      return Result::Fail(connector::kInboxUnreadable,
                          "cannot write a fetched mail into " + account_.temp_dir, errno);
    }
    return Result::Ok();
  }

  Result TooBig(ImapSession* s, const std::string& id, const std::string& uid, uint64_t size) {
    Note(notes_, Prefix() + "mail " + id + " has " + std::to_string(size) +
                     " bytes, more than the bound of " + std::to_string(account_.max_mail_size) +
                     "; moved to " + badmail_.name + " unread");
    if (!badmail_problem_.empty()) {
      return Result::Fail(connector::kBadmailFolderFailed, badmail_problem_);
    }
    const Result moved = Move(s, uid);
    // Gone from the inbox as far as the caller is concerned, or failing.
    return moved.ok() ? Result::Fail(connector::kBadMessageId, "") : moved;
  }

  // ---- deleting and moving ----

  // Marks the mail deleted and expunges that one mail (unless `expunge`
  // is false: it is kept so). The three commands go out in one round trip.
  // The search tells whether the mail was there (the reply to a store of a
  // mail expunged right after may leave it out); expunging a UID the store
  // did not mark removes nothing.
  Result Remove(ImapSession* s, const std::string& uid, int32_t failed, bool expunge = true) {
    std::vector<std::string> found, lines, expunged;
    std::string mark_text, expunge_text;
    const bool expunges = expunge && s->uidplus();
    const Deadline deadline = s->CommandDeadline();
    const std::string search = s->Issue("UID SEARCH UID " + uid, deadline);
    const std::string marked =
        s->Issue("UID STORE " + uid + " +FLAGS.SILENT (\\Deleted)", deadline);
    const std::string expunged_tag =
        expunges ? s->Issue("UID EXPUNGE " + uid, deadline) : std::string();
    const Outcome f = s->Reply(search, deadline, &found);
    const Outcome o = f == Outcome::kLost ? f : s->Reply(marked, deadline, &lines, &mark_text);
    const Outcome e = o == Outcome::kLost || !expunges
                          ? o
                          : s->Reply(expunged_tag, deadline, &expunged, &expunge_text);
    if (e == Outcome::kLost) return Lost();
    if (f == Outcome::kOk && !Found(found, uid)) return Result::Fail(connector::kBadMessageId, "");
    if (o != Outcome::kOk) {
      return Result::Fail(failed, Prefix() + "cannot mark mail " + uid + " deleted: " + mark_text);
    }
    if (!expunge) return Result::Ok();
    if (!s->uidplus()) {
      // A bare EXPUNGE would also remove what other clients marked; the
      // mail stays marked, and is not listed again.
      Note(notes_, Prefix() + "the server offers no UIDPLUS, so mail " + uid +
                       " is marked deleted but left for the server to expunge");
      return Result::Ok();
    }
    if (e != Outcome::kOk) {
      return Result::Fail(failed, Prefix() + "cannot expunge mail " + uid + ": " + expunge_text);
    }
    return Result::Ok();
  }

  // kOk only when the mail is in the badmail folder and out of the inbox.
  Result Move(ImapSession* s, const std::string& uid) {
    std::vector<std::string> lines;
    std::string text;
    const Outcome o = s->Run("UID SEARCH UID " + uid, &lines, &text);
    if (o == Outcome::kLost) return Lost();
    if (o != Outcome::kOk) {
      return Result::Fail(connector::kMoveFailed, Prefix() + "cannot move mail " + uid + " into " +
                                                      badmail_.name +
                                                      ": the search for it failed: " + text);
    }
    if (!Found(lines, uid)) return Result::Fail(connector::kBadMessageId, "");
    const Result copied = CopyToBadmail(s, uid);
    if (!copied.ok() || s->can_move()) return copied;
    // Copied: the mail is in badmail; gone from the inbox by our removal
    // or another's.
    const Result removed = Remove(s, uid, connector::kMoveFailed);
    return removed.code == connector::kBadMessageId ? Result::Ok() : removed;
  }

  // UID MOVE, or UID COPY where the server cannot move; the folder is made
  // when the server says it is missing.
  Result CopyToBadmail(ImapSession* s, const std::string& uid) {
    const std::string command =
        (s->can_move() ? "UID MOVE " : "UID COPY ") + uid + " " + badmail_.wire;
    std::vector<std::string> lines;
    std::string text;
    for (int attempt = 0;; ++attempt) {
      const Outcome o = s->Run(command, &lines, &text);
      if (o == Outcome::kLost) return Lost();
      if (o == Outcome::kOk) return Result::Ok();
      if (attempt > 0 || text.find("[TRYCREATE]") == std::string::npos) break;
      const Result made = MakeBadmail(s);
      if (!made.ok()) return made;
    }
    return Result::Fail(connector::kMoveFailed, Prefix() + "cannot move mail " + uid + " into " +
                                                    badmail_.name + ": " + text);
  }

  ImapAccount account_;
  std::shared_ptr<CredentialSource> credentials_;
  Notes* notes_;
  ImapEndpoint endpoint_;
  bool usable_ = false;
  std::string url_problem_;
  ImapFolder badmail_;
  std::string badmail_problem_;  // empty while Badmail names a usable folder
  std::unique_ptr<ImapSession> session_;
  // The server was found gone (a lost connection whose reopen failed, a
  // command past its deadline) before this moment: a fetch, delete or move
  // answers kConnectionFailed at once instead of waiting for it again. The
  // next listing or check tries again, as does any call after it.
  Deadline down_until_{};
  // The folder's last listing, oldest first, less what was settled or
  // found gone since, and when it was made (see ListInto).
  std::vector<uint64_t> listed_;
  int64_t listed_at_ = 0;
  bool listing_known_ = false;  // listed_ came from a search on this session
  // The inbox's UIDNEXT and the session's count of changes as the last
  // search saw them: beyond them is news (TakeNews), or a changed folder.
  uint64_t listed_uidnext_ = 0;
  uint64_t listed_changes_ = 0;
  // The server told of new mail the next listing has to search for.
  bool news_ = false;
  Deadline renew_idle_at_{};  // when the IDLE running is ended and begun again
  // Claims: this gateway's claim folder and the parent of all of them
  // (modified UTF-7, its separator at the end; empty: none), its
  // UIDVALIDITY and mail as last searched and claimed since, and when each
  // mail in another gateway's claim folder was first seen there.
  bool claim_known_ = false;
  ImapFolder claim_;
  std::string claims_parent_;
  std::string claims_validity_;
  std::vector<uint64_t> claimed_;
  bool claims_listed_ = false;
  int64_t claims_listed_at_ = 0;
  std::map<std::string, Deadline> claims_seen_;  // "folder\tvalidity\tuid", or a lock's folder
  // What the file of first sightings holds (claims_seen.h), once read; a
  // failure to write it was noted.
  bool claims_seen_loaded_ = false;
  std::set<std::string> claims_seen_saved_;
  bool claims_seen_unsaved_ = false;
  Deadline next_look_at_claims_{};
  int64_t pruned_at_ = 0;  // when kept mail was last pruned
};

// ---- made from the settings -----------------------------------------------------------

ImapAccount AccountOf(const Settings& s) {
  ImapAccount account;
  account.url = s.inbox;
  account.user = s.imap_user;
  account.badmail = s.badmail.empty() ? "Badmail" : s.badmail;
  account.ca_file = s.imap_ca_file;
  // On the disk the received files go to, not a /tmp that may be memory.
  account.temp_dir = s.output_directory;
  account.max_mail_size = static_cast<uint64_t>(s.max_mail_bytes);
  account.timeout_seconds = s.imap_timeout_seconds;
  // Within the 30 minutes after which a server may end an IDLE.
  account.idle_renewal_seconds = std::min(s.imap_idle_renewal_minutes, 29) * 60;
  account.claims = !platform::EqualsIgnoringCase(s.imap_claims, "no");
  account.claim_folder = s.imap_claim_folder;
  account.claim_timeout_seconds = s.claim_timeout_seconds;
  account.keep_days = s.keep_processed_days;
  if (!s.output_directory.empty()) {
    account.claims_seen_file = s.output_directory + "/" + kClaimsSeenName;
  }
  account.max_backoff_seconds = s.imap_max_backoff_seconds;
  return account;
}

std::unique_ptr<CredentialSource> CredentialsOf(const Settings& s,
                                                std::shared_ptr<TokenCache> tokens) {
  if (s.imap_user.empty()) {
    return MakeMissingSource("ImapUser is not set: name the mailbox to log in as");
  }
  std::unique_ptr<CredentialSource> credentials =
      ChooseCredentialSource(s.imap_user, s.imap_password_file, s.imap_token_file, s.oauth2,
                             kOutlookScope, std::move(tokens));
  if (credentials) return credentials;
  return MakeMissingSource(
      "ImapUser needs ImapPasswordFile, ImapTokenFile or the OAuth2 client (OAuth2ClientId)");
}

}  // namespace

bool IsImapUrl(const std::string& url) {
  return url.rfind("imap://", 0) == 0 || url.rfind("imaps://", 0) == 0;
}

std::unique_ptr<MailStore> MakeImapStore(const ImapAccount& account,
                                         std::shared_ptr<CredentialSource> credentials,
                                         Notes* notes) {
  return std::make_unique<ImapStore>(account, std::move(credentials), notes);
}

std::unique_ptr<MailStore> MakeImapStore(const Settings& s, const PartContext& context) {
  return MakeImapStore(AccountOf(s), CredentialsOf(s, context.tokens), context.notes);
}

// ---- the set-up check's probe ------------------------------------------------------------

namespace {

// The probe's answer for a session that could not be opened, told.
ImapProbe NotOpened(const ImapSession& session, const Result& opened, std::string* why,
                    std::string* answer) {
  if (!opened.reason.empty()) Complain(opened.Text());
  *why = session.failure_text();
  *answer = opened.reason;
  switch (session.failure()) {
    case OpenFailure::kNoLogin:
      return ImapProbe::kNoLogin;
    case OpenFailure::kLoginDenied:
      return ImapProbe::kLoginDenied;
    default:
      return ImapProbe::kUnreachable;
  }
}

// The probe's answer for an inbox that cannot be selected, told with the
// folders the server has.
ImapProbe NoFolder(ImapSession* session, const Settings& s, const ImapEndpoint& endpoint,
                   const std::string& status, std::string* why, std::string* answer) {
  *why = "the folder " + endpoint.folder.name + " cannot be opened";
  *answer = status;
  const std::string folders = session->open() ? session->Folders() : std::string();
  Complain("IMAP " + s.inbox + ": " + *why + ": " + status +
           (folders.empty() ? std::string() : "; the server has " + folders));
  return ImapProbe::kNoFolder;
}

// Whether the server lists the badmail folder; *look untouched when its
// name is unusable or the listing fails.
void LookForBadmail(ImapSession* session, const ImapAccount& account, FolderLook* look) {
  ImapFolder folder;
  bool listed = false;
  std::string problem;
  if (MakeImapFolder(account.badmail, &folder, &problem) &&
      ListsFolder(session, folder, &listed) == Outcome::kOk) {
    *look = listed ? FolderLook::kThere : FolderLook::kMissing;
  }
}

}  // namespace

ImapProbe ProbeImap(const Settings& s, std::string* why, FolderLook* badmail, std::string* answer,
                    ImapClaimSupport* claims) {
  why->clear();
  std::string ignored;
  if (!answer) answer = &ignored;
  answer->clear();
  ImapEndpoint endpoint;
  if (!ParseImapUrl(s.inbox, &endpoint, why)) {
    Complain("Inbox " + s.inbox + " " + *why);
    return ImapProbe::kBadUrl;
  }
  const ImapAccount account = AccountOf(s);
  const std::unique_ptr<CredentialSource> credentials = CredentialsOf(s, nullptr);
  ImapSession session(account.url, endpoint, account.ca_file, account.timeout_seconds);
  const Result opened = session.Open(credentials.get(), session.CommandDeadline());
  if (!opened.ok()) return NotOpened(session, opened, why, answer);
  if (claims) {
    *claims =
        session.can_move() && session.uidplus() ? ImapClaimSupport::kYes : ImapClaimSupport::kNo;
  }
  std::string validity, status;
  if (session.Select(&validity, &status) != Outcome::kOk) {
    return NoFolder(&session, s, endpoint, status, why, answer);
  }
  if (badmail) LookForBadmail(&session, account, badmail);
  return ImapProbe::kOk;
}

}  // namespace mailbox

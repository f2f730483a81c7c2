// Layout: the URL and the folder names; a session (login, commands and
// their replies, over imap_connection.h and imap_reply.h); the process's
// sessions; the store.
#include "components/mailbox/stores/imap_store.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "components/mailbox/complain.h"
#include "components/mailbox/net/imap_connection.h"
#include "components/mailbox/net/imap_folder_name.h"
#include "components/mailbox/net/imap_reply.h"
#include "components/mailbox/settings.h"
#include "connector/contract.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/stop.h"

namespace mailbox {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) !=
        std::toupper(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// ---- The URL and the folder names --------------------------------------------

// A folder as the settings name it (UTF-8) and as the wire names it.
struct Folder {
  std::string name;  // UTF-8, for messages
  std::string wire;  // modified UTF-7, quoted as IMAP sends it
};

struct Endpoint {
  std::string server;  // imaps://host:port/ as libcurl is given it
  Folder folder;
};

// A folder name as an IMAP quoted string.
std::string Quoted(const std::string& name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// `name` (UTF-8) made a Folder; false with *why when it cannot be one.
bool MakeFolder(const std::string& name, Folder* out, std::string* why) {
  std::string mutf7;
  if (!UsableFolderName(name, why) || !EncodeFolderName(name, &mutf7)) return false;
  out->name = name;
  out->wire = Quoted(mutf7);
  return true;
}

// imaps://host[:port]/FOLDER or imap://...; false with *why for anything
// else, a user or password inside it, or a folder name that cannot be used.
// The folder is percent-decoded UTF-8; INBOX when none is named.
bool ParseUrl(const std::string& url, Endpoint* out, std::string* why) {
  const char* kForm =
      "must be imaps://host[:port]/FOLDER or imap://host[:port]/FOLDER, without a user or "
      "password in it";
  const bool tls = StartsWith(url, "imaps://");
  if (!tls && !StartsWith(url, "imap://")) {
    *why = kForm;
    return false;
  }
  const size_t start = url.find("//") + 2;
  const size_t slash = url.find('/', start);
  const std::string authority =
      url.substr(start, slash == std::string::npos ? slash : slash - start);
  std::string raw = slash == std::string::npos ? "" : url.substr(slash + 1);
  if (authority.empty() || authority.find_first_of("@?#") != std::string::npos ||
      raw.find_first_of("?#;") != std::string::npos) {
    *why = kForm;
    return false;
  }
  out->server = url.substr(0, start) + authority + "/";
  std::string folder;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      folder += static_cast<char>(std::strtol(raw.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      folder += raw[i];
    }
  }
  if (folder.empty()) folder = "INBOX";
  std::string problem;
  if (!MakeFolder(folder, &out->folder, &problem)) {
    *why = "names a folder that " + problem;
    return false;
  }
  return true;
}

// What the server lists of its folders, decoded, for a message about a
// folder it lacks: "INBOX, Fax & Fehler, Fehlgeschlagen/Überprüfung (the
// server separates levels with /)"; empty when it lists nothing usable.
std::string FolderListText(const std::vector<std::string>& lines) {
  constexpr size_t kShown = 12;
  std::vector<std::string> names;
  std::string separator;
  for (const std::string& line : lines) {
    std::string sep, wire, name;
    if (!ParseListLine(line, &sep, &wire)) continue;
    if (!sep.empty()) separator = sep;
    // A name that is no modified UTF-7 is shown as the server wrote it.
    names.push_back(DecodeFolderName(wire, &name) ? name : wire);
  }
  if (names.empty()) return std::string();
  std::sort(names.begin(), names.end());
  std::string text;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) text += (i ? ", " : "") + names[i];
  if (names.size() > kShown) text += ", ... (" + std::to_string(names.size()) + " in all)";
  if (!separator.empty()) text += " (the server separates levels with " + separator + ")";
  return text;
}

// ---- A session -----------------------------------------------------------------

class Session {
 public:
  Session(const ImapAccount& account, const Endpoint& endpoint)
      : account_(account), endpoint_(endpoint), timeout_(account.timeout_seconds * 1000LL) {}
  ~Session() { Close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool open() const { return reader_ != nullptr && !reader_->lost(); }
  // Why the last Open failed, for the set-up check.
  ImapProbe failure() const { return failure_; }
  const std::string& failure_text() const { return failure_text_; }
  bool can_move() const { return move_; }
  bool uidplus() const { return uidplus_; }
  // Why the connection counts as lost, and the deadline of the command
  // that found it so: a reopen must fit in what is left of it.
  Loss loss() const { return reader_ ? reader_->loss() : Loss::kClosed; }
  std::string LossText() const { return reader_ ? reader_->LossText() : "no connection"; }
  Deadline last_deadline() const { return last_deadline_; }

  // A command's deadline, starting now.
  Deadline CommandDeadline() const { return SteadyClock::now() + timeout_; }

  // Connects, starts TLS, logs in and asks for the capabilities, all before
  // `deadline`. kOk, kConnectionFailed (unreachable, no TLS, a certificate
  // that does not verify, a refused login, the deadline, a stop request) or
  // what the credential source said.
  int32_t Open(CredentialSource* credentials, Deadline deadline) {
    Close();
    std::unique_ptr<ImapConnection> connection;
    for (int attempt = 0;; ++attempt) {
      Login login;
      const Result got = credentials->Get(&login);
      if (!got.ok()) {
        Complain(got.Text());
        failure_ = ImapProbe::kNoLogin;
        return got.code;
      }
      std::string why;
      const LoginOutcome outcome =
          ConnectImap(endpoint_.server, account_.ca_file, login, deadline, &connection, &why);
      if (outcome == LoginOutcome::kOk) break;
      // A token the server refused is asked for once more: it may have been
      // revoked, or have run out while it was cached.
      if (outcome == LoginOutcome::kDenied && login.kind == LoginKind::kBearer && attempt == 0) {
        credentials->Refused();
        continue;
      }
      if (outcome == LoginOutcome::kStopped) {
        failure_ = ImapProbe::kUnreachable;
        failure_text_ = "stopped on request";
      } else if (outcome == LoginOutcome::kDenied) {
        credentials->Refused();
        failure_ = ImapProbe::kLoginDenied;
        failure_text_ = "the server refused the login of " + login.user;
        Complain("IMAP " + account_.url + ": " + failure_text_);
      } else {
        failure_ = ImapProbe::kUnreachable;
        failure_text_ = why;
        Complain("IMAP " + account_.url + ": cannot connect: " + why);
      }
      return connector::kConnectionFailed;
    }
    connection_ = std::move(connection);
    ReplyLimits limits;
    limits.body_window = timeout_;
    reader_ = std::make_unique<ImapReplyReader>(connection_.get(), limits);
    std::vector<std::string> lines;
    last_deadline_ = deadline;
    if (reader_->Run("CAPABILITY", deadline, &lines) != Outcome::kOk) {
      failure_ = ImapProbe::kUnreachable;
      failure_text_ = "no answer to CAPABILITY";
      if (reader_->loss() != Loss::kStopped) {
        Complain("IMAP " + account_.url + ": no answer to CAPABILITY" +
                 (reader_->lost() ? ": " + reader_->LossText() : std::string()));
      }
      Close();
      return connector::kConnectionFailed;
    }
    for (const std::string& line : lines) {
      if (!StartsWithNoCase(line, "* CAPABILITY ")) continue;
      std::string caps = " " + line.substr(13) + " ";
      for (char& c : caps) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      move_ = caps.find(" MOVE ") != std::string::npos;
      uidplus_ = caps.find(" UIDPLUS ") != std::string::npos;
    }
    return connector::kOk;
  }

  // Ends the session: with LOGOUT while the connection is good (its answer
  // waited for briefly, and not at all once a stop was requested), else by
  // closing it.
  void Close() {
    if (open() && !reader_->bye()) {
      const Deadline goodbye = SteadyClock::now() + std::min(timeout_, kGoodbye);
      std::vector<std::string> ignored;
      reader_->Run("LOGOUT", goodbye, &ignored);
    }
    reader_.reset();
    connection_.reset();
    selected_ = false;
    validity_.clear();
    listed.clear();
  }

  // SELECTs the folder unless it is selected; *validity is its UIDVALIDITY,
  // *status the server's text when it refused.
  Outcome Select(std::string* validity, std::string* status) {
    if (selected_) {
      *validity = validity_;
      return Outcome::kOk;
    }
    std::vector<std::string> lines;
    const Outcome o = Run("SELECT " + endpoint_.folder.wire, &lines, status);
    if (o != Outcome::kOk) return o;
    for (const std::string& line : lines) {
      const size_t at = line.find("[UIDVALIDITY ");
      if (at != std::string::npos) {
        validity_ = line.substr(at + 13, line.find(']', at) - at - 13);
      }
    }
    selected_ = !validity_.empty();
    *validity = validity_;
    return selected_ ? Outcome::kOk : Outcome::kBad;
  }

  // One command under its own deadline; see ImapReplyReader::Run.
  Outcome Run(const std::string& command, std::vector<std::string>* lines,
              std::string* status = nullptr, const BodySink* body = nullptr) {
    const Deadline deadline = CommandDeadline();
    const std::string tag = Issue(command, deadline);
    return Reply(tag, deadline, lines, status, body);
  }

  // Commands that go out together share one deadline.
  std::string Issue(const std::string& command, Deadline deadline) {
    last_deadline_ = deadline;
    if (!reader_) return std::string();
    return reader_->Issue(command, deadline);
  }
  Outcome Reply(const std::string& tag, Deadline deadline, std::vector<std::string>* lines,
                std::string* status = nullptr, const BodySink* body = nullptr) {
    last_deadline_ = deadline;
    if (!reader_) {
      lines->clear();
      return Outcome::kLost;
    }
    return reader_->Reply(tag, deadline, lines, status, body);
  }

  // The folders the server lists, decoded, for a message; empty when it
  // lists none or the listing fails.
  std::string Folders() {
    std::vector<std::string> lines;
    if (Run("LIST \"\" \"*\"", &lines) != Outcome::kOk) return std::string();
    return FolderListText(lines);
  }

  // The folder's last listing, oldest first, less what was settled or found
  // gone since (see ImapStore::List).
  std::vector<uint64_t> listed;
  int64_t listed_at = 0;

  void Forget(const std::string& uid) {
    const uint64_t u = std::strtoull(uid.c_str(), nullptr, 10);
    listed.erase(std::remove(listed.begin(), listed.end(), u), listed.end());
  }

 private:
  // A goodbye is not waited for longer than this: the server may be gone.
  static constexpr std::chrono::milliseconds kGoodbye{2000};

  ImapAccount account_;
  Endpoint endpoint_;
  std::chrono::milliseconds timeout_;
  ImapProbe failure_ = ImapProbe::kOk;
  std::string failure_text_;
  std::unique_ptr<ImapConnection> connection_;
  std::unique_ptr<ImapReplyReader> reader_;  // over connection_, so it goes first
  Deadline last_deadline_{};
  bool move_ = false, uidplus_ = false;
  bool selected_ = false;
  std::string validity_;
};

// ---- The process's sessions ------------------------------------------------

// One session per server, folder and user, kept for the life of the process
// so a poll loop logs in once. Graph or a watch loop may call from another
// thread than the service's, so each use holds the lock.
struct Slot {
  std::unique_ptr<Session> session;
  // The server was found gone (a lost connection whose reopen failed, a
  // command past its deadline) before this moment: a fetch, delete or move
  // answers kConnectionFailed at once instead of waiting for it again. The
  // next listing or check tries again, as does any call after it.
  Deadline down_until{};
};
struct Sessions {
  std::mutex lock;
  std::map<std::string, Slot> by_key;
};
Sessions& AllSessions() {
  // Never destroyed: a session is ended at exit by EndSessionsAtExit, before
  // the libraries it needs are taken down, and not by a static destructor.
  static Sessions* sessions = new Sessions();
  return *sessions;
}

// Ends every session with LOGOUT when the process ends normally. Registered
// after libcurl (and OpenSSL under it) set up their own exit handlers, so
// it runs before them.
void EndSessionsAtExit() {
  Sessions& all = AllSessions();
  std::unique_lock<std::mutex> hold(all.lock, std::try_to_lock);
  if (hold.owns_lock()) all.by_key.clear();
}
void EndSessionsWhenTheProcessEnds() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(EndSessionsAtExit); });
}

// ---- The store ---------------------------------------------------------------

bool ParseId(const std::string& id, std::string* validity, std::string* uid) {
  const size_t dash = id.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == id.size()) return false;
  *validity = id.substr(0, dash);
  *uid = id.substr(dash + 1);
  return validity->find_first_not_of("0123456789") == std::string::npos &&
         uid->find_first_not_of("0123456789") == std::string::npos && uid->size() < 11;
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

// True when a FETCH line of the reply is about `uid`.
bool FetchNames(const std::vector<std::string>& lines, const std::string& uid,
                std::string* line_out = nullptr) {
  for (const std::string& line : lines) {
    if (line.find(" FETCH (") == std::string::npos) continue;
    std::string upper = line;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const size_t at = upper.find("UID " + uid);
    if (at == std::string::npos) continue;
    const size_t after = at + 4 + uid.size();
    if (after < upper.size() && std::isdigit(static_cast<unsigned char>(upper[after]))) continue;
    if (line_out) *line_out = upper;
    return true;
  }
  return false;
}

std::string TempName(const std::string& dir) {
  unsigned char b[12];
  RAND_bytes(b, sizeof b);
  static const char kHex[] = "0123456789abcdef";
  std::string name = dir + "/mailgate-imap-";
  for (unsigned char c : b) {
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  return name + ".eml";
}

class ImapStore : public MailStore {
 public:
  ImapStore(const ImapAccount& account, std::shared_ptr<CredentialSource> credentials)
      : account_(account), credentials_(std::move(credentials)) {
    usable_ = ParseUrl(account_.url, &endpoint_, &url_problem_);
    std::string problem;
    if (!MakeFolder(account_.badmail, &badmail_, &problem)) {
      badmail_problem_ =
          "Badmail \"" + account_.badmail + "\" is not a usable IMAP folder name: it " + problem;
    }
    if (account_.temp_dir.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      account_.temp_dir = tmp && *tmp ? tmp : "/tmp";
    }
  }

  int32_t Check() override {
    return WithSession(connector::kInboxUnreadable, true, [&](Session* s, bool) {
      std::string validity;
      const int32_t selected = SelectInbox(s, &validity);
      if (selected != connector::kOk) return selected;
      return MakeBadmail(s);
    });
  }

  int32_t List(std::vector<ListedMail>* mail) override {
    mail->clear();
    return WithSession(connector::kInboxUnreadable, true, [&](Session* s, bool) {
      mail->clear();
      std::string validity;
      const int32_t selected = SelectInbox(s, &validity);
      if (selected != connector::kOk) return selected;
      // The mail of the last listing that is still waiting, without a
      // search of the whole folder (a round trip, and a cost that grows
      // with the folder) for every mail of a full inbox. Mail that arrived
      // meanwhile is newer than all of it, so the order is the one a search
      // would give; a listing is used only for a few seconds, so a mail
      // left waiting (one that cannot be deleted) holds back no new mail
      // for longer.
      const int64_t age = platform::Now() - s->listed_at;
      if (!s->listed.empty() && age >= 0 && age < kListingReuseSeconds) {
        for (uint64_t uid : s->listed) mail->push_back({validity + "-" + std::to_string(uid), 0});
        return static_cast<int32_t>(connector::kOk);
      }
      std::vector<std::string> lines;
      std::string status;
      const Outcome o = s->Run("UID SEARCH UNDELETED", &lines, &status);
      if (o == Outcome::kLost) return kLost;
      if (o != Outcome::kOk) {
        Complain("IMAP " + account_.url + ": the folder cannot be searched: " + status);
        return static_cast<int32_t>(connector::kSearchFailed);
      }
      std::vector<uint64_t> uids = SearchHits(lines);
      std::sort(uids.begin(), uids.end());
      s->listed = uids;
      s->listed_at = platform::Now();
      for (uint64_t uid : uids) mail->push_back({validity + "-" + std::to_string(uid), 0});
      return static_cast<int32_t>(connector::kOk);
    });
  }

  int32_t Fetch(const std::string& id, FetchedMail* mail) override {
    *mail = FetchedMail();
    std::string want_validity, uid;
    if (!ParseId(id, &want_validity, &uid)) return connector::kBadMessageId;
    return WithSession(connector::kInboxUnreadable, false, [&](Session* s, bool) -> int32_t {
      const int32_t got = FetchInto(s, id, want_validity, uid, mail);
      // Gone, or moved to badmail as too big: not to be offered again.
      if (got == connector::kBadMessageId) s->Forget(uid);
      return got;
    });
  }

 private:
  int32_t FetchInto(Session* s, const std::string& id, const std::string& want_validity,
                    const std::string& uid, FetchedMail* mail) {
    const int32_t same = SameFolder(s, want_validity);
    if (same != connector::kOk) return same;
    // A mail of ordinary size is held in memory: making and removing a
    // file for each costs more than converting it. A larger one goes to a
    // temporary file, so that memory stays bounded.
    std::string held;
    FetchedMail owner;
    platform::File file;
    bool written = true, seen_body = false, too_big = false;
    const auto begin = [&](size_t n) {
      seen_body = true;
      too_big = n > account_.max_mail_size;
      if (too_big) return;
      if (n <= account_.held_size) {
        held.reserve(n);
        return;
      }
      const std::string path = TempName(account_.temp_dir);
      file = platform::File::Open(path, platform::File::Mode::kWriteNewPrivate,
                                  platform::File::Share::kExclusive);
      if (file.IsOpen()) owner = FetchedMail::Temporary(path);
      written = file.IsOpen();
    };
    // Size and body in one round trip. The body asked for stops one byte
    // past the bound, so a mail over it costs no more than the bound to
    // find out, and is kept nowhere.
    const BodySink body = {begin, [&](std::string_view piece) {
                             if (too_big || !written) return;
                             if (file.IsOpen()) {
                               written = file.Write(piece);
                             } else {
                               held.append(piece);
                             }
                           }};
    std::vector<std::string> lines;
    std::string status;
    const Outcome o = s->Run("UID FETCH " + uid + " (RFC822.SIZE BODY.PEEK[]<0." +
                                 std::to_string(account_.max_mail_size + 1) + ">)",
                             &lines, &status, &body);
    if (o == Outcome::kLost) return kLost;
    if (o != Outcome::kOk) {
      // Expunged by another client while this session still knew it.
      if (status.find("[EXPUNGEISSUED]") != std::string::npos) return connector::kBadMessageId;
      Complain("IMAP " + account_.url + ": mail " + id + " cannot be fetched: " + status);
      return connector::kInboxUnreadable;
    }
    std::string line;
    // No FETCH of that UID in a good reply: the mail is gone.
    if (!FetchNames(lines, uid, &line)) return connector::kBadMessageId;
    if (!seen_body) {
      Complain("IMAP " + account_.url + ": the server sent no body for mail " + id);
      return connector::kInboxUnreadable;
    }
    const size_t at = line.find("RFC822.SIZE ");
    const uint64_t size =
        at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + 12, nullptr, 10);
    if (too_big || size > account_.max_mail_size) {
      file.Close();
      return TooBig(s, id, uid, size);
    }
    if (!written || (file.IsOpen() && !file.Close())) {
      ComplainOfCall("cannot write a fetched mail into " + account_.temp_dir);
      return connector::kInboxUnreadable;
    }
    if (owner.path().empty()) owner = FetchedMail::Held(std::move(held));
    *mail = std::move(owner);
    return connector::kOk;
  }

 public:
  int32_t Delete(const std::string& id) override {
    std::string want_validity, uid;
    if (!ParseId(id, &want_validity, &uid)) return connector::kBadMessageId;
    return WithSession(connector::kBadMessageId, false, [&](Session* s, bool retried) -> int32_t {
      const int32_t same = SameFolder(s, want_validity);
      if (same != connector::kOk) return same;
      const int32_t removed = Remove(s, uid, connector::kDeleteFailed);
      if (removed != kLost && removed != connector::kDeleteFailed) s->Forget(uid);
      // The session broke after the command went out: the mail that is
      // gone now went by our hand, or another's; either way it is gone.
      return retried && removed == connector::kBadMessageId ? connector::kOk : removed;
    });
  }

  int32_t MoveToBadmail(const std::string& id) override {
    std::string want_validity, uid;
    if (!ParseId(id, &want_validity, &uid)) return connector::kBadMessageId;
    if (!badmail_problem_.empty()) {
      Complain(badmail_problem_);
      return connector::kBadmailFolderFailed;
    }
    // A mail found gone after the session broke is not said to be moved:
    // the move may never have reached the server, and another client may
    // have taken the mail meanwhile.
    return WithSession(connector::kBadMessageId, false, [&](Session* s, bool) -> int32_t {
      const int32_t same = SameFolder(s, want_validity);
      if (same != connector::kOk) return same;
      const int32_t moved = Move(s, uid);
      if (moved == connector::kOk || moved == connector::kBadMessageId) s->Forget(uid);
      return moved;
    });
  }

 private:
  // A result that means: the session broke (the session's loss() says why).
  static constexpr int32_t kLost = -1000;
  static constexpr int64_t kListingReuseSeconds = 10;

  // Runs `work` on the session of this server, folder and user, opened
  // when there is none. When the connection is lost (closed by the server)
  // it is opened again once, within what is left of the deadline of the
  // command that found it lost, and `work` runs again (told so). A command
  // past its deadline, a reply past its bounds or a stop request ends the
  // call at once. kConnectionFailed then, and for a fetch, delete or move
  // until the next listing or check (`may_reconnect`), as said at Slot.
  // An Inbox that is no usable URL gives `unusable_url_code`.
  template <class Work>
  int32_t WithSession(int32_t unusable_url_code, bool may_reconnect, Work work) {
    if (!usable_) {
      Complain("Inbox " + account_.url + " " + url_problem_);
      return unusable_url_code;
    }
    if (platform::StopRequested()) return connector::kConnectionFailed;
    Sessions& all = AllSessions();
    std::lock_guard<std::mutex> hold(all.lock);
    const std::string key = account_.url + '\n' + account_.user + '\n' + account_.ca_file;
    Slot& slot = all.by_key[key];
    if (!may_reconnect && !slot.session && SteadyClock::now() < slot.down_until) {
      return connector::kConnectionFailed;
    }
    slot.down_until = Deadline{};
    Deadline open_by = SteadyClock::now() + std::chrono::seconds(account_.timeout_seconds);
    std::string lost;  // why the connection was lost, told only when the call fails for it
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!slot.session || !slot.session->open()) {
        slot.session = std::make_unique<Session>(account_, endpoint_);
        const int32_t opened = slot.session->Open(credentials_.get(), open_by);
        if (opened != connector::kOk) {
          slot.session.reset();
          if (!lost.empty())
            Complain("IMAP " + account_.url + ": " + lost + ", and it cannot be opened again");
          if (opened == connector::kConnectionFailed) slot.down_until = Down();
          return opened;
        }
        EndSessionsWhenTheProcessEnds();
      }
      const int32_t result = work(slot.session.get(), attempt > 0);
      if (result != kLost) return result;
      const Loss why = slot.session->loss();
      const Deadline lost_by = slot.session->last_deadline();
      lost = slot.session->LossText();
      slot.session.reset();
      // A server that closed an idle session, as servers do after a while,
      // is met again without a word.
      if (why == Loss::kClosed && attempt == 0 && SteadyClock::now() < lost_by) {
        open_by = lost_by;
        continue;
      }
      if (why != Loss::kStopped) Complain("IMAP " + account_.url + ": " + lost);
      break;
    }
    slot.down_until = Down();
    return connector::kConnectionFailed;
  }

  // How long a server found gone is taken to stay so.
  Deadline Down() const {
    return SteadyClock::now() + std::chrono::seconds(account_.timeout_seconds);
  }

  int32_t SelectInbox(Session* s, std::string* validity) {
    std::string status;
    const Outcome o = s->Select(validity, &status);
    if (o == Outcome::kLost) return kLost;
    if (o != Outcome::kOk) {
      const std::string folders = s->Folders();
      Complain("IMAP " + account_.url + ": the folder " + endpoint_.folder.name +
               " cannot be opened: " + status +
               (folders.empty() ? std::string() : "; the server has " + folders));
      return connector::kInboxUnreadable;
    }
    return connector::kOk;
  }

  // kOk when the folder is still the one the identifier was given in.
  int32_t SameFolder(Session* s, const std::string& want_validity) {
    std::string validity;
    const int32_t selected = SelectInbox(s, &validity);
    if (selected != connector::kOk) return selected;
    return validity == want_validity ? connector::kOk : connector::kBadMessageId;
  }

  int32_t MakeBadmail(Session* s) {
    if (!badmail_problem_.empty()) {
      Complain(badmail_problem_);
      return connector::kBadmailFolderFailed;
    }
    std::vector<std::string> lines;
    std::string text;
    // The listing names the folder exactly: a name holding '*' or '%'
    // would match others as a pattern.
    Outcome o = s->Run("LIST \"\" " + badmail_.wire, &lines);
    if (o == Outcome::kLost) return kLost;
    if (o == Outcome::kOk) {
      for (const std::string& line : lines) {
        std::string separator, wire;
        if (ParseListLine(line, &separator, &wire) && Quoted(wire) == badmail_.wire) {
          return connector::kOk;
        }
      }
    }
    o = s->Run("CREATE " + badmail_.wire, &lines, &text);
    if (o == Outcome::kLost) return kLost;
    if (o == Outcome::kOk || text.find("[ALREADYEXISTS]") != std::string::npos) {
      return connector::kOk;
    }
    Complain("IMAP " + account_.url + ": the Badmail folder " + badmail_.name +
             " cannot be made: " + text);
    return connector::kBadmailFolderFailed;
  }

  // Marks the mail deleted and expunges that one mail.
  // The three commands go out in one round trip. The search tells whether
  // the mail was there (the reply to a store of a mail expunged right after
  // may leave it out); expunging a UID the store did not mark removes
  // nothing.
  int32_t Remove(Session* s, const std::string& uid, int32_t failed) {
    std::vector<std::string> found, lines, expunged;
    std::string mark_text, expunge_text;
    const Deadline deadline = s->CommandDeadline();
    const std::string search = s->Issue("UID SEARCH UID " + uid, deadline);
    const std::string marked =
        s->Issue("UID STORE " + uid + " +FLAGS.SILENT (\\Deleted)", deadline);
    const std::string expunge =
        s->uidplus() ? s->Issue("UID EXPUNGE " + uid, deadline) : std::string();
    const Outcome f = s->Reply(search, deadline, &found);
    if (f == Outcome::kLost) return kLost;
    const Outcome o = s->Reply(marked, deadline, &lines, &mark_text);
    if (o == Outcome::kLost) return kLost;
    const Outcome e =
        s->uidplus() ? s->Reply(expunge, deadline, &expunged, &expunge_text) : Outcome::kOk;
    if (e == Outcome::kLost) return kLost;
    const std::vector<uint64_t> hits = SearchHits(found);
    if (f == Outcome::kOk && (hits.empty() || std::to_string(hits[0]) != uid)) {
      return connector::kBadMessageId;
    }
    if (o != Outcome::kOk) {
      Complain("IMAP " + account_.url + ": cannot mark mail " + uid + " deleted: " + mark_text);
      return failed;
    }
    if (!s->uidplus()) {
      // A bare EXPUNGE would also remove what other clients marked; the
      // mail stays marked, and is not listed again.
      Complain("IMAP " + account_.url + ": the server offers no UIDPLUS, so mail " + uid +
               " is marked deleted but left for the server to expunge");
      return connector::kOk;
    }
    if (e != Outcome::kOk) {
      Complain("IMAP " + account_.url + ": cannot expunge mail " + uid + ": " + expunge_text);
      return failed;
    }
    return connector::kOk;
  }

  // kOk only when the mail is in the badmail folder and out of the inbox.
  int32_t Move(Session* s, const std::string& uid) {
    std::vector<std::string> lines;
    std::string text;
    Outcome o = s->Run("UID SEARCH UID " + uid, &lines, &text);
    if (o == Outcome::kLost) return kLost;
    if (o != Outcome::kOk) {
      Complain("IMAP " + account_.url + ": cannot move mail " + uid + " into " + badmail_.name +
               ": the search for it failed: " + text);
      return connector::kMoveFailed;
    }
    const std::vector<uint64_t> hits = SearchHits(lines);
    if (hits.empty() || std::to_string(hits[0]) != uid) return connector::kBadMessageId;
    const std::string command =
        (s->can_move() ? "UID MOVE " : "UID COPY ") + uid + " " + badmail_.wire;
    for (int attempt = 0; attempt < 2; ++attempt) {
      o = s->Run(command, &lines, &text);
      if (o == Outcome::kLost) return kLost;
      if (o == Outcome::kOk) break;
      if (attempt == 0 && text.find("[TRYCREATE]") != std::string::npos) {
        const int32_t made = MakeBadmail(s);
        if (made != connector::kOk) return made;
        continue;
      }
      Complain("IMAP " + account_.url + ": cannot move mail " + uid + " into " + badmail_.name +
               ": " + text);
      return connector::kMoveFailed;
    }
    if (s->can_move()) return connector::kOk;
    // Copied: the mail is in badmail; gone from the inbox by our removal
    // or another's.
    const int32_t removed = Remove(s, uid, connector::kMoveFailed);
    return removed == connector::kBadMessageId ? connector::kOk : removed;
  }

  int32_t TooBig(Session* s, const std::string& id, const std::string& uid, uint64_t size) {
    Complain("IMAP " + account_.url + ": mail " + id + " has " + std::to_string(size) +
             " bytes, more than the bound of " + std::to_string(account_.max_mail_size) +
             "; moved to " + badmail_.name + " unread");
    if (!badmail_problem_.empty()) {
      Complain(badmail_problem_);
      return connector::kBadmailFolderFailed;
    }
    const int32_t moved = Move(s, uid);
    if (moved == kLost) return kLost;
    // Gone from the inbox as far as the caller is concerned, or failing.
    return moved == connector::kOk ? connector::kBadMessageId : moved;
  }

  ImapAccount account_;
  std::shared_ptr<CredentialSource> credentials_;
  Endpoint endpoint_;
  bool usable_ = false;
  std::string url_problem_;
  Folder badmail_;
  std::string badmail_problem_;  // empty while Badmail names a usable folder
};

}  // namespace

bool IsImapUrl(const std::string& url) {
  return StartsWith(url, "imap://") || StartsWith(url, "imaps://");
}

std::unique_ptr<MailStore> MakeImapStore(const ImapAccount& account,
                                         std::shared_ptr<CredentialSource> credentials) {
  return std::make_unique<ImapStore>(account, std::move(credentials));
}

namespace {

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
  return account;
}

std::unique_ptr<CredentialSource> CredentialsOf(const Settings& s) {
  if (s.imap_user.empty()) {
    return MakeMissingSource("ImapUser is not set: name the mailbox to log in as");
  }
  std::unique_ptr<CredentialSource> credentials = ChooseCredentialSource(
      s.imap_user, s.imap_password_file, s.imap_token_file, s.oauth2, kOutlookScope);
  if (credentials) return credentials;
  return MakeMissingSource(
      "ImapUser needs ImapPasswordFile, ImapTokenFile or the OAuth2 client (OAuth2ClientId)");
}

}  // namespace

std::unique_ptr<MailStore> MakeImapStore(const Settings& s) {
  return MakeImapStore(AccountOf(s), CredentialsOf(s));
}

ImapProbe ProbeImap(const Settings& s, std::string* why) {
  why->clear();
  Endpoint endpoint;
  if (!ParseUrl(s.inbox, &endpoint, why)) {
    Complain("Inbox " + s.inbox + " " + *why);
    return ImapProbe::kBadUrl;
  }
  const ImapAccount account = AccountOf(s);
  const std::unique_ptr<CredentialSource> credentials = CredentialsOf(s);
  Session session(account, endpoint);
  if (session.Open(credentials.get(), session.CommandDeadline()) != connector::kOk) {
    *why = session.failure_text();
    return session.failure();
  }
  std::string validity, status;
  if (session.Select(&validity, &status) != Outcome::kOk) {
    *why = "the folder " + endpoint.folder.name + " cannot be opened";
    const std::string folders = session.open() ? session.Folders() : std::string();
    Complain("IMAP " + s.inbox + ": " + *why + ": " + status +
             (folders.empty() ? std::string() : "; the server has " + folders));
    return ImapProbe::kNoFolder;
  }
  return ImapProbe::kOk;
}

void CloseImapSessions() {
  Sessions& all = AllSessions();
  std::lock_guard<std::mutex> hold(all.lock);
  all.by_key.clear();
}

}  // namespace mailbox

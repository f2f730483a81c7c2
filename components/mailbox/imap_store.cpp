// Layout: the URL; the wire (bytes in and out over libcurl's connection);
// a session (login, commands and their replies); the process's sessions;
// the store.
#include "components/mailbox/imap_store.h"

#include <curl/curl.h>
#include <openssl/rand.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <mutex>

#include "components/mailbox/complain.h"
#include "components/mailbox/curl_tls.h"
#include "components/mailbox/settings.h"
#include "connector/contract.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/socket_wait.h"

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

// ---- The URL ---------------------------------------------------------------

struct Endpoint {
  std::string server;  // imaps://host:port/ as libcurl is given it
  std::string folder;  // decoded
};

// imaps://host[:port]/FOLDER or imap://...; false for anything else, a user
// or password inside it, or a folder that is not printable ASCII.
bool ParseUrl(const std::string& url, Endpoint* out) {
  const bool tls = StartsWith(url, "imaps://");
  if (!tls && !StartsWith(url, "imap://")) return false;
  const size_t start = url.find("//") + 2;
  const size_t slash = url.find('/', start);
  const std::string authority =
      url.substr(start, slash == std::string::npos ? slash : slash - start);
  if (authority.empty() || authority.find_first_of("@?#") != std::string::npos) return false;
  out->server = url.substr(0, start) + authority + "/";
  std::string raw = slash == std::string::npos ? "" : url.substr(slash + 1);
  if (raw.find_first_of("?#;") != std::string::npos) return false;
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
  for (char c : folder) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  out->folder = folder;
  return true;
}

// A folder name as an IMAP quoted string.
std::string Quoted(const std::string& name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// ---- The wire --------------------------------------------------------------

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The longest reply line kept: a SEARCH of a very full folder stays below.
constexpr size_t kMaxLine = 16u << 20;
// A literal that is not a mail's body is kept in its line up to this size.
constexpr size_t kMaxSmallLiteral = 1u << 20;

// What one command came to.
enum class Outcome { kOk, kNo, kBad, kLost };

// Where the literal of a mail's body goes: told its size, then given it
// piece by piece.
struct BodySink {
  std::function<void(size_t size)> begin;
  std::function<bool(std::string_view piece)> take;
};

class Session {
 public:
  Session(std::string key, const Endpoint& endpoint, int timeout_seconds)
      : key_(std::move(key)), endpoint_(endpoint), timeout_ms_(timeout_seconds * 1000) {}
  ~Session() { Close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& key() const { return key_; }
  bool open() const { return curl_ != nullptr; }
  // Why the last Open failed, for the set-up check.
  ImapProbe failure() const { return failure_; }
  const std::string& failure_text() const { return failure_text_; }
  bool can_move() const { return move_; }
  bool uidplus() const { return uidplus_; }

  // Connects, starts TLS and logs in. kOk, kConnectionFailed (unreachable,
  // no TLS, a certificate that does not verify, a refused login) or what
  // the credential source said.
  int32_t Open(const ImapAccount& account, CredentialSource* credentials) {
    Close();
    for (int attempt = 0;; ++attempt) {
      Login login;
      const int32_t got = credentials->Get(&login);
      if (got != connector::kOk) {
        failure_ = ImapProbe::kNoLogin;
        return got;
      }
      CURLcode code = Connect(account, login);
      if (code == CURLE_OK) break;
      Close();
      // A token the server refused is asked for once more: it may have been
      // revoked, or have run out while it was cached.
      if (code == CURLE_LOGIN_DENIED && login.kind == LoginKind::kBearer && attempt == 0) {
        credentials->Refused();
        continue;
      }
      std::string why = curl_easy_strerror(code);
      if (error_[0]) why += std::string(" (") + error_ + ")";
      if (code == CURLE_LOGIN_DENIED) {
        credentials->Refused();
        failure_ = ImapProbe::kLoginDenied;
        failure_text_ = "the server refused the login of " + login.user;
        Complain("IMAP " + endpoint_.server + ": " + failure_text_);
      } else {
        failure_ = ImapProbe::kUnreachable;
        failure_text_ = why;
        Complain("IMAP " + endpoint_.server + ": cannot connect: " + why);
      }
      return connector::kConnectionFailed;
    }
    std::vector<std::string> lines;
    if (Run("CAPABILITY", &lines) != Outcome::kOk) {
      failure_ = ImapProbe::kUnreachable;
      failure_text_ = "no answer to CAPABILITY";
      Complain("IMAP " + endpoint_.server + ": no answer to CAPABILITY");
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

  void Close() {
    if (curl_ && !lost_) {
      // A polite goodbye, not waited for long: the server may be gone.
      const int saved = timeout_ms_;
      timeout_ms_ = 2000;
      std::vector<std::string> ignored;
      Run("LOGOUT", &ignored);
      timeout_ms_ = saved;
    }
    curl_.reset();
    socket_ = -1;
    lost_ = false;
    in_.clear();
    in_start_ = 0;
    selected_ = false;
    validity_.clear();
    listed.clear();
    pending_.clear();
  }

  // SELECTs the folder unless it is selected; *validity is its UIDVALIDITY.
  Outcome Select(std::string* validity) {
    if (selected_) {
      *validity = validity_;
      return Outcome::kOk;
    }
    std::vector<std::string> lines;
    const Outcome o = Run("SELECT " + Quoted(endpoint_.folder), &lines);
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

  // Runs one command; the untagged lines of its reply (literals inside
  // them kept up to a bound) into *lines, the tagged line's text into
  // *status_text when given. `body` reads a literal that follows "BODY[]".
  Outcome Run(const std::string& command, std::vector<std::string>* lines,
              std::string* status_text = nullptr, const BodySink* body = nullptr) {
    return Reply(Issue(command), lines, status_text, body);
  }

  // Sends a command without waiting for its reply, so that the next may
  // follow in the same round trip; its tag, or "" when the connection is
  // gone.
  std::string Issue(const std::string& command) {
    if (!curl_ || lost_) return std::string();
    const std::string tag = "g" + std::to_string(++tags_);
    if (!Send(tag + " " + command + "\r\n")) {
      Lose();
      return std::string();
    }
    Pending& p = pending_.emplace_back();
    p.tag = tag;
    p.search = StartsWithNoCase(command, "UID SEARCH ");
    return tag;
  }

  // Reads the reply of the command Issue gave `tag`, as Run does.
  Outcome Reply(const std::string& tag, std::vector<std::string>* lines,
                std::string* status_text = nullptr, const BodySink* body = nullptr) {
    lines->clear();
    const auto p = Find(tag);
    if (!curl_ || p == pending_.end()) return Lose();
    while (!p->done) {
      if (!ReadOne(&*p, body)) return Lose();
    }
    *lines = std::move(p->lines);
    const std::string status = std::move(p->status);
    pending_.erase(p);
    if (status_text) *status_text = status;
    if (StartsWithNoCase(status, "OK")) return Outcome::kOk;
    if (StartsWithNoCase(status, "NO")) return Outcome::kNo;
    return Outcome::kBad;
  }

 private:
  // A command sent and not yet answered in full.
  struct Pending {
    std::string tag;
    bool search = false;  // a UID SEARCH: the "* SEARCH" lines are its own
    std::vector<std::string> lines;
    bool done = false;
    std::string status;
  };

  std::list<Pending>::iterator Find(const std::string& tag) {
    return std::find_if(pending_.begin(), pending_.end(),
                        [&](const Pending& p) { return p.tag == tag; });
  }

  // The command an untagged line answers. The server may run commands sent
  // together side by side and finish them out of order (Dovecot answers a
  // search while a fetch sent before it is still sending), so a search's
  // hits go to the search; anything else goes to the command waited for.
  Pending* OwnerOf(const std::string& line, Pending* waited) {
    if (StartsWithNoCase(line, "* SEARCH")) {
      for (Pending& p : pending_) {
        if (p.search) return &p;
      }
    }
    return waited;
  }

  // Reads one line of the server's (with its literals) and files it;
  // `body` reads the literal of the command waited for that follows "BODY[]".
  bool ReadOne(Pending* waited, const BodySink* body) {
    std::string line;
    if (!ReadLine(&line)) return false;
    // A line that ends in {N} continues after N bytes of literal.
    for (;;) {
      size_t size = 0;
      if (!LiteralAtEnd(line, &size)) break;
      bool read = false;
      if (body && line.find("BODY[]") != std::string::npos) {
        body->begin(size);
        read = ReadLiteral(size, body->take);
      } else {
        read = ReadLiteral(size, [&](std::string_view piece) {
          if (line.size() < kMaxSmallLiteral) line.append(piece);
          return true;
        });
      }
      if (!read) return false;
      std::string rest;
      if (!ReadLine(&rest)) return false;
      line += rest;
    }
    if (StartsWith(line, "* ")) {
      if (StartsWithNoCase(line, "* BYE")) lost_ = true;  // the tagged reply may still come
      OwnerOf(line, waited)->lines.push_back(line);
      return true;
    }
    // "+ " would ask for more of a command; no command here sends any.
    if (StartsWith(line, "+")) return false;
    const size_t space = line.find(' ');
    if (space == std::string::npos) return true;
    const auto done = Find(line.substr(0, space));
    if (done != pending_.end()) {
      done->done = true;
      done->status = line.substr(space + 1);
    }
    return true;
  }

  CURLcode Connect(const ImapAccount& account, const Login& login) {
    StartCurl();
    curl_.reset(curl_easy_init());
    if (!curl_) return CURLE_OUT_OF_MEMORY;
    CURL* c = curl_.get();
    SetUpTls(c, "imap,imaps", account.ca_file, error_);
    curl_easy_setopt(c, CURLOPT_URL, endpoint_.server.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms_));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms_));
    // Login only: the commands after it are sent on the connection as is.
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(c, CURLOPT_USERNAME, login.user.c_str());
    if (login.kind == LoginKind::kBearer) {
      curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, login.secret->c_str());
      // Without this libcurl would fall back to a password login with an
      // empty password where no bearer mechanism is offered.
      curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2;AUTH=OAUTHBEARER");
    } else if (login.kind == LoginKind::kPassword) {
      curl_easy_setopt(c, CURLOPT_PASSWORD, login.secret->c_str());
    }
    CURLcode code = curl_easy_perform(c);
    // The secret is no longer needed by libcurl; keep no copy in its handle.
    curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, nullptr);
    curl_easy_setopt(c, CURLOPT_PASSWORD, nullptr);
    if (code != CURLE_OK) return code;
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
        socket == CURL_SOCKET_BAD) {
      return CURLE_COULDNT_CONNECT;
    }
    socket_ = static_cast<int>(socket);
    lost_ = false;
    return CURLE_OK;
  }

  Outcome Lose() {
    lost_ = true;
    return Outcome::kLost;
  }

  bool Send(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      size_t n = 0;
      const CURLcode code = curl_easy_send(curl_.get(), text.data() + sent, text.size() - sent, &n);
      if (code == CURLE_AGAIN) {
        if (platform::WaitForSocket(socket_, true, timeout_ms_) != platform::SocketWait::kReady) {
          return false;
        }
        continue;
      }
      if (code != CURLE_OK) return false;
      sent += n;
    }
    return true;
  }

  // More bytes into the buffer; false when the connection ended or stalled.
  bool Fill() {
    if (in_start_ > 0 && in_start_ == in_.size()) {
      in_.clear();
      in_start_ = 0;
    } else if (in_start_ > (1u << 20)) {
      in_.erase(0, in_start_);
      in_start_ = 0;
    }
    char buffer[64 * 1024];
    for (;;) {
      size_t n = 0;
      const CURLcode code = curl_easy_recv(curl_.get(), buffer, sizeof buffer, &n);
      if (code == CURLE_AGAIN) {
        if (platform::WaitForSocket(socket_, false, timeout_ms_) != platform::SocketWait::kReady) {
          return false;
        }
        continue;
      }
      if (code != CURLE_OK || n == 0) return false;
      in_.append(buffer, n);
      return true;
    }
  }

  bool ReadLine(std::string* line) {
    size_t from = in_start_;
    for (;;) {
      const size_t end = in_.find("\r\n", from);
      if (end != std::string::npos) {
        line->assign(in_, in_start_, end - in_start_);
        in_start_ = end + 2;
        return true;
      }
      if (in_.size() - in_start_ > kMaxLine) return false;
      from = in_.size() > in_start_ ? in_.size() - 1 : in_start_;
      const size_t before = in_start_;
      if (!Fill()) return false;
      from = from - before + in_start_;
    }
  }

  bool ReadLiteral(size_t size, const std::function<bool(std::string_view)>& take) {
    while (size > 0) {
      if (in_start_ == in_.size() && !Fill()) return false;
      const size_t n = std::min(size, in_.size() - in_start_);
      if (!take(std::string_view(in_).substr(in_start_, n))) return false;
      in_start_ += n;
      size -= n;
    }
    return true;
  }

  static bool LiteralAtEnd(const std::string& line, size_t* size) {
    if (line.size() < 3 || line.back() != '}') return false;
    const size_t open = line.rfind('{');
    if (open == std::string::npos || open + 2 > line.size() - 1) return false;
    const std::string digits = line.substr(open + 1, line.size() - open - 2);
    if (digits.empty() || digits.size() > 15 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    *size = static_cast<size_t>(std::strtoull(digits.c_str(), nullptr, 10));
    return true;
  }

  std::string key_;
  Endpoint endpoint_;
  int timeout_ms_;
  ImapProbe failure_ = ImapProbe::kOk;
  std::string failure_text_;
  std::unique_ptr<CURL, CurlFree> curl_;
  char error_[CURL_ERROR_SIZE] = "";
  int socket_ = -1;
  bool lost_ = false;
  bool move_ = false, uidplus_ = false;
  bool selected_ = false;
  std::string validity_;
  std::list<Pending> pending_;  // a list: a Pending stays where it is while others come and go

 public:
  // The folder's last listing, oldest first, less what was settled or found
  // gone since (see ImapStore::List).
  std::vector<uint64_t> listed;
  int64_t listed_at = 0;

  void Forget(const std::string& uid) {
    const uint64_t u = std::strtoull(uid.c_str(), nullptr, 10);
    listed.erase(std::remove(listed.begin(), listed.end(), u), listed.end());
  }
  std::string in_;
  size_t in_start_ = 0;
  unsigned tags_ = 0;
};

// ---- The process's sessions ------------------------------------------------

// One session per server, folder and user, kept for the life of the process
// so a poll loop logs in once. Graph or a watch loop may call from another
// thread than the service's, so each use holds the lock.
struct Sessions {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<Session>> by_key;
};
Sessions& AllSessions() {
  static Sessions* sessions = new Sessions();
  return *sessions;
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
    usable_ = ParseUrl(account_.url, &endpoint_);
    if (account_.temp_dir.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      account_.temp_dir = tmp && *tmp ? tmp : "/tmp";
    }
  }

  int32_t Check() override {
    return WithSession(connector::kInboxUnreadable, [&](Session* s, bool) {
      std::string validity;
      const int32_t selected = SelectInbox(s, &validity);
      if (selected != connector::kOk) return selected;
      return MakeBadmail(s);
    });
  }

  int32_t List(std::vector<ListedMail>* mail) override {
    mail->clear();
    return WithSession(connector::kSearchFailed, [&](Session* s, bool) {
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
      const Outcome o = s->Run("UID SEARCH UNDELETED", &lines);
      if (o == Outcome::kLost) return kLost;
      if (o != Outcome::kOk) {
        Complain("IMAP " + account_.url + ": the folder cannot be searched");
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
    return WithSession(connector::kInboxUnreadable, [&](Session* s, bool) -> int32_t {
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
      file = platform::File::Open(path, platform::File::Mode::kWriteNew,
                                  platform::File::Share::kExclusive);
      if (file.IsOpen()) owner = FetchedMail::Temporary(path);
      written = file.IsOpen();
    };
    // Size and body in one round trip. The body asked for stops one byte
    // past the bound, so a mail over it costs no more than the bound to
    // find out, and is kept nowhere.
    const BodySink body = {begin, [&](std::string_view piece) {
                             if (too_big || !written) return true;
                             if (file.IsOpen()) {
                               written = file.Write(piece);
                             } else {
                               held.append(piece);
                             }
                             return true;
                           }};
    std::vector<std::string> lines;
    const Outcome o = s->Run("UID FETCH " + uid + " (RFC822.SIZE BODY.PEEK[]<0." +
                                 std::to_string(account_.max_mail_size + 1) + ">)",
                             &lines, nullptr, &body);
    if (o == Outcome::kLost) return kLost;
    std::string line;
    if (o != Outcome::kOk || !seen_body || !FetchNames(lines, uid, &line)) {
      return connector::kBadMessageId;
    }
    const size_t at = line.find("RFC822.SIZE ");
    const uint64_t size =
        at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + 12, nullptr, 10);
    if (too_big || size > account_.max_mail_size) {
      file.Close();
      return TooBig(s, id, uid, size);
    }
    if (!written || (file.IsOpen() && !file.Close())) {
      Complain("cannot write a fetched mail into " + account_.temp_dir);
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
    return WithSession(connector::kDeleteFailed, [&](Session* s, bool retried) -> int32_t {
      const int32_t same = SameFolder(s, want_validity);
      if (same != connector::kOk) return same;
      const int32_t removed = Remove(s, uid, connector::kDeleteFailed);
      if (removed != kLost && removed != connector::kDeleteFailed) s->Forget(uid);
      // The session broke after the command went out: the mail that is
      // gone now went by our hand.
      return retried && removed == connector::kBadMessageId ? connector::kOk : removed;
    });
  }

  int32_t MoveToBadmail(const std::string& id) override {
    std::string want_validity, uid;
    if (!ParseId(id, &want_validity, &uid)) return connector::kBadMessageId;
    return WithSession(connector::kMoveFailed, [&](Session* s, bool retried) -> int32_t {
      const int32_t same = SameFolder(s, want_validity);
      if (same != connector::kOk) return same;
      const int32_t moved = Move(s, uid);
      if (moved == connector::kOk || moved == connector::kBadMessageId) s->Forget(uid);
      return retried && moved == connector::kBadMessageId ? connector::kOk : moved;
    });
  }

 private:
  // A result that means: the session broke, open it again and retry once.
  static constexpr int32_t kLost = -1000;
  static constexpr int64_t kListingReuseSeconds = 10;

  template <class Work>
  int32_t WithSession(int32_t bad_url_code, Work work) {
    if (!usable_) {
      Complain("Inbox " + account_.url +
               " must be imaps://host[:port]/FOLDER or imap://host[:port]/FOLDER, without a user "
               "or password in it, the folder in printable ASCII");
      return bad_url_code == connector::kInboxUnreadable ? connector::kInboxUnreadable
                                                         : connector::kBadMessageId;
    }
    Sessions& all = AllSessions();
    std::lock_guard<std::mutex> hold(all.lock);
    const std::string key = account_.url + '\n' + account_.user + '\n' + account_.ca_file;
    std::unique_ptr<Session>& session = all.by_key[key];
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!session || !session->open()) {
        session.reset(new Session(key, endpoint_, account_.timeout_seconds));
        const int32_t opened = session->Open(account_, credentials_.get());
        if (opened != connector::kOk) {
          session.reset();
          return opened;
        }
      }
      const int32_t result = work(session.get(), attempt > 0);
      if (result != kLost) return result;
      session->Close();
    }
    Complain("IMAP " + account_.url + ": the server dropped the connection");
    session.reset();
    return connector::kConnectionFailed;
  }

  int32_t SelectInbox(Session* s, std::string* validity) {
    const Outcome o = s->Select(validity);
    if (o == Outcome::kLost) return kLost;
    if (o != Outcome::kOk) {
      Complain("IMAP " + account_.url + ": the folder cannot be opened");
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
    std::vector<std::string> lines;
    Outcome o = s->Run("LIST \"\" " + Quoted(account_.badmail), &lines);
    if (o == Outcome::kLost) return kLost;
    if (o == Outcome::kOk && !lines.empty()) return connector::kOk;
    std::string text;
    o = s->Run("CREATE " + Quoted(account_.badmail), &lines, &text);
    if (o == Outcome::kLost) return kLost;
    if (o == Outcome::kOk || text.find("[ALREADYEXISTS]") != std::string::npos) {
      return connector::kOk;
    }
    Complain("IMAP " + account_.url + ": the Badmail folder " + account_.badmail +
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
    const std::string search = s->Issue("UID SEARCH UID " + uid);
    const std::string marked = s->Issue("UID STORE " + uid + " +FLAGS.SILENT (\\Deleted)");
    const std::string expunge = s->uidplus() ? s->Issue("UID EXPUNGE " + uid) : std::string();
    const Outcome f = s->Reply(search, &found);
    if (f == Outcome::kLost) return kLost;
    const Outcome o = s->Reply(marked, &lines);
    if (o == Outcome::kLost) return kLost;
    const Outcome e = s->uidplus() ? s->Reply(expunge, &expunged) : Outcome::kOk;
    if (e == Outcome::kLost) return kLost;
    const std::vector<uint64_t> hits = SearchHits(found);
    if (f == Outcome::kOk && (hits.empty() || std::to_string(hits[0]) != uid)) {
      return connector::kBadMessageId;
    }
    if (o != Outcome::kOk) {
      Complain("IMAP " + account_.url + ": cannot mark mail " + uid + " deleted");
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
      Complain("IMAP " + account_.url + ": cannot expunge mail " + uid);
      return failed;
    }
    return connector::kOk;
  }

  int32_t Move(Session* s, const std::string& uid) {
    std::vector<std::string> lines;
    Outcome o = s->Run("UID SEARCH UID " + uid, &lines);
    if (o == Outcome::kLost) return kLost;
    const std::vector<uint64_t> hits = SearchHits(lines);
    if (o != Outcome::kOk || hits.empty() || std::to_string(hits[0]) != uid) {
      return connector::kBadMessageId;
    }
    const std::string command =
        (s->can_move() ? "UID MOVE " : "UID COPY ") + uid + " " + Quoted(account_.badmail);
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string text;
      o = s->Run(command, &lines, &text);
      if (o == Outcome::kLost) return kLost;
      if (o == Outcome::kOk) break;
      if (attempt == 0 && text.find("[TRYCREATE]") != std::string::npos) {
        const int32_t made = MakeBadmail(s);
        if (made != connector::kOk) return made;
        continue;
      }
      Complain("IMAP " + account_.url + ": cannot move mail " + uid + " into " + account_.badmail +
               ": " + text);
      return connector::kMoveFailed;
    }
    if (s->can_move()) return connector::kOk;
    const int32_t removed = Remove(s, uid, connector::kMoveFailed);
    return removed == connector::kBadMessageId ? connector::kOk : removed;
  }

  int32_t TooBig(Session* s, const std::string& id, const std::string& uid, uint64_t size) {
    Complain("IMAP " + account_.url + ": mail " + id + " has " + std::to_string(size) +
             " bytes, more than the bound of " + std::to_string(account_.max_mail_size) +
             "; moved to " + account_.badmail + " unread");
    const int32_t moved = Move(s, uid);
    if (moved == kLost) return kLost;
    // Gone from the inbox as far as the caller is concerned, or failing.
    return moved == connector::kOk ? connector::kBadMessageId : moved;
  }

  ImapAccount account_;
  std::shared_ptr<CredentialSource> credentials_;
  Endpoint endpoint_;
  bool usable_ = false;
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
  if (!ParseUrl(s.inbox, &endpoint)) {
    *why = "not a usable URL";
    return ImapProbe::kBadUrl;
  }
  const ImapAccount account = AccountOf(s);
  const std::unique_ptr<CredentialSource> credentials = CredentialsOf(s);
  Session session(std::string(), endpoint, account.timeout_seconds);
  if (session.Open(account, credentials.get()) != connector::kOk) {
    *why = session.failure_text();
    return session.failure();
  }
  std::string validity;
  if (session.Select(&validity) != Outcome::kOk) {
    *why = "the folder " + endpoint.folder + " cannot be opened";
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

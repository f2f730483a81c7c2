// Layout: the URL and the folder names; opening and closing a session; its
// commands.
#include "components/mailbox/net/imap_session.h"

#include <algorithm>
#include <cctype>

#include "components/mailbox/net/imap_folder_name.h"
#include "components/mailbox/net/imap_uids.h"
#include "components/mailbox/net/url.h"
#include "connector/contract.h"

namespace mailbox {
namespace {

// A goodbye is not waited for longer than this: the server may be gone.
constexpr std::chrono::milliseconds kGoodbye{2000};

// Each byte is cast to unsigned char before std::toupper, whose argument must not be a negative
// char.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A folder name as an IMAP quoted string.
std::string Quoted(const std::string& name) {
  // A quote or backslash in the name is escaped with a backslash: Fax"x becomes "Fax\"x".
  std::string q = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

}  // namespace

// ---- the URL and the folder names -----------------------------------------------

bool MakeImapFolder(const std::string& name, ImapFolder* out, std::string* why) {
  std::string mutf7;
  // The name is checked for use before it is encoded. *out is written only when both steps
  // succeed, and its wire form is the modified UTF-7 quoted.
  if (!UsableFolderName(name, why) || !EncodeFolderName(name, &mutf7)) return false;
  out->name = name;
  out->wire = Quoted(mutf7);
  out->mutf7 = std::move(mutf7);
  return true;
}

bool ParseImapUrl(const std::string& url, ImapEndpoint* out, std::string* why) {
  Url parsed;
  if (!ParseUrl(url, &parsed) || (parsed.scheme != "imap" && parsed.scheme != "imaps") ||
      !parsed.user.empty() || !parsed.password.empty() || parsed.has_query || parsed.has_fragment ||
      parsed.path.find(';') != std::string::npos) {
    *why =
        "must be imaps://host[:port]/FOLDER or imap://host[:port]/FOLDER, without a user or "
        "password in it";
    return false;
  }
  out->server =
      parsed.scheme + "://" + parsed.host + (parsed.port.empty() ? "" : ":" + parsed.port) + "/";
  // The path's first character is dropped before percent-decoding, and an empty folder name means
  // INBOX.
  std::string folder = PercentDecode(parsed.path.substr(1));
  if (folder.empty()) folder = "INBOX";
  std::string problem;
  if (!MakeImapFolder(folder, &out->folder, &problem)) {
    *why = "names a folder that " + problem;
    return false;
  }
  return true;
}

std::string FolderListText(const std::vector<std::string>& lines) {
  // Lines that are no LIST reply are skipped, and the last non-empty separator seen is the one
  // reported. The names are sorted bytewise and at most 12 are shown: with 15, the twelfth is
  // followed by ", ... (15 in all)".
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
  // Only names after the first are preceded by ", ".
  for (size_t i = 0; i < names.size() && i < kShown; ++i) text += (i ? ", " : "") + names[i];
  if (names.size() > kShown) text += ", ... (" + std::to_string(names.size()) + " in all)";
  if (!separator.empty()) text += " (the server separates levels with " + separator + ")";
  return text;
}

// ---- opening and closing ----------------------------------------------------------

ImapSession::ImapSession(std::string url, ImapEndpoint endpoint, std::string ca_file,
                         int timeout_seconds)
    : url_(std::move(url)),
      endpoint_(std::move(endpoint)),
      ca_file_(std::move(ca_file)),
      timeout_(int64_t{timeout_seconds} * 1000) {}

Result ImapSession::Open(CredentialSource* credentials, Deadline deadline) {
  // Close first, so a reopen never keeps the old connection or what was known of it. Failure state
  // is cleared for this attempt. The connection is kept only after its login succeeds, and a
  // body's low-speed window is made the session's command timeout.
  Close();
  failure_ = OpenFailure::kNone;
  failure_text_.clear();
  std::unique_ptr<ImapConnection> connection;
  const Result logged_in = Login(credentials, deadline, &connection);
  if (!logged_in.ok()) return logged_in;
  connection_ = std::move(connection);
  ReplyLimits limits;
  limits.body_window = timeout_;
  reader_ = std::make_unique<ImapReplyReader>(connection_.get(), limits);
  return AskCapabilities(deadline);
}

// The connection, logged in; a token the server refused is asked for once
// more (it may have been revoked, or have run out while it was cached).
Result ImapSession::Login(CredentialSource* credentials, Deadline deadline,
                          std::unique_ptr<ImapConnection>* connection) {
  // A Bearer token refused on the first attempt is reported with Refused and fetched once more. A
  // second refusal, or a refused login of any other kind, ends the loop. A credential source that
  // fails gives kNoLogin and its own result.
  for (int attempt = 0;; ++attempt) {
    mailbox::Login login;
    const Result got = credentials->Get(&login);
    if (!got.ok()) {
      failure_ = OpenFailure::kNoLogin;
      return got;
    }
    std::string why;
    const LoginOutcome outcome =
        ConnectImap(endpoint_.server, ca_file_, login, deadline, connection, &why);
    if (outcome == LoginOutcome::kOk) return Result::Ok();
    if (outcome == LoginOutcome::kDenied && login.kind == LoginKind::kBearer && attempt == 0) {
      credentials->Refused();
      continue;
    }
    // Every outcome other than success starts out as kUnreachable, and a refused login overrides
    // it below. A stop gives an empty message.
    failure_ = OpenFailure::kUnreachable;
    if (outcome == LoginOutcome::kStopped) {
      failure_text_ = "stopped on request";
      return Result::Fail(connector::kConnectionFailed, "");
    }
    if (outcome == LoginOutcome::kDenied) {
      credentials->Refused();
      failure_ = OpenFailure::kLoginDenied;
      failure_text_ = "the server refused the login of " + login.user;
      return Result::Fail(connector::kConnectionFailed, "IMAP " + url_ + ": " + failure_text_);
    }
    failure_text_ = why;
    return Result::Fail(connector::kConnectionFailed, "IMAP " + url_ + ": cannot connect: " + why);
  }
}

Result ImapSession::AskCapabilities(Deadline deadline) {
  std::vector<std::string> lines;
  // The deadline is recorded so that a loss found here pairs with it in last_deadline().
  last_deadline_ = deadline;
  if (reader_->Run("CAPABILITY", deadline, &lines) != Outcome::kOk) {
    failure_ = OpenFailure::kUnreachable;
    failure_text_ = "no answer to CAPABILITY";
    // A stop gives no message, as in Login. Any other failure names the URL and the reader's
    // reason when the connection is lost, and the session is closed either way.
    const std::string why =
        reader_->loss() == Loss::kStopped
            ? std::string()
            : "IMAP " + url_ + ": no answer to CAPABILITY" +
                  (reader_->lost() ? ": " + reader_->LossText() : std::string());
    Close();
    return Result::Fail(connector::kConnectionFailed, why);
  }
  for (const std::string& line : lines) {
    const std::string upper = Upper(line);
    if (upper.compare(0, 13, "* CAPABILITY ") != 0) continue;
    // Upper-cased and padded with spaces, so only whole words match: "* capability IMAP4rev1 IDLE
    // MOVE" finds " IDLE " and " MOVE ". Each CAPABILITY line sets all three flags anew, so with
    // several lines the last one decides.
    const std::string caps = " " + upper.substr(13) + " ";
    move_ = caps.find(" MOVE ") != std::string::npos;
    uidplus_ = caps.find(" UIDPLUS ") != std::string::npos;
    idle_ = caps.find(" IDLE ") != std::string::npos;
  }
  return Result::Ok();
}

void ImapSession::Close() {
  // LOGOUT is sent only on a good connection whose server has not said BYE, and waited for at most
  // two seconds. A running IDLE is ended first, since LOGOUT sent during it would be taken for its
  // end. If ending it loses the connection, LOGOUT is skipped.
  if (open() && !reader_->bye()) {
    const Deadline goodbye = SteadyClock::now() + std::min(timeout_, kGoodbye);
    std::vector<std::string> ignored;
    if (EndIdle(goodbye) != Outcome::kLost) reader_->Run("LOGOUT", goodbye, &ignored);
  }
  idle_tag_.clear();
  idle_refused_ = false;
  // The reader points into the connection, so it is released first.
  reader_.reset();
  connection_.reset();
  selected_ = false;
  validity_.clear();
  selected_wire_.clear();
  current_ = SelectedFolder();
}

// ---- commands ---------------------------------------------------------------------

Outcome ImapSession::Select(std::string* validity, std::string* status) {
  SelectedFolder folder;
  // validity_ changes only when the SELECT succeeds; on a refusal *validity is the last one known,
  // possibly empty.
  const Outcome o = Select(endpoint_.folder, &folder, status);
  if (o == Outcome::kOk) validity_ = folder.validity;
  *validity = validity_;
  return o;
}

Outcome ImapSession::Select(const ImapFolder& folder, SelectedFolder* folder_out,
                            std::string* status) {
  if (status) status->clear();
  // The folder already selected needs no round trip, and what the session has observed since is
  // returned.
  if (Selected(folder)) {
    *folder_out = current_;
    return Outcome::kOk;
  }
  // Nothing counts as selected until the server says so: a refused SELECT
  // leaves none selected.
  selected_ = false;
  selected_wire_.clear();
  std::vector<std::string> lines;
  const Outcome o = Run("SELECT " + folder.wire, &lines, status);
  if (o != Outcome::kOk) return o;
  SelectedFolder told;
  for (const std::string& line : lines) {
    const size_t at = line.find("[UIDVALIDITY ");
    // "* OK [UIDVALIDITY 3857529045] UIDs valid" gives "3857529045", 13 being the length of
    // "[UIDVALIDITY ". Without a ']' the rest of the line is taken.
    if (at != std::string::npos) told.validity = line.substr(at + 13, line.find(']', at) - at - 13);
    ResponseCodeNumber(line, "UIDNEXT", &told.uidnext);
    UntaggedCount(line, "EXISTS", &told.exists);
  }
  // A SELECT answered OK without a UIDVALIDITY counts as kBad, and nothing is recorded as
  // selected.
  if (told.validity.empty()) return Outcome::kBad;
  selected_ = true;
  selected_wire_ = folder.wire;
  current_ = told;
  // A SELECT of the inbox folder resets its UIDNEXT and counts as a change.
  if (folder.wire == endpoint_.folder.wire) {
    inbox_uidnext_ = told.uidnext;
    ++inbox_changes_;
  }
  *folder_out = told;
  return Outcome::kOk;
}

bool ImapSession::TakeNews(uint64_t uidnext) {
  // With uidnext 42 and inbox_uidnext_ 45 this is true. Only the flag is cleared, so later calls
  // with the same uidnext stay true.
  const bool news = news_ || inbox_uidnext_ > uidnext;
  news_ = false;
  return news;
}

void ImapSession::Observe(const std::vector<std::string>& lines) {
  // Lines count only while a folder is selected, and they update that folder's counts. EXISTS,
  // EXPUNGE and UIDNEXT lines always count as an inbox change, even an EXISTS with an unchanged
  // number. UIDNEXT only ever raises inbox_uidnext_, and EXPUNGE stops at zero.
  if (!selected_) return;
  const bool inbox = selected_wire_ == endpoint_.folder.wire;
  for (const std::string& line : lines) {
    uint64_t n = 0;
    bool changed = true;
    if (UntaggedCount(line, "EXISTS", &n)) {
      if (inbox && n > current_.exists) news_ = true;
      current_.exists = n;
    } else if (UntaggedCount(line, "EXPUNGE", &n)) {
      if (current_.exists > 0) --current_.exists;
    } else if (ResponseCodeNumber(line, "UIDNEXT", &n)) {
      current_.uidnext = n;
      if (inbox && n > inbox_uidnext_) inbox_uidnext_ = n;
    } else {
      // Other lines count as a change only for " FETCH " in their first 64 characters, or when
      // they open with "* VANISHED ".
      const std::string upper = Upper(line.substr(0, 64));
      changed =
          upper.find(" FETCH ") != std::string::npos || upper.compare(0, 11, "* VANISHED ") == 0;
    }
    if (inbox && changed) ++inbox_changes_;
  }
}

std::string ImapSession::Separator() {
  // Cached once the LIST succeeds, even when it is empty; a failed LIST is asked again next time.
  // LIST "" "" asks only for the separator, and the first LIST line parsed supplies it.
  if (separator_) return *separator_;
  std::vector<std::string> lines;
  if (Run("LIST \"\" \"\"", &lines) != Outcome::kOk) return std::string();
  std::string separator;
  for (const std::string& line : lines) {
    std::string name;
    if (ParseListLine(line, &separator, &name)) break;
  }
  separator_ = separator;
  return separator;
}

bool ImapSession::StartIdle(std::string* status) {
  status->clear();
  // Already idling counts as success without sending anything. Lines before the continuation are
  // observed. A refusal on a good connection sets idle_refused_, which turns can_idle() off until
  // Close.
  if (idling()) return true;
  if (!reader_ || !can_idle()) return false;
  std::vector<std::string> lines;
  const Deadline deadline = CommandDeadline();
  last_deadline_ = deadline;
  idle_tag_ = reader_->StartIdle(deadline, &lines, status);
  Observe(lines);
  if (idle_tag_.empty() && !reader_->lost()) idle_refused_ = true;
  return !idle_tag_.empty();
}

IdleLine ImapSession::NextIdleLine(Deadline deadline, std::string* line) {
  line->clear();
  // A line pushed during IDLE is observed at once, so TakeNews sees an EXISTS without a later
  // command.
  if (!reader_ || !idling()) return IdleLine::kLost;
  last_deadline_ = deadline;
  const IdleLine got = reader_->NextIdleLine(deadline, line);
  if (got == IdleLine::kLine) Observe({*line});
  return got;
}

Outcome ImapSession::EndIdle(Deadline deadline) {
  if (!idling()) return Outcome::kOk;
  // The tag is taken out and cleared before anything can fail, so idling() is false even when the
  // connection is lost. Clearing is needed because a moved-from string is left unspecified.
  const std::string tag = std::move(idle_tag_);
  idle_tag_.clear();
  if (!reader_) return Outcome::kLost;
  std::vector<std::string> lines;
  last_deadline_ = deadline;
  const Outcome o = reader_->EndIdle(tag, deadline, &lines);
  Observe(lines);
  return o;
}

Outcome ImapSession::Run(const std::string& command, std::vector<std::string>* lines,
                         std::string* status, const BodySink* body) {
  // Issue and Reply share one deadline. When Issue gives "" because the connection is lost, Reply
  // finds no such tag pending and gives kLost.
  const Deadline deadline = CommandDeadline();
  const std::string tag = Issue(command, deadline);
  return Reply(tag, deadline, lines, status, body);
}

std::string ImapSession::Issue(const std::string& command, Deadline deadline) {
  // Recorded first, so that a loss found in EndIdle or the send pairs with this deadline.
  last_deadline_ = deadline;
  if (!reader_) return std::string();
  // A command sent while the server idles would be taken for the end of it.
  if (idling() && EndIdle(deadline) == Outcome::kLost) return std::string();
  return reader_->Issue(command, deadline);
}

Outcome ImapSession::Reply(const std::string& tag, Deadline deadline,
                           std::vector<std::string>* lines, std::string* status,
                           const BodySink* body) {
  last_deadline_ = deadline;
  // Without a reader the lines are emptied and kLost returned. Otherwise lines are observed even
  // when the command fails.
  if (!reader_) {
    lines->clear();
    return Outcome::kLost;
  }
  const Outcome o = reader_->Reply(tag, deadline, lines, status, body);
  Observe(*lines);
  return o;
}

std::string ImapSession::Folders() {
  std::vector<std::string> lines;
  // LIST "" "*" asks for every folder at every level.
  if (Run("LIST \"\" \"*\"", &lines) != Outcome::kOk) return std::string();
  return FolderListText(lines);
}

}  // namespace mailbox

// One logged-in IMAP session: the Inbox URL read, the login over libcurl
// (imap_connection.h), the capabilities, the folder selected, and commands
// with their replies (imap_reply.h), each under a deadline.
//
// Folder names (the URL's folder, percent-decoded, and Badmail) are UTF-8
// as the administrator writes them, and go out in modified UTF-7
// (imap_folder_name.h), quoted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/mailbox/auth/credentials.h"
#include "components/mailbox/net/imap_connection.h"
#include "components/mailbox/net/imap_reply.h"
#include "components/mailbox/result.h"

namespace mailbox {

// A folder as the settings name it and as the wire names it.
struct ImapFolder {
  std::string name;   // UTF-8, for messages
  std::string mutf7;  // modified UTF-7, as a LIST reply names it
  std::string wire;   // modified UTF-7, quoted as IMAP sends it
};

// `name` (UTF-8) made an ImapFolder; false with *why (to follow "a folder
// that ") when it cannot be one.
bool MakeImapFolder(const std::string& name, ImapFolder* out, std::string* why);

// Where an Inbox URL leads.
struct ImapEndpoint {
  std::string server;  // imaps://host:port/ as libcurl is given it
  ImapFolder folder;
};

// imaps://host[:port]/FOLDER or imap://...; false with *why for anything
// else, a user or password inside it, a query, a fragment or a ';'
// parameter, or a folder name that cannot be used. The folder is
// percent-decoded UTF-8; INBOX when none is named.
//   "imaps://mail.example:993/F%C3%A4x" -> server "imaps://mail.example:993/", folder "Fäx"
//   "imap://mail.example"              -> server "imap://mail.example/", folder "INBOX"
//   "imaps://fax@mail.example/INBOX", "imaps://h/INBOX?x", "imaps://h/IN;UID=1" -> false
bool ParseImapUrl(const std::string& url, ImapEndpoint* out, std::string* why);

// What the server lists of its folders, decoded, for a message about a
// folder it lacks: "INBOX, Fax & Fehler, Fehlgeschlagen/Überprüfung (the
// server separates levels with /)"; empty when it lists nothing usable.
std::string FolderListText(const std::vector<std::string>& lines);

// What a SELECT told of a folder.
struct SelectedFolder {
  std::string validity;  // its UIDVALIDITY, as the server wrote it
  uint64_t uidnext = 0;  // its UIDNEXT; 0 when the server named none
  uint64_t exists = 0;   // its messages
};

// Why a session could not be opened, for the set-up check.
enum class OpenFailure { kNone, kNoLogin, kUnreachable, kLoginDenied };

class ImapSession {
 public:
  // `url` names the server in messages; every command of the session has
  // `timeout_seconds` from its start.
  ImapSession(std::string url, ImapEndpoint endpoint, std::string ca_file, int timeout_seconds);
  ~ImapSession() { Close(); }
  ImapSession(const ImapSession&) = delete;
  ImapSession& operator=(const ImapSession&) = delete;

  bool open() const { return reader_ != nullptr && !reader_->lost(); }
  OpenFailure failure() const { return failure_; }
  // Why the last Open failed, without the URL: libcurl's reason, or "the
  // server refused the login of USER".
  const std::string& failure_text() const { return failure_text_; }
  bool can_move() const { return move_; }
  bool uidplus() const { return uidplus_; }
  // The server offers IDLE and has not refused it in this session.
  bool can_idle() const { return idle_ && !idle_refused_; }
  // True while an IDLE is running: the next command ends it first.
  bool idling() const { return !idle_tag_.empty(); }
  // Why the connection counts as lost, and the deadline of the command
  // that found it so: a reopen must fit in what is left of it.
  Loss loss() const { return reader_ ? reader_->loss() : Loss::kClosed; }
  // The backoff a throttling answer suggested, when loss() is kThrottled.
  std::chrono::milliseconds throttle_wait() const {
    return reader_ ? reader_->throttle_wait() : std::chrono::milliseconds(0);
  }
  std::string LossText() const { return reader_ ? reader_->LossText() : "no connection"; }
  Deadline last_deadline() const { return last_deadline_; }
  const ImapEndpoint& endpoint() const { return endpoint_; }

  // A command's deadline, starting now.
  Deadline CommandDeadline() const { return SteadyClock::now() + timeout_; }

  // Connects, starts TLS, logs in and asks for the capabilities, all before
  // `deadline`. kOk; kConnectionFailed (unreachable, no TLS, a certificate
  // that does not verify, a refused login, the deadline, a stop request,
  // the last without a reason); or what the credential source said.
  Result Open(CredentialSource* credentials, Deadline deadline);

  // Ends the session: with LOGOUT while the connection is good (its answer
  // waited for briefly), else by closing it.
  void Close();

  // SELECTs the Inbox URL's folder unless it is selected; *validity is its
  // UIDVALIDITY, *status the server's text when it refused.
  Outcome Select(std::string* validity, std::string* status);
  // SELECTs `folder` unless it is the one selected; *status the server's
  // text when it refused. *folder_out what the SELECT told of it (for a
  // folder selected before, what this session knows of it now).
  Outcome Select(const ImapFolder& folder, SelectedFolder* folder_out, std::string* status);
  // True while `folder` is the one selected.
  bool Selected(const ImapFolder& folder) const {
    return selected_ && selected_wire_ == folder.wire;
  }
  // Whether the server told of new mail in the Inbox URL's folder since the
  // last call: a SELECT of it with a UIDNEXT above `uidnext`, or, while it
  // is selected, an EXISTS of more mail than the session knew of. Cleared
  // by the call.
  bool TakeNews(uint64_t uidnext);
  // The Inbox URL's folder's UIDNEXT as its last SELECT or a later answer
  // told it; 0 before it is selected.
  uint64_t inbox_uidnext() const { return inbox_uidnext_; }
  // Counts what the server told of a change to the Inbox URL's folder's
  // mail (EXISTS, EXPUNGE, FETCH, VANISHED, a new SELECT of it): while it
  // stays the same, a listing made meanwhile is still true.
  uint64_t inbox_changes() const { return inbox_changes_; }

  // The server's hierarchy separator ("/" at most servers), asked once;
  // "" when it has none or will not say.
  std::string Separator();

  // IDLE on the selected folder (see ImapReplyReader): true while the
  // server idles (at once when it already does); false when it will not
  // (*status has its answer, and can_idle() is false from then on) or the
  // connection is lost.
  bool StartIdle(std::string* status);
  // The next line the server pushes, waiting until `deadline` at most; what
  // it tells of the folder is kept (TakeNews).
  IdleLine NextIdleLine(Deadline deadline, std::string* line);
  // DONE and the IDLE's tagged answer, before `deadline`; kOk when no IDLE
  // runs. Any command ends a running IDLE this way first.
  Outcome EndIdle(Deadline deadline);

  // One command under its own deadline; see ImapReplyReader::Run.
  Outcome Run(const std::string& command, std::vector<std::string>* lines,
              std::string* status = nullptr, const BodySink* body = nullptr);
  // Commands that go out together share one deadline.
  std::string Issue(const std::string& command, Deadline deadline);
  Outcome Reply(const std::string& tag, Deadline deadline, std::vector<std::string>* lines,
                std::string* status = nullptr, const BodySink* body = nullptr);

  // The folders the server lists, decoded, for a message; empty when it
  // lists none or the listing fails.
  std::string Folders();

 private:
  Result Login(CredentialSource* credentials, Deadline deadline,
               std::unique_ptr<ImapConnection>* connection);
  Result AskCapabilities(Deadline deadline);
  // Keeps count of the selected folder's mail from what the server says.
  void Observe(const std::vector<std::string>& lines);

  const std::string url_;
  const ImapEndpoint endpoint_;
  const std::string ca_file_;
  const std::chrono::milliseconds timeout_;
  OpenFailure failure_ = OpenFailure::kNone;
  std::string failure_text_;
  std::unique_ptr<ImapConnection> connection_;
  std::unique_ptr<ImapReplyReader> reader_;  // over connection_, so it goes first
  Deadline last_deadline_{};
  bool move_ = false, uidplus_ = false, idle_ = false;
  bool idle_refused_ = false;
  std::string idle_tag_;  // of the IDLE running; empty when none
  bool selected_ = false;
  std::string validity_;        // of the Inbox URL's folder, once selected
  std::string selected_wire_;   // the folder selected, as the wire names it
  SelectedFolder current_;      // what is known of the folder selected
  bool news_ = false;           // new mail told of in the inbox (TakeNews)
  uint64_t inbox_uidnext_ = 0;  // the inbox's UIDNEXT at its last SELECT
  uint64_t inbox_changes_ = 0;
  std::optional<std::string> separator_;
};

}  // namespace mailbox

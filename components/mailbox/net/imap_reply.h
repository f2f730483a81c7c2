// The IMAP reply reader: commands go out tagged over an ImapConnection, and
// what the server sends back is read into lines, with their literals, and
// filed with the command it answers.
//
// A reply line is kept with its literals in place, each as "{N}\r\n" and its
// N bytes, so a reader of the line can tell a literal's bytes from the text
// around it:
//   server: * LIST () "/" {13}\r\nFax &- Fehler\r\n
//   kept:   * LIST () "/" {13}\r\nFax &- Fehler
// except the literal of a mail's body (the first one after "BODY[]" in the
// reply of a command given a BodySink), which goes to the sink piece by
// piece and is never kept:
//   server: * 1 FETCH (UID 7 BODY[] {5}\r\nHello)\r\n
//   kept:   * 1 FETCH (UID 7 BODY[] {5})
//
// Filing: "* SEARCH" lines go to a pending UID SEARCH (the server may answer
// a search sent after a fetch while the fetch is still sending); every other
// untagged line goes to the command waited for. A tagged line ends the
// command of its tag; one with an unknown tag is dropped.
//
// Bounds: a line with its kept literals, a literal kept in a line, and the
// lines kept for one command (bytes and count) are capped (ReplyLimits).
// Going past a bound counts as a lost connection (Loss::kOverflow): the
// reply cannot be trusted, and the rest of it would still be on the wire.
// Lines end in CR LF; a line feed alone, a continuation request ("+ ": no
// command here sends a literal) and a literal whose size is not a number
// below 10^15 are no reply (Loss::kProtocol), and end the connection too.
//
// Throttling: a tagged NO or BAD that says the request was throttled
// (imap_uids.h: Exchange Online under load, which closes the session after
// it) ends the connection as Loss::kThrottled, with the backoff the server
// suggested in throttle_wait().
//
// IDLE (RFC 2177): StartIdle sends the command and waits for the server's
// continuation, the one "+" a reply may hold; NextIdleLine then reads the
// untagged lines the server pushes, a deadline that passes without one
// being no loss; EndIdle sends DONE and reads the command's tagged reply.
//
// Deadlines: every wait is bounded by the deadline the caller gives, except
// the body's literal, which is read under a low-speed rule instead (a large
// mail may take longer than any deadline on a slow line): in every window
// of ReplyLimits::body_window at least body_bytes must arrive, or all that
// was left when the window began. After the body the rest of the reply has
// a window's time again. A stop request ends any wait (Loss::kStopped).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/mailbox/net/imap_connection.h"

namespace mailbox {

struct ReplyLimits {
  size_t line_bytes = 8u << 20;     // one line with its kept literals: a SEARCH of a million UIDs
  size_t literal_bytes = 1u << 20;  // one literal kept in a line
  size_t reply_bytes = 16u << 20;   // every line kept for one command
  size_t reply_lines = 100000;      // lines kept for one command
  std::chrono::milliseconds body_window{60000};
  size_t body_bytes = 16384;
};

// What one command came to.
enum class Outcome { kOk, kNo, kBad, kLost };

// Why the connection counts as lost; kNone while it is not.
enum class Loss {
  kNone,
  kClosed,    // the server closed it, said BYE, or a send failed
  kTimedOut,  // a deadline or the body's low-speed rule
  kStopped,   // a stop was requested
  kOverflow,  // a reply went past a bound
  kProtocol,  // the server sent what no reply may hold
  kThrottled, // the server refused a command as throttled (throttle_wait() says how long to wait)
};

// How a wait for a line pushed during IDLE ended.
enum class IdleLine {
  kLine,     // a whole untagged line came
  kQuiet,    // the deadline passed first; the connection is still good
  kStopped,  // a stop was requested; the connection is still good, but nothing more is read
  kLost,     // the connection is lost (loss() says why), or the server ended the IDLE
};

// Where the literal of a mail's body goes: told its size, then given it
// piece by piece.
struct BodySink {
  std::function<void(size_t size)> begin;
  std::function<void(std::string_view piece)> take;
};

// A LIST reply line's hierarchy separator and folder name as the server
// wrote them (the name still in modified UTF-7); false for any other line:
//   * LIST (\HasNoChildren) "/" "Fax &- Fehler"  -> "/", "Fax &- Fehler"
//   * LIST () NIL INBOX                           -> "",  "INBOX"
//   * LIST () "." {8}\r\nBad"mail                -> ".", "Bad\"mail"  (a kept literal)
//   * LIST () "/" "open                           -> false
bool ParseListLine(std::string_view line, std::string* separator, std::string* name);

class ImapReplyReader {
 public:
  // `connection` is not owned and outlives the reader.
  explicit ImapReplyReader(ImapConnection* connection, ReplyLimits limits = {});
  ImapReplyReader(const ImapReplyReader&) = delete;
  ImapReplyReader& operator=(const ImapReplyReader&) = delete;

  // Sends "TAG COMMAND\r\n" before `deadline` without waiting for the
  // reply, so the next command may follow in the same round trip; the tag,
  // or "" when the connection is lost (then loss() says why).
  std::string Issue(std::string_view command, Deadline deadline);

  // Reads until the command Issue gave `tag` is answered, before
  // `deadline`; its untagged lines into *lines and the tagged line's text
  // after the tag ("OK done") into *status when given. kLost with loss()
  // set when the connection is lost, or for a tag that is not pending.
  Outcome Reply(const std::string& tag, Deadline deadline, std::vector<std::string>* lines,
                std::string* status = nullptr, const BodySink* body = nullptr);

  // Issue and Reply with one deadline.
  Outcome Run(std::string_view command, Deadline deadline, std::vector<std::string>* lines,
              std::string* status = nullptr, const BodySink* body = nullptr);

  // IDLE: "TAG IDLE" sent and the server's continuation read, untagged
  // lines before it into *lines. The tag while the server idles; "" when it
  // answered the command instead (its text in *status: it will not idle)
  // or the connection is lost.
  std::string StartIdle(Deadline deadline, std::vector<std::string>* lines, std::string* status);
  // While idling: the next untagged line into *line, waiting until
  // `deadline` at most.
  IdleLine NextIdleLine(Deadline deadline, std::string* line);
  // Ends the IDLE of `tag`: DONE, then the command's tagged reply; untagged
  // lines that come before it into *lines.
  Outcome EndIdle(const std::string& tag, Deadline deadline, std::vector<std::string>* lines);

  Loss loss() const { return loss_; }
  bool lost() const { return loss_ != Loss::kNone; }
  // The backoff a throttled answer suggested (Loss::kThrottled).
  std::chrono::milliseconds throttle_wait() const { return throttle_wait_; }
  // The server said BYE: whatever it still answers, nothing more may be sent.
  bool bye() const { return bye_; }
  // A few words on why the connection counts as lost, to follow "IMAP URL: ".
  std::string LossText() const;

 private:
  struct Pending {
    std::string tag;
    bool search = false;  // a UID SEARCH: the "* SEARCH" lines are its own
    std::vector<std::string> lines;
    size_t kept = 0;  // bytes in `lines`
    bool done = false;
    std::string status;
  };

  Outcome Lose(Loss why, std::string detail = std::string());
  WireIo Receive(Deadline deadline);
  bool Fill(Deadline deadline);
  bool ReadLine(std::string* line, size_t room, Deadline deadline);
  bool HasWholeLine() const;
  bool KeepLiteral(size_t size, std::string* line, Deadline deadline);
  bool ReadBody(size_t size, const BodySink& body, Deadline* deadline);
  bool ReadOne(Pending* waited, const BodySink* body, bool* body_read, Deadline* deadline);
  bool ReadLiterals(std::string* line, const BodySink* body, bool* body_read, Deadline* deadline);
  bool File(std::string line, Pending* waited);
  Pending* OwnerOf(const std::string& line, Pending* waited);

  ImapConnection* connection_;
  ReplyLimits limits_;
  Loss loss_ = Loss::kNone;
  std::string loss_detail_;
  bool bye_ = false;
  std::chrono::milliseconds throttle_wait_{0};
  std::unique_ptr<char[]> chunk_;  // what one receive brings
  std::string in_;                 // bytes received and not yet read, from in_start_
  size_t in_start_ = 0;
  unsigned tags_ = 0;
  std::list<Pending> pending_;  // a list: a Pending stays where it is while others come and go
};

}  // namespace mailbox

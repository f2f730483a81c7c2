// Layout: small readers of a line's text; receiving; lines and literals;
// filing; the public calls.
#include "components/mailbox/net/imap_reply.h"

#include <algorithm>
#include <cctype>

#include "components/mailbox/net/imap_uids.h"

namespace mailbox {
namespace {

// Read from the connection at a time.
constexpr size_t kReceiveBytes = 64 * 1024;
// A literal's size has at most this many digits (below 10^15).
constexpr size_t kMaxLiteralDigits = 15;
// A buffer that grew past this for one long line is given back afterwards.
constexpr size_t kKeptCapacity = 1u << 20;
// What a throttled answer that names no backoff is taken to ask for.
constexpr std::chrono::milliseconds kThrottleFallback{2000};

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

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && StartsWithNoCase(s.substr(s.size() - suffix.size()), suffix);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

enum class LiteralMark { kNone, kSize, kBad };

// Whether `segment` (a line's text after its last literal) ends by
// announcing a literal, "... {123}", and its size.
//   "* 1 FETCH (BODY[] {12}" -> kSize 12;  "* OK {x}" -> kNone;  "{1234567890123456}" -> kBad
LiteralMark LiteralAtEnd(std::string_view segment, size_t* size) {
  if (segment.empty() || segment.back() != '}') return LiteralMark::kNone;
  const size_t open = segment.rfind('{');
  if (open == std::string_view::npos) return LiteralMark::kNone;
  const std::string_view digits = segment.substr(open + 1, segment.size() - open - 2);
  if (!AllDigits(digits)) return LiteralMark::kNone;
  if (digits.size() > kMaxLiteralDigits) return LiteralMark::kBad;
  uint64_t n = 0;
  for (char d : digits) n = n * 10 + static_cast<uint64_t>(d - '0');
  *size = static_cast<size_t>(n);
  return LiteralMark::kSize;
}

// Whether the literal `segment` announces is a body's: "BODY[] {N}" or
// "BODY[]<0> {N}".
bool BodyLiteralAhead(std::string_view segment) {
  std::string_view s = segment.substr(0, segment.rfind('{'));
  if (s.empty() || s.back() != ' ') return false;
  s.remove_suffix(1);
  if (!s.empty() && s.back() == '>') {
    const size_t open = s.rfind('<');
    if (open == std::string_view::npos || !AllDigits(s.substr(open + 1, s.size() - open - 2))) {
      return false;
    }
    s = s.substr(0, open);
  }
  return EndsWithNoCase(s, "BODY[]");
}

// "2 seconds", "1500 ms".
std::string WindowText(std::chrono::milliseconds window) {
  const long long ms = window.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
}

// A quoted string at s[*at] ("...", with \\ and \" escaped) into *out.
bool ReadQuoted(std::string_view s, size_t* at, std::string* out) {
  if (*at >= s.size() || s[*at] != '"') return false;
  out->clear();
  for (size_t i = *at + 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      *at = i + 1;
      return true;
    }
    if (s[i] == '\\') {
      if (++i == s.size() || (s[i] != '\\' && s[i] != '"')) return false;
    }
    *out += s[i];
  }
  return false;
}

Loss LossOf(WireIo io) {
  switch (io) {
    case WireIo::kTimedOut:
      return Loss::kTimedOut;
    case WireIo::kStopped:
      return Loss::kStopped;
    case WireIo::kOk:
    case WireIo::kClosed:
      break;
  }
  return Loss::kClosed;
}

}  // namespace

namespace {

// The folder name that ends a LIST line, `rest`: quoted, a literal kept in
// the line, or an atom.
bool ReadListName(std::string_view rest, std::string* name) {
  if (rest.empty()) return false;
  if (rest[0] == '"') {
    size_t at = 0;
    return ReadQuoted(rest, &at, name) && at == rest.size();
  }
  if (rest[0] == '{') {
    const size_t mark_end = rest.find("}\r\n");
    if (mark_end == std::string_view::npos || !AllDigits(rest.substr(1, mark_end - 1)) ||
        mark_end - 1 > kMaxLiteralDigits) {
      return false;
    }
    const std::string_view bytes = rest.substr(mark_end + 3);
    if (std::to_string(bytes.size()) != rest.substr(1, mark_end - 1)) return false;
    *name = std::string(bytes);
    return true;
  }
  if (rest.find_first_of(" (){\"") != std::string_view::npos) return false;
  *name = std::string(rest);
  return true;
}

}  // namespace

bool ParseListLine(std::string_view line, std::string* separator, std::string* name) {
  separator->clear();
  name->clear();
  if (!StartsWithNoCase(line, "* LIST (")) return false;
  const size_t close = line.find(')');
  if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != ' ') {
    return false;
  }
  size_t at = close + 2;
  if (StartsWithNoCase(line.substr(at), "NIL")) {
    at += 3;
  } else if (!ReadQuoted(line, &at, separator)) {
    return false;
  }
  if (at >= line.size() || line[at] != ' ') return false;
  return ReadListName(line.substr(at + 1), name);
}

ImapReplyReader::ImapReplyReader(ImapConnection* connection, ReplyLimits limits)
    : connection_(connection), limits_(limits) {}

Outcome ImapReplyReader::Lose(Loss why, std::string detail) {
  if (loss_ == Loss::kNone) {
    loss_ = why;
    loss_detail_ = std::move(detail);
  }
  return Outcome::kLost;
}

std::string ImapReplyReader::LossText() const {
  switch (loss_) {
    case Loss::kNone:
      return std::string();
    case Loss::kClosed:
      return bye_ ? "the server ended the session (BYE)" : "the server closed the connection";
    case Loss::kTimedOut:
      return loss_detail_.empty() ? "the server did not answer in time" : loss_detail_;
    case Loss::kStopped:
      return "stopped on request";
    case Loss::kOverflow:
      return "the server's reply is too large: " + loss_detail_;
    case Loss::kProtocol:
      return "the server's reply is malformed: " + loss_detail_;
    case Loss::kThrottled:
      return "the server throttled the session (" + loss_detail_ + ")";
  }
  return std::string();
}

// ---- receiving ---------------------------------------------------------------

// More bytes at the end of in_, waiting at most until `deadline` (which
// is checked even when bytes keep coming, so a server that never stops
// sending cannot hold a command open).
WireIo ImapReplyReader::Receive(Deadline deadline) {
  if (SteadyClock::now() >= deadline) return WireIo::kTimedOut;
  // What was read goes, once it is no less than what is left: each byte is
  // moved a bounded number of times however long the line.
  if (in_start_ > 0 && in_start_ >= in_.size() - in_start_) {
    in_.erase(0, in_start_);
    in_start_ = 0;
  }
  if (!chunk_) chunk_ = std::make_unique<char[]>(kReceiveBytes);
  size_t got = 0;
  const WireIo io = connection_->Receive(chunk_.get(), kReceiveBytes, &got, deadline);
  in_.append(chunk_.get(), got);
  return io;
}

bool ImapReplyReader::Fill(Deadline deadline) {
  const WireIo io = Receive(deadline);
  if (io == WireIo::kOk) return true;
  Lose(LossOf(io));
  return false;
}

// ---- lines and literals ------------------------------------------------------

// The next line's text without its CR LF into *line; at most `room` bytes.
bool ImapReplyReader::ReadLine(std::string* line, size_t room, Deadline deadline) {
  size_t scan = in_start_;
  for (;;) {
    const size_t lf = in_.find('\n', scan);
    if (lf != std::string::npos) {
      if (lf == in_start_ || in_[lf - 1] != '\r') {
        Lose(Loss::kProtocol, "a line ends in a line feed without a carriage return");
        return false;
      }
      if (lf - 1 - in_start_ > room) break;
      line->assign(in_, in_start_, lf - 1 - in_start_);
      in_start_ = lf + 1;
      return true;
    }
    // One byte more than room: a CR waiting for its LF.
    if (in_.size() - in_start_ > room + 1) break;
    const size_t scanned = in_.size() - in_start_;
    if (!Fill(deadline)) return false;
    scan = in_start_ + scanned;
  }
  Lose(Loss::kOverflow,
       "a line of more than " + std::to_string(limits_.line_bytes) + " bytes with its literals");
  return false;
}

// A literal of `size` bytes appended to *line after the CR LF of its mark.
bool ImapReplyReader::KeepLiteral(size_t size, std::string* line, Deadline deadline) {
  if (size > limits_.literal_bytes) {
    Lose(Loss::kOverflow, "a literal of " + std::to_string(size) + " bytes, more than " +
                              std::to_string(limits_.literal_bytes));
    return false;
  }
  if (line->size() + 2 + size > limits_.line_bytes) {
    Lose(Loss::kOverflow,
         "a line of more than " + std::to_string(limits_.line_bytes) + " bytes with its literals");
    return false;
  }
  line->append("\r\n");
  while (size > 0) {
    if (in_start_ == in_.size() && !Fill(deadline)) return false;
    const size_t n = std::min(size, in_.size() - in_start_);
    line->append(in_, in_start_, n);
    in_start_ += n;
    size -= n;
  }
  return true;
}

// The body's literal into the sink, under the low-speed rule; *deadline
// then gives the rest of the reply a window's time.
bool ImapReplyReader::ReadBody(size_t size, const BodySink& body, Deadline* deadline) {
  body.begin(size);
  const auto window = limits_.body_window;
  Deadline window_end = SteadyClock::now() + window;
  size_t left_at_window = size;
  while (size > 0) {
    if (in_start_ < in_.size()) {
      const size_t n = std::min(size, in_.size() - in_start_);
      body.take(std::string_view(in_).substr(in_start_, n));
      in_start_ += n;
      size -= n;
      continue;
    }
    const Deadline now = SteadyClock::now();
    if (now >= window_end) {
      const size_t came = left_at_window - size;
      if (came < std::min(limits_.body_bytes, left_at_window)) {
        Lose(Loss::kTimedOut, "the server sent a mail's body slower than " +
                                  std::to_string(limits_.body_bytes) + " bytes in " +
                                  WindowText(window));
        return false;
      }
      window_end = now + window;
      left_at_window = size;
    }
    const WireIo io = Receive(window_end);
    if (io == WireIo::kTimedOut) continue;  // the window is judged above
    if (io != WireIo::kOk) {
      Lose(LossOf(io));
      return false;
    }
  }
  *deadline = std::max(*deadline, SteadyClock::now() + window);
  return true;
}

// ---- filing --------------------------------------------------------------------

ImapReplyReader::Pending* ImapReplyReader::OwnerOf(const std::string& line, Pending* waited) {
  if (StartsWithNoCase(line, "* SEARCH")) {
    for (Pending& p : pending_) {
      if (p.search) return &p;
    }
  }
  return waited;
}

// Reads one line of the server's, with its literals, and files it.
bool ImapReplyReader::ReadOne(Pending* waited, const BodySink* body, bool* body_read,
                              Deadline* deadline) {
  std::string line;
  if (!ReadLine(&line, limits_.line_bytes, *deadline)) return false;
  if (!ReadLiterals(&line, body, body_read, deadline)) return false;
  return File(std::move(line), waited);
}

// The literals `line` announces, each kept in it or, for the body, given
// to the sink, and the rest of the line after each.
bool ImapReplyReader::ReadLiterals(std::string* line, const BodySink* body, bool* body_read,
                                   Deadline* deadline) {
  size_t segment = 0;  // where the text after the last literal begins
  for (;;) {
    size_t size = 0;
    const std::string_view text = std::string_view(*line).substr(segment);
    const LiteralMark mark = LiteralAtEnd(text, &size);
    if (mark == LiteralMark::kNone) return true;
    if (mark == LiteralMark::kBad) {
      Lose(Loss::kProtocol, "a literal's size is no number below 10^15");
      return false;
    }
    const bool is_body = body && !*body_read && BodyLiteralAhead(text);
    *body_read = *body_read || is_body;
    if (!(is_body ? ReadBody(size, *body, deadline) : KeepLiteral(size, line, *deadline))) {
      return false;
    }
    segment = line->size();
    std::string rest;
    if (!ReadLine(&rest, limits_.line_bytes - line->size(), *deadline)) return false;
    *line += rest;
  }
}

// Files a whole line with the command it belongs to: an untagged line with
// its command, a tagged one ends the command of its tag.
bool ImapReplyReader::File(std::string line, Pending* waited) {
  if (StartsWithNoCase(line, "* ")) {
    if (StartsWithNoCase(line, "* BYE")) bye_ = true;  // the tagged reply may still come
    Pending* owner = OwnerOf(line, waited);
    if (owner->lines.size() >= limits_.reply_lines ||
        owner->kept + line.size() > limits_.reply_bytes) {
      Lose(Loss::kOverflow, "more than " + std::to_string(limits_.reply_lines) + " lines or " +
                                std::to_string(limits_.reply_bytes) + " bytes for one command");
      return false;
    }
    owner->kept += line.size();
    owner->lines.push_back(std::move(line));
    return true;
  }
  if (StartsWithNoCase(line, "+")) {
    Lose(Loss::kProtocol, "a continuation request, though no command here asks for one");
    return false;
  }
  const size_t space = line.find(' ');
  if (space == std::string::npos) return true;
  const std::string_view tag = std::string_view(line).substr(0, space);
  const auto done = std::find_if(pending_.begin(), pending_.end(),
                                 [&](const Pending& p) { return p.tag == tag; });
  if (done != pending_.end()) {
    done->done = true;
    done->status = line.substr(space + 1);
  }
  return true;
}

// ---- the public calls ------------------------------------------------------------

std::string ImapReplyReader::Issue(std::string_view command, Deadline deadline) {
  if (lost()) return std::string();
  if (bye_) {
    Lose(Loss::kClosed);
    return std::string();
  }
  std::string tag = "g" + std::to_string(++tags_);
  std::string text = tag;
  text += ' ';
  text += command;
  text += "\r\n";
  const WireIo io = connection_->Send(text, deadline);
  if (io != WireIo::kOk) {
    Lose(LossOf(io));
    return std::string();
  }
  Pending& p = pending_.emplace_back();
  p.tag = tag;
  p.search = StartsWithNoCase(command, "UID SEARCH ");
  return tag;
}

Outcome ImapReplyReader::Reply(const std::string& tag, Deadline deadline,
                               std::vector<std::string>* lines, std::string* status,
                               const BodySink* body) {
  lines->clear();
  if (status) status->clear();
  if (lost()) return Outcome::kLost;
  const auto p = std::find_if(pending_.begin(), pending_.end(),
                              [&](const Pending& pending) { return pending.tag == tag; });
  if (tag.empty() || p == pending_.end()) {
    return Lose(Loss::kProtocol, "a reply was awaited for no command");
  }
  bool body_read = false;
  Deadline until = deadline;
  while (!p->done) {
    if (!ReadOne(&*p, body, &body_read, &until)) return Outcome::kLost;
  }
  *lines = std::move(p->lines);
  const std::string text = std::move(p->status);
  pending_.erase(p);
  if (in_start_ == in_.size()) {
    in_.clear();
    in_start_ = 0;
    if (in_.capacity() > kKeptCapacity) in_.shrink_to_fit();
  }
  if (status) *status = text;
  if (StartsWithNoCase(text, "OK")) return Outcome::kOk;
  std::chrono::milliseconds wait{0};
  if (ThrottleBackoff(text, kThrottleFallback, &wait)) {
    throttle_wait_ = wait;
    return Lose(Loss::kThrottled, text);
  }
  if (StartsWithNoCase(text, "NO")) return Outcome::kNo;
  return Outcome::kBad;
}

// ---- IDLE ----------------------------------------------------------------------

std::string ImapReplyReader::StartIdle(Deadline deadline, std::vector<std::string>* lines,
                                       std::string* status) {
  lines->clear();
  status->clear();
  const std::string tag = Issue("IDLE", deadline);
  if (tag.empty()) return tag;
  const auto p = std::prev(pending_.end());
  for (;;) {
    std::string line;
    bool body_read = false;
    if (!ReadLine(&line, limits_.line_bytes, deadline) ||
        !ReadLiterals(&line, nullptr, &body_read, &deadline)) {
      return std::string();
    }
    if (StartsWithNoCase(line, "+")) {
      *lines = std::move(p->lines);
      p->lines.clear();
      p->kept = 0;
      return tag;
    }
    if (!File(std::move(line), &*p)) return std::string();
    if (p->done) {
      // Answered instead of idling: the server will not.
      *lines = std::move(p->lines);
      *status = p->status;
      pending_.erase(p);
      return std::string();
    }
  }
}

bool ImapReplyReader::HasWholeLine() const {
  return in_.find('\n', in_start_) != std::string::npos;
}

IdleLine ImapReplyReader::NextIdleLine(Deadline deadline, std::string* line) {
  line->clear();
  if (lost()) return IdleLine::kLost;
  while (!HasWholeLine()) {
    // A quiet spell is what IDLE is for: no loss, and the bytes of a line
    // begun stay for the next call.
    const WireIo io = Receive(deadline);
    if (io == WireIo::kTimedOut) return IdleLine::kQuiet;
    if (io == WireIo::kStopped) return IdleLine::kStopped;
    if (io != WireIo::kOk) {
      Lose(LossOf(io));
      return IdleLine::kLost;
    }
    if (in_.size() - in_start_ > limits_.line_bytes) break;  // ReadLine says why
  }
  // The rest of a line (and a literal in it) is the server's to send at once.
  Deadline rest = SteadyClock::now() + limits_.body_window;
  bool body_read = false;
  if (!ReadLine(line, limits_.line_bytes, rest) ||
      !ReadLiterals(line, nullptr, &body_read, &rest)) {
    return IdleLine::kLost;
  }
  if (!StartsWithNoCase(*line, "* ")) {
    // A tagged line ends the IDLE from the server's side; a continuation
    // is no answer here.
    Lose(Loss::kProtocol, "the server ended the IDLE with \"" + line->substr(0, 80) + "\"");
    return IdleLine::kLost;
  }
  if (StartsWithNoCase(*line, "* BYE")) {
    bye_ = true;
    Lose(Loss::kClosed);
    return IdleLine::kLost;
  }
  return IdleLine::kLine;
}

Outcome ImapReplyReader::EndIdle(const std::string& tag, Deadline deadline,
                                 std::vector<std::string>* lines) {
  lines->clear();
  if (lost()) return Outcome::kLost;
  const WireIo io = connection_->Send("DONE\r\n", deadline);
  if (io != WireIo::kOk) return Lose(LossOf(io));
  return Reply(tag, deadline, lines);
}

Outcome ImapReplyReader::Run(std::string_view command, Deadline deadline,
                             std::vector<std::string>* lines, std::string* status,
                             const BodySink* body) {
  return Reply(Issue(command, deadline), deadline, lines, status, body);
}

}  // namespace mailbox

// A password or token read from its file. It lives in one buffer that is
// wiped when the owner goes, is never copied, and has no way to be printed.
// Once the process holds one it leaves no core file (platform::
// ForbidCoreDumps), so a crash does not put the secret on the disk.
#pragma once

#include <string.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace mailbox {

// The most a file holding a secret may hold: a password, a token or a
// private key are a few kilobytes.
constexpr int64_t kMaxSecretFile = 64 * 1024;

// Reads the whole of a file that holds a secret into *text (replacing what
// it held; reserved up front, so that wiping *text wipes every copy). The
// file is opened once, never through a symbolic link, and judged on what
// was opened before a byte is read: a regular file of this process's user
// that nobody else may read or write (mode 0600 or tighter), of at most
// kMaxSecretFile bytes. So no file swapped in after a look at the name is
// read. False with *problem, one line for the operator that names the file
// and what to do (never its content), and *text empty otherwise.
bool ReadSecretFile(const std::string& path, std::string* text, std::string* problem);

// A string that holds a secret for a moment (a private key's text, a form
// posted, an endpoint's reply), wiped when it goes.
class WipedText {
 public:
  WipedText() = default;
  ~WipedText() { Wipe(); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  std::string& get() { return text_; }
  const std::string& text() const { return text_; }
  void Wipe() {
    if (!text_.empty()) explicit_bzero(&text_[0], text_.size());
    text_.clear();
  }

 private:
  std::string text_;
};

// A secret held for as long as its owner lives: never copied, no way to be
// printed, wiped when it goes or is replaced.
class Secret {
 public:
  // Reads the first line of the file (its line end dropped), judged as
  // ReadSecretFile judges it. False when the file is refused or cannot be
  // read, or that line is empty, with the reason in *problem when given;
  // the secret is then empty.
  bool Load(const std::string& path, std::string* problem = nullptr);

  // Takes a value that came from elsewhere (a token endpoint's reply).
  void Assign(std::string_view value);

  bool empty() const { return value_.text().empty(); }
  const char* c_str() const { return value_.text().c_str(); }

 private:
  WipedText value_;
};

}  // namespace mailbox

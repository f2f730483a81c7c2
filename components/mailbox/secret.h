// A password or token read from its file. It lives in one buffer that is
// wiped when the owner goes, is never copied, and has no way to be printed.
#pragma once

#include <string.h>

#include <string>
#include <string_view>

namespace mailbox {

class Secret {
 public:
  Secret() = default;
  ~Secret() { Wipe(); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  // Reads the first line of the file (its line end dropped). False when the
  // file cannot be read or that line is empty; the secret is then empty.
  bool Load(const std::string& path);

  // Takes a value that came from elsewhere (a token endpoint's reply).
  void Assign(std::string_view value) {
    Wipe();
    value_.reserve(value.size() + 1);
    value_.assign(value.data(), value.size());
  }

  bool empty() const { return value_.empty(); }
  const char* c_str() const { return value_.c_str(); }

 private:
  void Wipe() {
    if (!value_.empty()) explicit_bzero(&value_[0], value_.size());
    value_.clear();
  }
  std::string value_;
};

}  // namespace mailbox

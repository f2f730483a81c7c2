// Scratch folders for tests, under TMPDIR when it is set (else /tmp).
#pragma once

#include <string>

namespace testing_support {

// A fresh folder PREFIX.XXXXXX under the temporary folder; empty when none
// could be made.
std::string MakeTempDir(const std::string& prefix);

// Removes `path` and everything below it, links not followed.
void RemoveTree(const std::string& path);

// A fresh folder, removed with everything in it when the owner goes (unless
// Keep() was called, to look at what a failed test left).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "test") : path_(MakeTempDir(prefix)) {}
  ~TempDir() {
    if (!keep_ && !path_.empty()) RemoveTree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace testing_support

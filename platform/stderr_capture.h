// Standard error taken aside for a while: what the process writes to
// descriptor 2 (its own lines, and those of components that print straight
// to it) goes into an anonymous file in memory instead, for the owner to
// read back and pass on as it sees fit; `mailgate check` passes each line
// on once, although its probes and the connector's own run the same parts.
//
//   platform::StderrCapture capture;   // from here, fd 2 is the file
//   std::string text = capture.Take(); // what was written since the last Take
//   capture.Pass(text);                // onto the real standard error
//   // when it goes, fd 2 is standard error again
#pragma once

#include <string>
#include <string_view>

namespace platform {

class StderrCapture {
 public:
  // When the file cannot be made or put in place, nothing is taken aside:
  // Take gives nothing and lines go to standard error as before.
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  bool active() const { return saved_ >= 0; }
  // Everything written to descriptor 2 since the last call.
  std::string Take();
  // Writes `text` to the real standard error.
  void Pass(std::string_view text);

 private:
  int file_ = -1;   // the anonymous file standing in for descriptor 2
  int saved_ = -1;  // the real standard error, while it is set aside
  long long read_ = 0;
};

}  // namespace platform

// What a call of a store, a transport or a token source came to: a result
// code of the connector's contract, a reason for a person, and the errno of
// a system call that failed. The part that failed says why; the connector
// decides what to print, and prints it once.
//
//   Result::Ok()                                           -> ok(), Text() ""
//   Result::Fail(kDeleteFailed, "cannot mark mail 42 deleted")
//   Result::Fail(kMoveFailed, "cannot rename new/x into .Processed", ENOSPC)
//       .Text()  -> "cannot rename new/x into .Processed: No space left on device"
//
// A reason never holds a secret; a server's own words may be in it, and the
// connector cleans them before they are shown (complain.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "connector/contract.h"
#include "platform/files.h"

namespace mailbox {

struct Result {
  int32_t code = connector::kOk;
  std::string reason;  // empty for kOk, and where the code says all
  int error = 0;       // errno of the system call that failed, else 0

  static Result Ok() { return Result(); }
  static Result Fail(int32_t code, std::string reason, int error = 0) {
    Result r;
    r.code = code;
    r.reason = std::move(reason);
    r.error = error;
    return r;
  }
  bool ok() const { return code == connector::kOk; }
  // The reason, ending with the system's text for `error` when there is one.
  std::string Text() const {
    return error == 0 ? reason : reason + ": " + platform::ErrorText(error);
  }
};

// What a part says beside its results, that fails no call: a claim that
// lapsed and waits again, a listed mail left in its folder, a connection
// that was lost and could not be opened again. The connector lends each
// part one and tells what it holds after each call, with the call's result.
class Notes {
 public:
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  // The notes so far, oldest first; none are kept after.
  std::vector<std::string> Take() {
    std::vector<std::string> lines;
    lines.swap(lines_);
    return lines;
  }

 private:
  std::vector<std::string> lines_;
};

// Adds `line` to `notes`; a part made without notes says nothing.
inline void Note(Notes* notes, std::string line) {
  if (notes) notes->Add(std::move(line));
}

}  // namespace mailbox

// The lines of a set-up check, as `mailgate check` and a component's own
// check (connector_check.h) write them, and the checks both make: folders
// and files by this user's rights, and the keys of a settings section.
//
//   folder Inbox /var/lib/mailgate/mailbox/inbox: ok
//   folder OutputDirectory /srv/received: missing; mkdir -p /srv/received
//   settings key [Mailbox] Inbx: unknown; did you mean Inbox?
//   imap badmail folder "Badmail": ok; missing, it will be created when a mail first goes there
//
// Each line is "WHAT: ok", "WHAT: ok; NOTE" or "WHAT: what is wrong; how to
// put it right".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/codec.h"
#include "platform/rights.h"

namespace connector {

class CheckReport {
 public:
  void Ok(const std::string& what) { Add({what + ": ok", false}); }
  // An ok line that tells something worth knowing: what the gateway will do.
  void OkWithNote(const std::string& what, const std::string& note) {
    Add({what + ": ok; " + note, false});
  }
  void Wrong(const std::string& what, const std::string& problem) {
    Add({what + ": " + problem, true});
  }
  void Add(CheckLine line);

  int failures() const { return failures_; }
  const std::vector<CheckLine>& lines() const { return lines_; }
  // Called with each line as it is added (mailgate prints them as they come).
  void OnLine(std::function<void(const CheckLine&)> on_line) { on_line_ = std::move(on_line); }

 private:
  std::vector<CheckLine> lines_;
  int failures_ = 0;
  std::function<void(const CheckLine&)> on_line_;
};

// "0640" for a mode.
std::string Octal(mode_t mode);

// What this user may not do with `path`, and how to let it:
//   "user fax may not read and write it (mode 0500, owner fax); chown fax P and chmod u+rwx P"
std::string RightsProblem(const std::string& path, const platform::Rights& rights, bool need_write);

struct FolderUse {
  bool maildir = false;    // it must also hold new/ and cur/
  bool must_exist = true;  // false: the gateway makes it, so its parent must let it
};

// A folder the gateway reads and writes: one line for `what`.
void CheckFolder(const std::string& what, const std::string& path, FolderUse use,
                 CheckReport* report);

// A file the gateway reads: one line for `what`.
void CheckFile(const std::string& what, const std::string& path, CheckReport* report);

// The known name nearest to `name` by edit distance, ignoring case; ties go
// to the earlier name. NearestName("Inbx", {"Inbox", "Outbox"}) is "Inbox".
std::string NearestName(std::string_view name, const std::vector<std::string>& names);

// A line for each key of `section` in the settings file's `text` that is
// none of `known` (ignoring case), naming the nearest known one. The number
// of such keys.
int CheckSectionKeys(std::string_view text, const std::string& section,
                     const std::vector<std::string>& known, CheckReport* report);

}  // namespace connector

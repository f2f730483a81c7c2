// mailgate check: walks an operator's set-up the way a person would before
// going live, and prints one line per check on standard output:
//
//   settings file /var/lib/mailgate/Data/DRIVER.INI: ok
//   settings key [Mailbox] Inbx: unknown; did you mean Inbox?
//   folder Inbox /var/lib/mailgate/mailbox/inbox: missing; make it a Maildir: mkdir -p ...
//   secret SmtpPasswordFile /etc/mailgate/secrets/smtp: mode 0644 lets others read it; chmod 600
//   ... connector TestConnection: ok smtp sender smtp://127.0.0.1:1: cannot connect (...); check
//   SmtpUrl and that the server runs
//
// Each line is "WHAT: ok" or "WHAT: what is wrong; how to put it right".
// Secrets are read to prove they work and never printed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gateway {

struct CheckSetup {
  std::string driver;     // the driver library mailgate would load
  std::string connector;  // --connector, or empty for the component registry
  std::string data_dir;   // the service's data directory, with a trailing slash
  std::string store;      // the message store, with a trailing slash
};

// Runs every check from the working directory (the caller has entered it).
// 0 when every check passed, 3 otherwise.
int RunCheck(const CheckSetup& setup);

// The known name nearest to `name` by edit distance, ignoring case; ties go
// to the earlier name. NearestName("Inbx", {"Inbox", "Outbox"}) is "Inbox".
std::string NearestName(std::string_view name, const char* const* names, size_t count);

}  // namespace gateway

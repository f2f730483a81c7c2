// mailgate check: walks an operator's set-up the way a person would before
// going live, and prints one line per check on standard output:
//
//   driver /usr/lib/mailgate/$28eo32.so: ok
//   settings file /var/lib/mailgate/Data/DRIVER.INI: ok
//   settings key [ExchangeOnline] Tracelogs: unknown; did you mean TraceLog?
//   folder store /var/lib/mailgate/Data/store: ok
//   connector component: ok
//   ... then the component's own lines (connector/connector_check.h), or
//   connector TestConnection: result 9: Unable to search Exchange inbox folder. Check permissions.
//
// Each line is "WHAT: ok" or "WHAT: what is wrong; how to put it right".
// mailgate checks what is the service's own: the driver library, the
// settings file and the driver's keys, the data folder and the message
// store. Everything of the connector (its keys, folders, secrets and
// servers) is the component's to check; mailgate links none of its code.
#pragma once

#include <string>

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

}  // namespace gateway

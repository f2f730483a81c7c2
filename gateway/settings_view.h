// mailgate settings: the settings the gateway runs with, in the settings
// file's own format, so that they can be pasted into a support request or
// back into a file. Keys the file sets are shown as written; keys it leaves
// out are shown commented out with what they default to; a secret file is
// named with its mode, and what it holds is never read.
//
//   ; The settings mailgate runs with, from /var/lib/mailgate/Data/DRIVER.INI (mode 0640).
//   [Mailbox]
//   Inbox=imaps://outlook.office365.com:993/INBOX
//   ; a secret file, mode 0600; what it holds is not shown
//   OAuth2KeyFile=/etc/mailgate/secrets/app-key.pem
//   ;KeepProcessedDays=7
//   ; OAuth2Scope is not set: the service's own .default scope
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace gateway {

// What a line before a secret file's key says of it, given the path as
// written: "mode 0600", "missing", ...
using DescribeFile = std::function<std::string(const std::string& path)>;

// The text `mailgate settings` prints for the settings file `path` whose
// text is `text`, its mode told as `mode` ("0640").
std::string SettingsView(std::string_view text, const std::string& path, const std::string& mode,
                         const DescribeFile& describe);

// Prints the view of the settings file at `path`; 0, or 2 with one line on
// standard error when the file cannot be read.
int RunSettings(const std::string& path);

}  // namespace gateway

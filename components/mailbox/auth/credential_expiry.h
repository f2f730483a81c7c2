// How long the application's credentials remain valid: the certificate's
// own end date, and the client secret's as the administrator wrote it into
// OAuth2SecretExpires (the gateway cannot read it: that needs directory
// permissions a mail application does not hold). `mailgate check` tells it
// and the service warns of it a day at a time, so that an expired
// credential is seen coming instead of found as an outage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "components/mailbox/auth/token_endpoint.h"

namespace mailbox {

// From this many days before the end a credential is warned of, and from
// this many the check fails.
constexpr int64_t kExpiryWarnDays = 30;
constexpr int64_t kExpiryFailDays = 14;

enum class ExpiryLevel { kOk, kWarn, kFail };

struct Expiry {
  ExpiryLevel level = ExpiryLevel::kOk;
  int64_t days_left = 0;  // whole days from now to the end; below 0 once it has passed
  int64_t ends = 0;       // seconds since 1970, UTC
};

// The level of a credential that ends at `ends`, seen at `now`:
//   31 days left -> kOk, 30 -> kWarn, 15 -> kWarn, 14 -> kFail, passed -> kFail
Expiry ExpiryAt(int64_t ends, int64_t now);

// "2027-06-30" as the start of that day, UTC; false for anything that is
// not such a date.
bool ParseExpiryDate(std::string_view text, int64_t* at);

// The day of `at` (UTC) as "2027-06-30".
std::string DateText(int64_t at);

// What a line says of it:
//   "valid for 200 more days, until 2027-07-05"
//   "expires in 10 days, on 2027-07-05"
//   "expired on 2027-07-05"
std::string ExpiryText(const Expiry& expiry);

// The end date of the certificate in `certificate_file`, and whether the
// key in `key_file` belongs to it (the key is read, never shown). False
// with *why when either cannot be used.
bool ReadCertificateEnd(const std::string& certificate_file, const std::string& key_file,
                        int64_t* ends, std::string* why);

// The warning the service writes about the credentials in `settings`, at
// most one a day for each (a process-wide memory of the day last told);
// empty when none is due. Nothing secret is read but the key, which only
// proves it belongs.
//   "the OAuth2 client secret of client X expires in 12 days, on 2027-06-30; add a new one ..."
std::string DueExpiryWarning(const OAuth2Settings& settings, int64_t now);

// The line put before a refused grant's reason when the credential it
// used has expired: by the endpoint's word (AADSTS7000222, or AADSTS700027
// for a key "expired"), or by the certificate's own end date or the
// secret's written one. Empty when the refusal is not of an expired one.
//   "the OAuth2 client secret of client X has expired (AADSTS7000222); add a new one ..."
std::string ExpiredCredentialLine(const OAuth2Settings& settings, const std::string& refusal,
                                  int64_t now);

}  // namespace mailbox

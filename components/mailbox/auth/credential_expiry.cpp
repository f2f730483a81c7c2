/*
 * Turns a credential's end time into a level and a message, and decides when the service warns of
 * it. ExpiryAt counts the whole days left with floored division and grades them against the warn
 * and fail thresholds; ExpiryText words the result with the help of DateText. DueExpiryWarning and
 * ExpiredCredentialLine take the end either from the certificate, read through the client
 * assertion code, or from the secret's written date, parsed by ParseExpiryDate. DueExpiryWarning
 * keeps a process-wide map, so each credential is told of at most once per UTC day.
 */
#include "components/mailbox/auth/credential_expiry.h"

#include <cstdio>
#include <ctime>
#include <map>

#include "components/mailbox/auth/client_assertion.h"
#include "components/mailbox/civil_time.h"

namespace mailbox {
namespace {

constexpr int64_t kDay = 86400;

// Division rounded toward minus infinity: C++ truncates toward zero, so one is taken off when
// there is a remainder and the signs differ. For example, -1 / 86400 gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Expiry ExpiryAt(int64_t ends, int64_t now) {
  Expiry e;
  e.ends = ends;
  // For example, 129600 s (1.5 days) ahead gives 1, and 43200 s (half a day) past gives -1.
  e.days_left = FloorDiv(ends - now, kDay);
  // An end at or before now fails, and so does one 14 or fewer days away; 15 to 30 days warn, and
  // anything further stays kOk.
  if (ends <= now || e.days_left <= kExpiryFailDays) {
    e.level = ExpiryLevel::kFail;
  } else if (e.days_left <= kExpiryWarnDays) {
    e.level = ExpiryLevel::kWarn;
  }
  // An end exactly at now floors to 0 days; forcing -1 makes ExpiryText say expired rather than
  // today.
  if (ends <= now && e.days_left >= 0) e.days_left = -1;
  return e;
}

bool ParseExpiryDate(std::string_view text, int64_t* at) {
  CivilTime day;
  size_t i = 0;
  auto dash = [&] { return i < text.size() && text[i++] == '-'; };
  // ReadDigits reads the year, month and day with widths 4, 2 and 2, with a dash between each.
  // Nothing may follow, the year must be 1970 or later, and a false result from CivilSeconds also
  // rejects the date.
  return ReadDigits(text, &i, 4, &day.year) && dash() && ReadDigits(text, &i, 2, &day.month) &&
         dash() && ReadDigits(text, &i, 2, &day.day) && i == text.size() && day.year >= 1970 &&
         CivilSeconds(day, 0, at);
}

std::string DateText(int64_t at) {
  const time_t t = static_cast<time_t>(at);
  struct tm utc = {};
  gmtime_r(&t, &utc);
  // 48 bytes leave room for any int year that snprintf may print.
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday);
  return text;
}

std::string ExpiryText(const Expiry& e) {
  const std::string date = DateText(e.ends);
  // Order matters: a passed end is told first, then the long form for kOk, then today, then the
  // count of days.
  if (e.days_left < 0) return "expired on " + date;
  if (e.level == ExpiryLevel::kOk) {
    return "valid for " + std::to_string(e.days_left) + " more days, until " + date;
  }
  if (e.days_left == 0) return "expires today, on " + date;
  return "expires in " + std::to_string(e.days_left) + (e.days_left == 1 ? " day" : " days") +
         ", on " + date;
}

bool ReadCertificateEnd(const std::string& certificate_file, const std::string& key_file,
                        int64_t* ends, std::string* why) {
  return oauth2::CertificateEnd(certificate_file, key_file, ends, why);
}

std::string DueExpiryWarning(const OAuth2Settings& s, int64_t now) {
  // What was last told of each credential, by the day it was told on.
  static std::map<std::string, int64_t> told;
  std::string text;
  auto due = [&](const std::string& key, const Expiry& e, const std::string& what,
                 const std::string& mend) {
    // Only kWarn and kFail credentials that have not yet expired are told here; an expired one is
    // told by ExpiredCredentialLine when the endpoint refuses it.
    if (e.level == ExpiryLevel::kOk || e.days_left < 0) return;
    // The UTC day number since 1970; a second call on the same day finds it in told and adds
    // nothing.
    const int64_t today = FloorDiv(now, kDay);
    auto it = told.find(key);
    if (it != told.end() && it->second == today) return;
    told[key] = today;
    if (!text.empty()) text += "\n";
    text += what + " " + ExpiryText(e) + "; " + mend;
  };
  int64_t ends = 0;
  std::string why;
  // A certificate with its key takes precedence over a secret, and a secret is judged only if its
  // expiry date parses.
  if (!s.certificate_file.empty() && !s.key_file.empty()) {
    if (ReadCertificateEnd(s.certificate_file, s.key_file, &ends, &why)) {
      due("certificate " + s.certificate_file, ExpiryAt(ends, now),
          "the OAuth2 certificate " + s.certificate_file + " of client " + s.client_id,
          "upload a new certificate to the app registration and name it in "
          "OAuth2CertificateFile");
    }
  } else if (!s.secret_file.empty() && ParseExpiryDate(s.secret_expires, &ends)) {
    due("secret " + s.client_id, ExpiryAt(ends, now),
        "the OAuth2 client secret of client " + s.client_id,
        "add a new one to the app registration, write its Value into OAuth2SecretFile and its "
        "expiry date into OAuth2SecretExpires");
  }
  return text;
}

std::string ExpiredCredentialLine(const OAuth2Settings& s, const std::string& refusal,
                                  int64_t now) {
  const bool certificate = !s.certificate_file.empty() && !s.key_file.empty();
  int64_t ends = 0;
  std::string why;
  bool expired = false;
  if (certificate) {
    // Either the endpoint's refusal text or the credential's own end decides; for a certificate,
    // the key must still prove it belongs before the certificate's date is used.
    expired = (refusal.find("AADSTS700027") != std::string::npos &&
               refusal.find("expired") != std::string::npos) ||
              (ReadCertificateEnd(s.certificate_file, s.key_file, &ends, &why) && ends <= now);
  } else {
    expired = refusal.find("AADSTS7000222") != std::string::npos ||
              (ParseExpiryDate(s.secret_expires, &ends) && ends <= now);
  }
  if (!expired) return std::string();
  if (certificate) {
    return "the OAuth2 certificate " + s.certificate_file + " of client " + s.client_id +
           " has expired, and the token endpoint refuses it; upload a new certificate to the app "
           "registration and name it in OAuth2CertificateFile with its key in OAuth2KeyFile";
  }
  return "the OAuth2 client secret of client " + s.client_id +
         " has expired, and the token endpoint refuses it; add a new one to the app "
         "registration, write its Value into OAuth2SecretFile and its expiry date into "
         "OAuth2SecretExpires";
}

}  // namespace mailbox

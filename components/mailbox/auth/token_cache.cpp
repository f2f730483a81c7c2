#include "components/mailbox/auth/token_cache.h"

#include <algorithm>

#include "connector/contract.h"

namespace mailbox {
namespace {

// Refused grants wait this long, so a poll loop does not hammer the endpoint.
constexpr std::chrono::seconds kRefusalPause(60);

}  // namespace

TokenCache::TokenCache(std::function<Clock::time_point()> clock) : clock_(std::move(clock)) {}

Result TokenCache::Get(const std::string& key, const Ask& ask, Secret* token) {
  token->Assign("");
  std::unique_ptr<Grant>& grant = grants_[key];
  if (!grant) grant = std::make_unique<Grant>();
  const Clock::time_point now = clock_ ? clock_() : Clock::now();
  if (grant->token.empty() || now >= grant->good_until) {
    if (now < grant->refused_until) {
      return Result::Fail(connector::kCredentialsMissing,
                          grant->refusal + "; not asked again for a minute");
    }
    int64_t lifetime = 0;
    const Result asked = ask(&grant->token, &lifetime);
    if (!asked.ok()) {
      grant->token.Assign("");
      if (asked.code == connector::kCredentialsMissing) {
        grant->refusal = asked.Text();
        grant->refused_until = now + kRefusalPause;
      }
      return asked;
    }
    // Renewed a little before it runs out, so a token is not refused in
    // the middle of a session; a tenth of its life, five minutes at most.
    const int64_t margin = std::min<int64_t>(300, lifetime / 10);
    grant->good_until = now + std::chrono::seconds(lifetime - margin);
    grant->refused_until = Clock::time_point();
  }
  token->Assign(grant->token.c_str());
  return Result::Ok();
}

void TokenCache::Refused(const std::string& key) {
  const auto found = grants_.find(key);
  if (found == grants_.end() || !found->second) return;
  found->second->token.Assign("");
  found->second->good_until = Clock::time_point();
}

}  // namespace mailbox

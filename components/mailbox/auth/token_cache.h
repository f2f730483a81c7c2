// The tokens of the client-credentials grants that the logins of one
// connector share: each kept until shortly before it runs out, so IMAP,
// SMTP and Graph ask the endpoint once between them however often they log
// in; a grant the endpoint refused is not asked again for a minute, so a
// poll loop does not hammer it.
//
// A grant is known by its key (endpoint, client, scope and secret). The
// connector owns one cache and lends it to the parts it makes; its calls
// all come on the service's thread, so the cache has no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "components/mailbox/auth/secret.h"
#include "components/mailbox/result.h"

namespace mailbox {

class TokenCache {
 public:
  using Clock = std::chrono::steady_clock;
  // Asks the endpoint: kOk with the token and its lifetime in seconds, or
  // why not (see oauth2::AskTokenEndpoint).
  using Ask = std::function<Result(Secret* token, int64_t* lifetime_seconds)>;

  // `clock` tells a token's age (tests move it); empty: the steady clock.
  explicit TokenCache(std::function<Clock::time_point()> clock = {});
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // The grant's token into *token: the kept one while it is good for a
  // while yet, else one that `ask` brings. A refusal is kept for a minute,
  // and told again ("...; not asked again for a minute") without asking.
  Result Get(const std::string& key, const Ask& ask, Secret* token);

  // A server refused the grant's token: the next Get asks for a new one.
  void Refused(const std::string& key);

 private:
  struct Grant {
    Secret token;
    Clock::time_point good_until;     // renewed after this moment
    Clock::time_point refused_until;  // a refused grant is not asked again before this
    std::string refusal;              // why it was refused, for the calls meanwhile
  };

  std::function<Clock::time_point()> clock_;
  std::map<std::string, std::unique_ptr<Grant>> grants_;
};

}  // namespace mailbox

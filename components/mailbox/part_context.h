// What the connector lends every store and transport it makes from the
// settings: where the part's notes go (result.h), and the tokens the logins
// of all its parts share (auth/token_cache.h). Both outlive the parts.
#pragma once

#include <memory>

#include "components/mailbox/auth/token_cache.h"
#include "components/mailbox/result.h"

namespace mailbox {

struct PartContext {
  Notes* notes = nullptr;              // null: the part's notes are dropped
  std::shared_ptr<TokenCache> tokens;  // null: each login keeps tokens of its own
};

}  // namespace mailbox

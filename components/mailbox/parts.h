// The store and the transport the settings choose, made once and made
// again only when the settings change: the connector reads the settings at
// every call and hands them to Update, which compares them with the ones
// the parts were made from. So a poll loop keeps one IMAP session, one
// Graph connection and one SMTP connection, and the tokens, listings and
// badmail folder id the parts keep, for as long as the settings stay.
//
// Adding a store or a transport is its own folder, its settings, and one
// line in the table of parts.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "components/mailbox/part_context.h"
#include "components/mailbox/settings.h"
#include "components/mailbox/stores/store.h"
#include "components/mailbox/transports/transport.h"

namespace mailbox {

class Parts {
 public:
  // `context` is lent to every part made; what it points to outlives them.
  explicit Parts(PartContext context) : context_(std::move(context)) {}

  // The parts of `settings`: those made before while the settings are the
  // same, else new ones (the old ones end first, an IMAP session with
  // LOGOUT).
  void Update(const Settings& settings);

  // Null when the settings name none.
  MailStore* store() const { return store_.get(); }
  Transport* transport() const { return transport_.get(); }
  // The mailbox the store's identifiers belong to in the settling journal;
  // empty for a store that keeps its own failed settling (the Maildir's
  // claimed folder) and needs no journal.
  const std::string& mailbox() const { return mailbox_; }

 private:
  PartContext context_;
  std::optional<Settings> made_from_;
  std::unique_ptr<MailStore> store_;
  std::string mailbox_;
  std::unique_ptr<Transport> transport_;
};

// True when every setting of `a` equals that of `b`. Every member of
// Settings must be compared here: a setting left out would not remake the
// parts when it changes.
bool SameSettings(const Settings& a, const Settings& b);

}  // namespace mailbox

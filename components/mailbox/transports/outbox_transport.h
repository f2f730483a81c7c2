// The outbox transport: sent mail written into a Maildir (LF line ends),
// for another program to pick up.
#pragma once

#include <memory>

#include "components/mailbox/settings.h"
#include "components/mailbox/transports/transport.h"

namespace mailbox {

// The transport of the settings' Outbox Maildir.
std::unique_ptr<Transport> MakeOutboxTransport(const Settings& settings);

}  // namespace mailbox

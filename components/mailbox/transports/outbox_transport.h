// The outbox transport: sent mail written into a Maildir (LF line ends),
// for another program to pick up; delivered only once it is on the disk
// for good (DeliverToMaildir).
#pragma once

#include <memory>

#include "components/mailbox/part_context.h"
#include "components/mailbox/settings.h"
#include "components/mailbox/transports/transport.h"

namespace mailbox {

// The transport of the settings' Outbox Maildir.
std::unique_ptr<Transport> MakeOutboxTransport(const Settings& settings,
                                               const PartContext& context);

}  // namespace mailbox

// Sending through Microsoft Graph as the mailbox's user.
//
// A mail whose MIME text, in base64, fits Graph's request size limit (4 MB:
// 4,000,000 bytes) goes in one call: POST /users/{user}/sendMail with the
// base64 text as text/plain. A larger one goes as a draft: the mail without
// its files is created from MIME (POST /users/{user}/messages), each file
// is attached to it (a small one by POST .../attachments, one of 3 MB or
// more through an upload session in chunks of at most 4 MB, PUT to the
// session's own URL without the bearer token), and the draft is sent (POST
// .../send, with no body and so no body type). A draft left half made by a
// failure is deleted.
#pragma once

#include <memory>

#include "components/mailbox/net/graph_client.h"
#include "components/mailbox/transports/transport.h"

namespace mailbox {

struct GraphTransportSettings {
  GraphAccount account;
};

// `credentials` must outlive the transport.
std::unique_ptr<Transport> MakeGraphTransport(const GraphTransportSettings& settings,
                                              CredentialSource* credentials);
// The transport keeps `credentials` alive as long as it lives.
std::unique_ptr<Transport> MakeGraphTransport(const GraphTransportSettings& settings,
                                              std::shared_ptr<CredentialSource> credentials);

}  // namespace mailbox

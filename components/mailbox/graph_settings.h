// The Graph store and transport made from the settings, for the component's
// factory: `GraphUser` set picks them, for received and for sent mail.
#pragma once

#include <memory>

#include "components/mailbox/auth/credentials.h"
#include "components/mailbox/part_context.h"
#include "components/mailbox/settings.h"
#include "components/mailbox/stores/store.h"
#include "components/mailbox/transports/transport.h"

namespace mailbox {

// The scope Graph's tokens are asked for unless OAuth2Scope names another.
constexpr char kGraphScope[] = "https://graph.microsoft.com/.default";

// True when the settings name a Graph mailbox.
bool GraphChosen(const Settings& settings);

// What the Graph calls log in with: the token of GraphTokenFile when it is
// set, else the client-credentials grant when OAuth2ClientId is set (its
// tokens kept in `tokens`), else a source that only explains what is
// missing.
std::shared_ptr<CredentialSource> MakeGraphCredentials(const Settings& settings,
                                                       std::shared_ptr<TokenCache> tokens);

std::unique_ptr<MailStore> MakeGraphStore(const Settings& settings, const PartContext& context);
std::unique_ptr<Transport> MakeGraphTransport(const Settings& settings, const PartContext& context);

// What `mailgate check` learns of a Graph mailbox without changing it: a
// token had, then the mail folder read with it. The reasons go to standard
// error (complain.h).
enum class GraphProbe {
  kOk,
  kNoToken,           // no token file, no client, or the endpoint refused the client
  kTokenUnreachable,  // the token endpoint cannot be reached
  kUnreachable,       // Graph cannot be reached (or its certificate does not verify)
  kRefused,           // Graph refused the token or the mailbox (401, 403)
  kNoFolder,          // no such user or folder (404)
  kFailed,            // another answer; *status holds it
};
// With `badmail`, once the folder was read, whether the badmail folder
// (GraphBadmailFolder) is there; it is never made here, and *badmail is
// left as it was when that cannot be told. With `answer`, a refusal in
// the service's own words: the token endpoint's reason, or Graph's status
// and error code ("403 ErrorAccessDenied").
GraphProbe ProbeGraph(const Settings& settings, long* status, FolderLook* badmail = nullptr,
                      std::string* answer = nullptr);

}  // namespace mailbox

// A mailbox in Microsoft 365 reached through Microsoft Graph: a user's mail
// folder (the inbox unless the settings name another), oldest mail first.
//
//   List          GET  /users/{user}/mailFolders/{folder}/messages
//                        ?$select=id&$orderby=receivedDateTime asc&$top=N,
//                      following @odata.nextLink to the last page
//   Fetch         GET  /users/{user}/messages/{id}/$value   (the MIME, into a temporary file)
//   Delete        DELETE /users/{user}/messages/{id}        (Exchange keeps it in Deleted Items)
//   MoveToBadmail POST /users/{user}/messages/{id}/move {"destinationId": badmail}
//                 where badmail is the top-level folder of that display name,
//                 looked up (GET /mailFolders?$filter=displayName eq '...') and
//                 created (POST /mailFolders) when missing, then kept.
//
// The folder setting is used as written in the URL: a well-known name
// (inbox) or a folder id.
#pragma once

#include <memory>
#include <string>

#include "components/mailbox/graph_client.h"
#include "components/mailbox/store.h"

namespace mailbox {

struct GraphStoreSettings {
  GraphAccount account;
  std::string folder = "inbox";
  std::string badmail_folder = "Badmail";  // a display name
  // Where fetched mail is written while the driver converts it; empty:
  // $TMPDIR, else /tmp.
  std::string temp_directory;
  int page_size = 100;  // $top: Graph takes 1 to 1000
};

// `credentials` must outlive the store.
std::unique_ptr<MailStore> MakeGraphStore(const GraphStoreSettings& settings,
                                          CredentialSource* credentials);
// The store keeps `credentials` alive as long as it lives.
std::unique_ptr<MailStore> MakeGraphStore(const GraphStoreSettings& settings,
                                          std::shared_ptr<CredentialSource> credentials);

}  // namespace mailbox

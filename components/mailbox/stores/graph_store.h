// A mailbox in Microsoft 365 reached through Microsoft Graph: a user's mail
// folder (the inbox unless the settings name another), oldest mail first.
//
//   List          GET  /users/{user}/mailFolders/{folder}/messages/delta
//                      (a round of the delta query, graph_delta.h: the
//                      whole folder at the first, then what changed; the
//                      folder's mail oldest first by receivedDateTime)
//   Fetch         GET  /users/{user}/messages/{id}/$value   (the MIME, into a temporary file)
//   Delete        DELETE /users/{user}/messages/{id}        (Exchange keeps it in Deleted Items)
//   MoveToBadmail POST /users/{user}/messages/{id}/move {"destinationId": badmail}
//                 where badmail is the top-level folder of that display name,
//                 looked up (GET /mailFolders?$filter=displayName eq '...') and
//                 created (POST /mailFolders) when missing, then kept.
//   WaitForNews   a round of the delta query every delta_seconds, until
//                 one shows mail new to the folder (kNews)
//
// The store lives as long as the connector's settings stay the same, and
// keeps: the last listing, served until every mail of it was tried or it
// is kListingReuseSeconds old (mail that arrived meanwhile is newer than
// all of it, so the next listing finds it in order); the folder as the
// delta query left it, and its delta link (also on disk, so a restart does
// not list the folder whole again); the ids fetched and not yet settled;
// the badmail folder's id; the client's connections. One listing thus
// serves a whole poll, a look at a quiet folder costs one request, and a
// mail costs its fetch and its delete.
//
// Identifiers are Graph's as they come (any printable text: '/', '+', '='
// and ".." included) and are percent-encoded wherever they go into a URL
// (GraphClient::Escape). The folder setting is a well-known name (inbox) or
// a folder id, escaped the same way.
//
// A mail larger than max_mail_bytes is not downloaded past the bound: the
// store moves it to badmail unread, says so on standard error, and answers
// kBadMessageId with that reason, so the connector goes on to the next
// mail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "components/mailbox/net/graph_client.h"
#include "components/mailbox/stores/store.h"

namespace mailbox {

struct GraphStoreSettings {
  GraphAccount account;
  std::string folder = "inbox";
  std::string badmail_folder = "Badmail";  // a display name
  // Where fetched mail is written while the driver converts it; empty:
  // $TMPDIR, else /tmp.
  std::string temp_directory;
  int page_size = 100;  // entries of a page of the delta query (Prefer: odata.maxpagesize)
  // Where the delta link is kept between runs (the output directory's
  // kGraphDeltaName); empty: in memory only.
  std::string delta_file;
  // How often WaitForNews asks Graph for news (GraphDeltaSeconds); 0: it
  // does not, and answers kUnsupported.
  int delta_seconds = 5;
  // A mail larger than this goes to badmail unread (MaxMailSize).
  uint64_t max_mail_bytes = uint64_t{512} << 20;
};

// How long a listing serves before the folder is listed again.
constexpr int kListingReuseSeconds = 30;

// The id of the top-level folder with this display name into *id (empty
// when there is none); a failure when the lookup failed. Looks only;
// MoveToBadmail makes the folder when it is missing.
Result FindGraphFolder(GraphClient* client, const std::string& display_name, std::string* id);

// `credentials` must outlive the store. Its notes (a listed message
// without a usable id) go to `notes` when given.
std::unique_ptr<MailStore> MakeGraphStore(const GraphStoreSettings& settings,
                                          CredentialSource* credentials, Notes* notes = nullptr);
// The store keeps `credentials` alive as long as it lives.
std::unique_ptr<MailStore> MakeGraphStore(const GraphStoreSettings& settings,
                                          std::shared_ptr<CredentialSource> credentials,
                                          Notes* notes = nullptr);

}  // namespace mailbox

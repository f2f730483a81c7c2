// A mailbox in Microsoft 365 reached through Microsoft Graph: a user's mail
// folder (the inbox unless the settings name another), oldest mail first.
// Several gateways may share it: each claims a mail by moving it into a
// claim folder of its own before it reads it, and of two moves of one mail
// by the id the listing gave only one succeeds (a move gives the mail a new
// id; the old one then answers 404). Delivered mail is kept for a while.
//
//   List          GET  /users/{user}/mailFolders/{claim}/messages  (this gateway's
//                        claims left over, offered first)
//                 GET  /users/{user}/mailFolders/{folder}/messages/delta
//                      (a round of the delta query, graph_delta.h: the
//                      whole folder at the first, then what changed; the
//                      folder's mail oldest first by receivedDateTime)
//   Fetch         POST /users/{user}/messages/{id}/move {"destinationId": claim}
//                      (201: ours, under the id the answer gives; 404:
//                      another gateway's), then
//                 GET  /users/{user}/messages/{id}/$value   (the MIME, into a temporary file)
//   Delete        POST /users/{user}/messages/{id}/move {"destinationId": processed}
//   MoveToBadmail POST /users/{user}/messages/{id}/move {"destinationId": badmail}
//   Release       POST /users/{user}/messages/{id}/move {"destinationId": folder}
//   ListProcessed GET  /users/{user}/mailFolders/{processed}/messages
//   PutBack       GET  /users/{user}/messages/{id}?$select=id,parentFolderId (in
//                      the processed folder?), then
//                 POST /users/{user}/messages/{id}/move {"destinationId": folder}
//   WaitForNews   a round of the delta query every delta_seconds, until
//                 one shows mail new to the folder (kNews)
//
// The claim is made by the id the listing gave, which a move changes; what
// follows it names the mail by its immutable id (Prefer: IdType=
// "ImmutableId", asked for in the claim's answer), which the later moves
// keep. So the driver's record, the settling journal and the kept mail all
// name the mail by one id, and a put-back mail is found by the id its
// missing record would have had. A claim itself never uses an immutable id:
// a mover holding one could move the mail again after another claimed it.
//
// Folders: badmail, processed and the claims' parent ("Claims") are
// top-level folders of their display names, and each gateway's claim folder
// a child of the parent under its own name; each is looked up (GET
// ?$filter=displayName eq '...') and made (POST) when missing, then kept.
// Claims of other gateways: every mail in another claim folder is noted
// with the time this gateway first saw it there; one still there after
// ClaimTimeout (by this gateway's clock alone) goes back into the folder.
// Kept mail older than KeepProcessedDays (by lastModifiedDateTime, the move
// into the processed folder) is deleted, at most once an hour.
//
// The store lives as long as the connector's settings stay the same, and
// keeps: the last listing, served until every mail of it was tried or it
// is kListingReuseSeconds old (mail that arrived meanwhile is newer than
// all of it, so the next listing finds it in order); the folder as the
// delta query left it, and its delta link (also on disk, so a restart does
// not list the folder whole again); the ids fetched and not yet settled;
// the folders' ids; when the other claims were first seen; the client's
// connections. A look at a quiet folder costs one request, and a mail
// costs its claim, its read and its move into the processed folder.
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
#include "connector/contract.h"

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
  std::string processed_folder = "Processed";  // a display name
  // This gateway's claim folder, a child of kGraphClaimsFolder; empty: the
  // host name.
  std::string claim_folder;
  int keep_processed_days = 7;
  int claim_timeout_seconds = 900;
};

// The top-level folder every gateway's claim folder is made in.
constexpr char kGraphClaimsFolder[] = "Claims";

// How long a listing serves before the folder is listed again.
constexpr int kListingReuseSeconds = 30;

// The id of the top-level folder with this display name into *id (empty
// when there is none); a failure when the lookup failed. Looks only;
// MoveToBadmail makes the folder when it is missing.
// `failed` is the code of a failed look-up that is no connection's.
Result FindGraphFolder(GraphClient* client, const std::string& display_name, std::string* id,
                       int32_t failed = connector::kBadmailFolderFailed);

// `credentials` must outlive the store. Its notes (a listed message
// without a usable id) go to `notes` when given.
std::unique_ptr<MailStore> MakeGraphStore(const GraphStoreSettings& settings,
                                          CredentialSource* credentials, Notes* notes = nullptr);
// The store keeps `credentials` alive as long as it lives.
std::unique_ptr<MailStore> MakeGraphStore(const GraphStoreSettings& settings,
                                          std::shared_ptr<CredentialSource> credentials,
                                          Notes* notes = nullptr);

}  // namespace mailbox

// Received mail in a folder of an IMAP server: imaps://host[:port]/FOLDER
// (TLS from the first byte) or imap://host[:port]/FOLDER (STARTTLS, which
// the server must offer). The server's certificate is always verified.
//
// libcurl connects, starts TLS and logs in (a password, or a bearer token
// by XOAUTH2 or OAUTHBEARER; imap_connection.h); the commands after the
// login are this store's own, read back by imap_reply.h, so that a mail is
// fetched with BODY.PEEK[] (it stays unread), its literal streamed to a
// file (memory stays bounded whatever its size), and a line of a mail can
// never be taken for the server's reply.
//
// The store keeps one session (imap_session.h) for as long as it lives, so
// a poll loop over one connector logs in once; the session ends with LOGOUT
// when the store goes. A session the server closed is opened again once,
// within the deadline of the command that found it closed; when that
// fails, or a command passes its deadline, the call answers
// kConnectionFailed at once (see ImapStore::WithSession).
//
// Between the looks of a watching poll (WaitForNews) the session sits in
// IDLE (RFC 2177) on the folder when the server offers it, and new mail
// ends the wait at once. The IDLE is left running when the wait ends
// without news, so without claims a look at a quiet folder costs no
// command: the listing made before stays true while the server tells of
// no change (the next command ends the IDLE first). A listing that has to
// search sends a NOOP before it, so that it sees every mail that arrived
// before the look.
//
// Identifiers are "UIDVALIDITY-UID", so an identifier handed out before the
// folder was rebuilt names no mail rather than another one.
//
// Claims, where the server offers MOVE and UIDPLUS: a gateway takes a mail
// only once it moved it into its own claim folder and the COPYUID answer
// names it, each claim locked before by a folder only one CREATE can make
// (a Maildir-backed server may move one mail twice at once). Mail in the
// claim folder is named "c.UIDVALIDITY-UID" there, and keeps that name when
// delivered: it stays in the claim folder marked deleted (kept mail) until
// KeepProcessedDays after it arrived. Claims and locks of other gateways
// seen for ClaimTimeout by this gateway's clock go back to the inbox.
//
// A server that answers that it throttles the client (imap_reply.h) is
// waited for as it suggests, at most max_backoff_seconds, on a new session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "components/mailbox/auth/credentials.h"
#include "components/mailbox/part_context.h"
#include "components/mailbox/stores/store.h"

namespace mailbox {

struct Settings;

struct ImapAccount {
  std::string url;       // imaps://host[:port]/FOLDER or imap://...; no user or password in it
  std::string user;      // the login's user
  std::string badmail;   // a folder on the same server, created when missing
  std::string ca_file;   // empty: the system's CA store
  std::string temp_dir;  // where fetched mail is written; empty: $TMPDIR or /tmp
  uint64_t max_mail_size = 50ull << 20;  // bigger mail goes to badmail unread
  uint64_t held_size = 1ull << 20;       // mail up to this size is not written, but held
  // A whole deadline for one command, or the login; a mail's body must
  // bring 16 KiB (or its rest) in every span of this many seconds instead.
  int timeout_seconds = 60;
  // While a watching poll waits, the IDLE is ended and begun again this
  // often: a server may stop telling of new mail in an IDLE that runs
  // long, and may end one after 30 minutes.
  int idle_renewal_seconds = 600;
  // Claims, where the server offers MOVE and UIDPLUS (`claims`; without,
  // mail is taken as it is listed): this gateway's claim folder (empty:
  // "Claims", the server's separator, the host name), and
  // how long another gateway's claim is left before its mail goes back to
  // the inbox, by this gateway's clock.
  bool claims = false;
  std::string claim_folder;
  int claim_timeout_seconds = 900;
  // Where the times another gateway's claims were first seen are kept
  // across runs (claims_seen.h); empty: in memory only, each run watching
  // them afresh.
  std::string claims_seen_file;
  // With claims, delivered mail stays in the claim folder marked deleted,
  // its identifier unchanged, for this many days (0: expunged at once).
  int keep_days = 7;
  // The longest wait a throttling server's suggestion is followed for.
  int max_backoff_seconds = 300;
};

// The claim folder of a gateway on `host` when ImapClaimFolder is not set:
//   ("fax1.example.com", "/") -> "Claims/fax1.example.com"
//   ("fax1.example.com", ".") -> "Claims.fax1-example-com"
//   ("", "")                  -> "Claims-gateway"
std::string DefaultClaimFolder(std::string host, const std::string& separator);

// True for a URL this store serves (imap:// or imaps://).
bool IsImapUrl(const std::string& url);

// `credentials` is shared with the caller. The store's notes (a session
// lost that could not be opened again, mail left for the server to
// expunge) go to `notes` when given.
std::unique_ptr<MailStore> MakeImapStore(const ImapAccount& account,
                                         std::shared_ptr<CredentialSource> credentials,
                                         Notes* notes = nullptr);

// The store of the settings' Inbox (an IMAP URL), Badmail (a folder on the
// same server), ImapUser, ImapTokenFile or ImapPasswordFile or else the
// OAuth2 client-credentials grant, ImapCaFile, ImapTimeout, ImapIdleRenewal, MaxMailSize;
// fetched mail over a mebibyte is written into OutputDirectory while it is
// read.
std::unique_ptr<MailStore> MakeImapStore(const Settings& settings, const PartContext& context);

// What the set-up check found of the settings' IMAP inbox, on a session of
// its own: the URL, the login, the folder (the reasons go to standard
// error, complain.h). With `badmail`, once the folder was opened, whether
// the Badmail folder is listed (it is never made here); *badmail is left as
// it was when that cannot be told.
// With `claims`, once logged in, whether the server offers what claims
// need (MOVE and UIDPLUS); left as it was when that cannot be told.
enum class ImapProbe { kOk, kBadUrl, kNoLogin, kUnreachable, kLoginDenied, kNoFolder };
// With `answer`, the server's own reply to a refused login or SELECT.
enum class ImapClaimSupport { kUnknown, kYes, kNo };
ImapProbe ProbeImap(const Settings& settings, std::string* why, FolderLook* badmail = nullptr,
                    std::string* answer = nullptr, ImapClaimSupport* claims = nullptr);

}  // namespace mailbox

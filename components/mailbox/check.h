// The mailbox connector's own set-up check, which `mailgate check` asks for
// through IConnectorCheck (connector/connector_check.h) after its own lines:
//
//   settings key [Mailbox] Inbx: unknown; did you mean Inbox?
//   folder Inbox /var/lib/mailgate/mailbox/inbox: ok
//   secret SmtpPasswordFile /etc/mailgate/secrets/smtp: mode 0644 lets others than its owner at it;
//   chmod 600 ... oauth2 token endpoint https://login.example.com/token: ok imap inbox
//   imaps://mail.example.com/INBOX: ok imap badmail folder "Badmail": ok; missing, it will be
//   created when a mail first goes there smtp sender smtp://127.0.0.1:1: cannot connect (Couldn't
//   connect to server); check SmtpUrl, ...
//
// A refusal of Microsoft's services the check knows (TenantFault below)
// gets the line that says what is wrong in the tenant and what mends it, and
// the application's certificate and client secret are told with the days
// they have left:
//
//   oauth2 certificate /etc/mailgate/secrets/app-cert.pem: ok; valid for 200 more days, until ...
//   smtp sender smtp://smtp.office365.com:587: SMTP AUTH is disabled for fax@contoso.com ...
//
// Read from the working directory's settings file, by the settings table:
// the section's keys, the folders and files its keys name (by their kind,
// with this user's rights), secret files, and the servers the settings name
// (an IMAP inbox and its badmail folder, the token endpoint, the SMTP
// sender, a Graph mailbox and its badmail folder). It changes nothing: a
// folder the connector would make is told of, not made. The explanations
// of the connector's parts go to standard error, each once; no secret goes
// anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "connector/codec.h"

namespace mailbox {

// What a refusal of Microsoft's services means in the tenant, and the
// command or step that mends it; empty for a refusal this table does not
// know. `answer` holds the service's own words: a token endpoint's error
// (its AADSTS code), an IMAP or SMTP reply, Graph's status and error code.
// `mailbox` is the mailbox the login was for, named in the command.
//   "...: invalid_client: AADSTS7000222: The provided client secret keys..."
//       -> "the client secret has expired (AADSTS7000222); add a new ..."
//   "535 5.7.139 Authentication unsuccessful, SmtpClientAuthentication is disabled ..."
//       -> "SMTP AUTH is disabled for fax@example.com ...; ... Set-CASMailbox ..."
std::string TenantFault(std::string_view answer, const std::string& mailbox);

std::vector<connector::CheckLine> CheckSetUp();

// IConnectorCheck::CheckSetUp: the lines as the interface hands them over
// (the codec's EncodeCheckLines); nothing thrown gets out.
HRESULT CheckSetUp(SAFEARRAY** lines, SAFEARRAY** failed);

}  // namespace mailbox

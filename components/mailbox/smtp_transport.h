// The SMTP transport: sent mail handed to a server with libcurl, always over
// TLS: smtps:// from the first byte, smtp:// only after STARTTLS. The
// server's certificate is always verified, against SmtpCaFile when one is
// named. The login is a password or a bearer token read from a file.
//
// Nothing here writes a password or a token anywhere; what it explains comes
// from libcurl's fixed messages and the server's reply code.
#pragma once

#include <memory>

#include "components/mailbox/settings.h"
#include "components/mailbox/transport.h"

namespace mailbox {

// The transport of the settings' SmtpUrl, SmtpUser, SmtpPasswordFile or
// SmtpTokenFile, SmtpCaFile and SmtpTimeout.
std::unique_ptr<Transport> MakeSmtpTransport(const Settings& settings);

}  // namespace mailbox

// Real servers for the hosted-mailbox tests, started on loopback and stopped
// by their process ids: a test CA with certificates, the OAuth2 token
// service (token_service.py), and Dovecot with a configuration of its own in
// a scratch folder (an implicit-TLS and a STARTTLS listener, a password user,
// XOAUTH2 and OAUTHBEARER checked by introspection at the token service).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mailbox_test {

// The mailbox every server knows, and its password.
constexpr char kMailUser[] = "fax@example.com";
constexpr char kMailPassword[] = "Imap-Pa55word-3390";
// The OAuth2 clients the token service knows.
constexpr char kSecretClient[] = "client-with-secret";
constexpr char kClientSecret[] = "cs~Secret.Value-8812";
constexpr char kCertificateClient[] = "client-with-certificate";

// A scratch folder, traversable by the servers' own users, removed with all
// it holds when this goes.
class ScratchFolder {
 public:
  explicit ScratchFolder(const char* prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes `content` into `path` with the given mode; false on failure.
bool WriteFileMode(const std::string& path, const std::string& content, int mode);

// In `dir`: ca.pem (a test CA), server-cert.pem and server-key.pem for
// localhost and 127.0.0.1 signed by it, other-ca.pem (a CA nobody trusts),
// untrusted-cert.pem and untrusted-key.pem signed by that one, and
// client-cert.pem with client-key.pem (RSA, 0600): the certificate client's.
// False with *error when openssl fails.
bool MakeCertificates(const std::string& dir, std::string* error);

// A child process whose first line of output is its port; stopped (TERM,
// then KILL) by its pid when this goes.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts argv[0] with its arguments, standard error into `log`; when
  // `reads_port` waits at most 30 s for the port it prints.
  bool Start(const std::vector<std::string>& argv, const std::string& log, bool reads_port,
             std::string* error);
  void Stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The token service, with clients for kSecretClient (kClientSecret) and
// kCertificateClient (client-cert.pem), both reaching kMailUser.
class TokenService {
 public:
  // `dir` holds the certificates of MakeCertificates.
  bool Start(const std::string& dir, std::string* error);
  void Stop() { process_.Stop(); }
  std::string TokenUrl() const;
  int port() const { return process_.port(); }
  // Rewrites the configuration: token lifetime in seconds, the secret the
  // secret client must give, tokens issued before `valid_after` revoked;
  // `extra`, a JSON object, adds the refusals token_service.py knows
  // ({"tenants": [...], "secret_expired": true, "consent_missing": true}).
  void Configure(int64_t lifetime, const std::string& secret, double valid_after = 0,
                 const std::string& extra = "{}");
  // Counts of the events so far.
  int Grants(bool ok) const;
  int Introspections() const;
  pid_t pid() const { return process_.pid(); }

 private:
  int Count(const std::string& needle) const;
  std::string dir_;
  ServerProcess process_;
};

// The SMTP server (smtp_server.py) with STARTTLS, a certificate of the
// test CA, kMailUser with kMailPassword, and XOAUTH2 tokens checked by
// introspection at the token service; accepted mail lands in `spool`.
class SmtpService {
 public:
  // `dir` holds the certificates of MakeCertificates.
  // With `refusal`, every login is answered with that line instead.
  bool Start(const std::string& dir, const std::string& token_url, const std::string& spool,
             std::string* error, const std::string& refusal = "");
  void Stop() { process_.Stop(); }
  int port() const { return process_.port(); }
  pid_t pid() const { return process_.pid(); }
  std::string Url() const { return "smtp://localhost:" + std::to_string(port()); }
  // The mails accepted so far (NNN.eml), oldest first.
  std::vector<std::string> Accepted() const;

 private:
  std::string spool_;
  ServerProcess process_;
};

struct DovecotOptions {
  bool tls = true;           // false: no TLS at all, so no STARTTLS offered
  bool move = true;          // false: MOVE left out of the capabilities
  int token_port = 0;        // the token service's port, for introspection
  std::string certificates;  // the folder of MakeCertificates; empty: the server's own
};

// Dovecot in the foreground with its configuration in `dir`/dovecot.
class Dovecot {
 public:
  bool Start(const std::string& dir, const DovecotOptions& options, std::string* error);
  void Stop();
  // Starts again on the same ports after Stop.
  bool Restart(std::string* error);
  bool running() const { return process_.running(); }
  int imaps_port() const { return imaps_port_; }
  int imap_port() const { return imap_port_; }
  // imaps://localhost:PORT/FOLDER and imap://localhost:PORT/FOLDER
  std::string ImapsUrl(const std::string& folder) const;
  std::string ImapUrl(const std::string& folder) const;
  // The Maildir of kMailUser; a folder below it is ".NAME", NAME in
  // modified UTF-7 with its levels (separated by '/' on the wire) joined
  // by '.': "Fehlgeschlagen/Überprüfung" is ".Fehlgeschlagen.&ANw-berpr&APw-fung".
  std::string Maildir() const { return dir_ + "/mail/fax"; }
  // Puts a mail into a folder ("" for INBOX) as the server would keep it.
  void Deliver(const std::string& folder, const std::string& name, const std::string& content);
  // The mail files of a folder (new/ and cur/), sorted by name.
  std::vector<std::string> Mails(const std::string& folder) const;
  // Logins the log shows so far.
  int Logins() const;
  std::string Log() const;

 private:
  std::string dir_;
  DovecotOptions options_;
  int imaps_port_ = 0, imap_port_ = 0;
  ServerProcess process_;
};

// The Graph contract server (graph_server.py) for kMailUser, on the
// certificates of MakeCertificates, its mailbox in `dir`/graph. Given a
// running token service it asks that one whether a token is good; without,
// the tokens listed in its state file "tokens" are.
// The message files (".eml") of a folder of the Graph server's state, by
// name.
std::vector<std::string> MailFiles(const std::string& folder);

class GraphServer {
 public:
  bool Start(const std::string& dir, const TokenService* tokens, std::string* error);
  void Stop() { process_.Stop(); }
  int port() const { return process_.port(); }
  pid_t pid() const { return process_.pid(); }
  // https://127.0.0.1:PORT/v1.0
  std::string BaseUrl() const;
  const std::string& state() const { return state_; }
  // The folder of that id in the state (inbox, sentitems, deleteditems...).
  std::string Folder(const std::string& id) const { return state_ + "/mail/" + id; }
  // The file of message `id` in that folder: the id percent-encoded, dots
  // included, as the server names it ("AAMk/x=" -> ".../AAMk%2Fx%3D.eml").
  std::string MailPath(const std::string& folder, const std::string& id) const;

 private:
  std::string state_;
  ServerProcess process_;
};

}  // namespace mailbox_test

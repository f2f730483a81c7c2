#include "tests/mailbox/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace mailbox_test {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A port nobody listens on now; the server binds it a moment later.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
    port = ntohs(a.sin_port);
  }
  close(s);
  return port;
}

bool Accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Dovecot runs no mail process as root, so a test run by root keeps the
// mailbox under an unprivileged system user; anyone else keeps it as is.
struct Owner {
  uid_t uid;
  gid_t gid;
};
Owner MailOwner() {
  if (getuid() != 0) return {getuid(), getgid()};
  for (const char* name : {"mail", "nobody"}) {
    if (const passwd* user = getpwnam(name)) {
      if (user->pw_uid != 0) return {user->pw_uid, user->pw_gid};
    }
  }
  return {65534, 65534};
}

// Hands a path of the mailbox to its owner, so the server may change it.
bool GiveToMailOwner(const std::string& path) {
  const Owner owner = MailOwner();
  return getuid() != 0 || chown(path.c_str(), owner.uid, owner.gid) == 0;
}

bool Run(const std::string& command, std::string* error) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
  *error = "failed: " + command;
  return false;
}

}  // namespace

ScratchFolder::ScratchFolder(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
  if (mkdtemp(&pattern[0])) path_ = pattern;
  // The servers' own users must reach what lies below.
  chmod(path_.c_str(), 0755);
}

ScratchFolder::~ScratchFolder() {
  if (!path_.empty()) testing_support::RemoveTree(path_);
}

bool WriteFileMode(const std::string& path, const std::string& content, int mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return false;
  const bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  fchmod(fd, static_cast<mode_t>(mode));
  close(fd);
  return ok;
}

bool MakeCertificates(const std::string& dir, std::string* error) {
  const std::string d = "'" + dir + "'";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
  const std::string san = "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 ";
  for (const char* ca : {"ca", "other-ca"}) {
    if (!Run("openssl req -x509 " + ec + "-subj /CN=" + ca + " -keyout " + d + "/" + ca +
                 "-key.pem -out " + d + "/" + ca + ".pem",
             error)) {
      return false;
    }
  }
  const std::pair<const char*, const char*> leaves[] = {{"server", "ca"},
                                                        {"untrusted", "other-ca"}};
  for (const auto& [leaf, ca] : leaves) {
    const std::string base = d + "/" + leaf;
    if (!Run("openssl req " + ec + "-subj /CN=localhost " + san + "-keyout " + base +
                 "-key.pem -out " + base + ".csr",
             error) ||
        !Run("openssl x509 -req -in " + base + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d +
                 "/" + ca + "-key.pem -CAcreateserial -days 2 -copy_extensions copy -out " + base +
                 "-cert.pem",
             error)) {
      return false;
    }
  }
  if (!Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=client -keyout " + d +
               "/client-key.pem -out " + d + "/client-cert.pem",
           error)) {
    return false;
  }
  chmod((dir + "/client-key.pem").c_str(), 0600);
  // Dovecot reads its key as root, the token service and the SMTP server as
  // the test's user: all of them may read the server's files.
  chmod((dir + "/server-key.pem").c_str(), 0644);
  chmod((dir + "/untrusted-key.pem").c_str(), 0644);
  return true;
}

bool ServerProcess::Start(const std::vector<std::string>& argv, const std::string& log,
                          bool reads_port, std::string* error) {
  Stop();
  int out[2];
  if (pipe(out) != 0) {
    *error = "pipe failed";
    return false;
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    *error = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    // A group of its own, so that stopping it stops the processes it forked
    // (Dovecot's mail processes outlive their master otherwise).
    setpgid(0, 0);
    // Stop() stops it by its pid; this covers a test program killed at its
    // time-out, which never gets to call Stop().
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) dup2(fd, STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid_, pid_);  // also here: a Stop may come before the child runs
  close(out[1]);
  if (!reads_port) {
    close(out[0]);
    return true;
  }
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    *error = argv[1] + " did not report a port; see " + log;
    Stop();
    return false;
  }
  return true;
}

void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// ---- The token service -----------------------------------------------------

bool TokenService::Start(const std::string& dir, std::string* error) {
  dir_ = dir;
  Configure(3600, kClientSecret);
  return process_.Start(
      {"/usr/bin/python3", TOKEN_SERVICE_SCRIPT, "--cert", dir + "/server-cert.pem", "--key",
       dir + "/server-key.pem", "--config", dir + "/tokens.json", "--events",
       dir + "/token-events.jsonl", "--lifetime", "600"},
      dir + "/token-service.log", true, error);
}

std::string TokenService::TokenUrl() const {
  return "https://localhost:" + std::to_string(process_.port()) + "/token";
}

void TokenService::Configure(int64_t lifetime, const std::string& secret, double valid_after,
                             const std::string& extra) {
  nlohmann::json config = {
      {"clients",
       {{kSecretClient, {{"secret", secret}, {"mailbox", kMailUser}}},
        {kCertificateClient,
         {{"certificate", dir_ + "/client-cert.pem"}, {"mailbox", kMailUser}}}}},
      {"lifetime", lifetime},
      {"valid_after", valid_after}};
  config.update(nlohmann::json::parse(extra));
  // Written aside and renamed, so the service never reads half a file.
  WriteFileMode(dir_ + "/tokens.json.new", config.dump(), 0644);
  rename((dir_ + "/tokens.json.new").c_str(), (dir_ + "/tokens.json").c_str());
}

int TokenService::Count(const std::string& needle) const {
  return CountOf(ReadAll(dir_ + "/token-events.jsonl"), needle);
}
int TokenService::Grants(bool ok) const {
  return Count(std::string("\"ok\": ") + (ok ? "true" : "false"));
}
int TokenService::Introspections() const { return Count("\"event\": \"introspect\""); }

// ---- The SMTP server --------------------------------------------------------

bool SmtpService::Start(const std::string& dir, const std::string& token_url,
                        const std::string& spool, std::string* error, const std::string& refusal) {
  spool_ = spool;
  platform::MakeDirectories(spool);
  const std::string introspect = token_url.substr(0, token_url.rfind('/')) + "/introspect";
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   SMTP_SERVER_SCRIPT,
                                   "--cert",
                                   dir + "/server-cert.pem",
                                   "--key",
                                   dir + "/server-key.pem",
                                   "--user",
                                   kMailUser,
                                   "--password",
                                   kMailPassword,
                                   "--introspect",
                                   introspect,
                                   "--ca",
                                   dir + "/ca.pem",
                                   "--spool",
                                   spool,
                                   "--lifetime",
                                   "900"};
  if (!refusal.empty()) argv.insert(argv.end(), {"--refuse-auth", refusal});
  return process_.Start(argv, spool + ".log", true, error);
}

std::vector<std::string> SmtpService::Accepted() const {
  std::vector<std::string> names, mails;
  platform::ListDirectory(spool_, &names);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".eml") == 0) mails.push_back(spool_ + "/" + n);
  }
  return mails;
}

// ---- Dovecot ---------------------------------------------------------------

bool Dovecot::Start(const std::string& dir, const DovecotOptions& options, std::string* error) {
  dir_ = dir;
  options_ = options;
  imaps_port_ = FreePort();
  imap_port_ = FreePort();
  const std::string d = dir + "/dovecot";
  const std::string certs = options.certificates.empty() ? dir : options.certificates;
  platform::MakeDirectories(d);
  platform::MakeDirectories(Maildir());
  chmod(d.c_str(), 0755);
  chmod((dir + "/mail").c_str(), 0755);
  GiveToMailOwner(dir + "/mail");
  GiveToMailOwner(Maildir());
  WriteFileMode(d + "/users", std::string(kMailUser) + ":{PLAIN}" + kMailPassword + "::::::\n",
                0644);
  WriteFileMode(d + "/oauth2.conf.ext",
                "introspection_url = https://localhost:" + std::to_string(options.token_port) +
                    "/introspect\n"
                    "introspection_mode = post\n"
                    "force_introspection = yes\n"
                    "username_attribute = username\n"
                    "active_attribute = active\n"
                    "active_value = true\n"
                    "tls_ca_cert_file = " +
                    certs + "/ca.pem\n",
                0644);
  static int instances = 0;
  std::string conf =
      "base_dir = " + d + "/run\n" + "state_dir = " + d + "/state\n" +
      "instance_name = mailgate-test-" + std::to_string(getpid()) + "-" +
      std::to_string(++instances) + "\n" +
      "listen = 127.0.0.1\n"
      "protocols = imap\n"
      "log_path = " +
      d + "/dovecot.log\n" +
      "auth_mechanisms = plain login xoauth2 oauthbearer\n"
      "auth_failure_delay = 0\n"
      "auth_cache_size = 0\n"
      "first_valid_uid = 0\n"
      "mail_location = maildir:" +
      dir + "/mail/%n\n" +
      "passdb {\n  driver = passwd-file\n  mechanisms = plain login\n  args = scheme=PLAIN " + d +
      "/users\n}\n" +
      "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " + d +
      "/oauth2.conf.ext\n}\n" +
      "userdb {\n  driver = static\n  args = uid=" + std::to_string(MailOwner().uid) +
      " gid=" + std::to_string(MailOwner().gid) + " home=" + dir + "/mail/%n\n}\n" +
      "protocol imap {\n  mail_max_userip_connections = 50\n}\n"
      // Folder levels are separated by '/', as at Exchange Online; the
      // Maildir keeps them as ".A.B".
      "namespace inbox {\n  inbox = yes\n  separator = /\n}\n";
  if (options.tls) {
    conf +=
        "ssl = required\nssl_cert = <" + certs + "/server-cert.pem\nssl_key = <" + certs +
        "/server-key.pem\ndisable_plaintext_auth = yes\n" +
        "service imap-login {\n  inet_listener imap {\n    port = " + std::to_string(imap_port_) +
        "\n  }\n  inet_listener imaps {\n    port = " + std::to_string(imaps_port_) +
        "\n    ssl = yes\n  }\n}\n";
  } else {
    conf +=
        "ssl = no\ndisable_plaintext_auth = no\n"
        "service imap-login {\n  inet_listener imap {\n    port = " +
        std::to_string(imap_port_) + "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}\n";
  }
  if (!options.move) {
    conf +=
        "imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT LITERAL+ "
        "UIDPLUS NAMESPACE UNSELECT CHILDREN SPECIAL-USE\n";
  }
  WriteFileMode(d + "/dovecot.conf", conf, 0644);
  return Restart(error);
}

bool Dovecot::Restart(std::string* error) {
  const std::string d = dir_ + "/dovecot";
  if (!process_.Start({"/usr/sbin/dovecot", "-F", "-c", d + "/dovecot.conf"}, d + "/stderr.log",
                      false, error)) {
    return false;
  }
  const int port = options_.tls ? imaps_port_ : imap_port_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port)) return true;
    if (waitpid(process_.pid(), nullptr, WNOHANG) == process_.pid()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *error = "Dovecot did not start: " + ReadAll(d + "/stderr.log") + Log();
  process_.Stop();
  return false;
}

void Dovecot::Stop() { process_.Stop(); }

std::string Dovecot::ImapsUrl(const std::string& folder) const {
  return "imaps://localhost:" + std::to_string(imaps_port_) + "/" + folder;
}
std::string Dovecot::ImapUrl(const std::string& folder) const {
  return "imap://localhost:" + std::to_string(imap_port_) + "/" + folder;
}

void Dovecot::Deliver(const std::string& folder, const std::string& name,
                      const std::string& content) {
  const std::string base = Maildir() + (folder.empty() ? "" : "/." + folder);
  for (const char* sub : {"/new", "/cur", "/tmp"}) platform::MakeDirectories(base + sub);
  GiveToMailOwner(Maildir());
  GiveToMailOwner(base);
  for (const char* sub : {"/new", "/cur", "/tmp"}) GiveToMailOwner(base + sub);
  WriteFileMode(base + "/tmp/" + name, content, 0600);
  GiveToMailOwner(base + "/tmp/" + name);
  rename((base + "/tmp/" + name).c_str(), (base + "/new/" + name).c_str());
}

std::vector<std::string> Dovecot::Mails(const std::string& folder) const {
  const std::string base = Maildir() + (folder.empty() ? "" : "/." + folder);
  std::vector<std::string> all;
  for (const char* sub : {"/new", "/cur"}) {
    std::vector<std::string> names;
    platform::ListDirectory(base + sub, &names);
    for (const std::string& n : names) all.push_back(base + sub + "/" + n);
  }
  std::sort(all.begin(), all.end());
  return all;
}

int Dovecot::Logins() const { return CountOf(Log(), "imap-login: Info: Login: "); }

std::string Dovecot::Log() const { return ReadAll(dir_ + "/dovecot/dovecot.log"); }

// ---- The Graph contract server --------------------------------------------

bool GraphServer::Start(const std::string& dir, const TokenService* tokens, std::string* error) {
  state_ = dir + "/graph";
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   GRAPH_SERVER_SCRIPT,
                                   "--cert",
                                   dir + "/server-cert.pem",
                                   "--key",
                                   dir + "/server-key.pem",
                                   "--state",
                                   state_,
                                   "--user",
                                   kMailUser,
                                   "--lifetime",
                                   "600"};
  if (tokens) {
    std::string introspect = tokens->TokenUrl();
    introspect.replace(introspect.rfind("/token"), std::string::npos, "/introspect");
    argv.insert(argv.end(), {"--introspect", introspect, "--introspect-ca", dir + "/ca.pem"});
  }
  return process_.Start(argv, dir + "/graph-server.log", true, error);
}

std::vector<std::string> MailFiles(const std::string& folder) {
  std::vector<std::string> names, mails;
  platform::ListDirectory(folder, &names);
  for (const std::string& n : names) {
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".eml") == 0) mails.push_back(folder + "/" + n);
  }
  std::sort(mails.begin(), mails.end());
  return mails;
}

std::string GraphServer::MailPath(const std::string& folder, const std::string& id) const {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '~') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  return Folder(folder) + "/" + name + ".eml";
}

std::string GraphServer::BaseUrl() const {
  return "https://127.0.0.1:" + std::to_string(process_.port()) + "/v1.0";
}

}  // namespace mailbox_test

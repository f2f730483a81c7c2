// The local stand-ins of a hosted mailbox for the IMAP demo and benchmark:
// a test CA, the OAuth2 token service, Dovecot (implicit TLS and STARTTLS,
// logins by password or by a token the service vouches for) and the SMTP
// server, all on loopback, as the tests start them.
//
//   hosted_servers DIR [--examples MAILDIR] [--mails N FOLDER]
//
// Writes the certificates and the servers' files below DIR, delivers the
// mail of an example Maildir into INBOX and N generated mails into FOLDER,
// then prints NAME=VALUE lines (the URLs, the files, the clients) and READY.
// On SIGTERM or SIGINT it prints the number of logins Dovecot saw and of
// tokens granted, stops every server by its process id and exits.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/mailbox/servers.h"

namespace {

using namespace mailbox_test;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Deliver(Dovecot& dovecot, const std::string& maildir) {
  std::vector<std::string> files;
  for (const char* sub : {"/new/", "/cur/"}) {
    std::vector<std::string> names;
    platform::ListDirectory(maildir + sub, &names);
    for (const std::string& n : names) files.push_back(maildir + sub + n);
  }
  // By name, which is by the time each mail came: the server numbers them so.
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.rfind('/')) < b.substr(b.rfind('/'));
  });
  for (const std::string& f : files) dovecot.Deliver("", f.substr(f.rfind('/') + 1), ReadAll(f));
}

// A fax mail of about 20 KB: a text body and a small PDF attachment.
std::string GeneratedMail(int n) {
  const std::string id = std::to_string(n);
  std::string pdf;
  for (int i = 0; i < 200; ++i)
    pdf += "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFIvRmlsdGVy\r\n";
  return "From: Sender " + id + " <sender" + id + "@example.org>\r\nTo: 5551" +
         std::to_string(1000 + n % 9000) + "@fax.example.com\r\nSubject: Order " + id +
         "\r\nMessage-ID: <bench" + id +
         "@example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nPlease fax order " +
         id + ".\r\n" + std::string(4000, 'x') +
         "\r\n--b\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename=\"order-" +
         id + ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + pdf + "--b--\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hosted_servers DIR [--examples MAILDIR] [--mails N FOLDER]\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::string examples, folder;
  int mails = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--examples" && i + 1 < argc) {
      examples = argv[++i];
    } else if (a == "--mails" && i + 2 < argc) {
      mails = std::atoi(argv[++i]);
      folder = argv[++i];
    } else {
      std::fprintf(stderr, "hosted_servers: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // Blocked before any server starts, so the children inherit no handler
  // and the signal waits for sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  platform::MakeDirectories(dir);
  std::string error;
  if (!MakeCertificates(dir, &error)) {
    std::fprintf(stderr, "hosted_servers: %s\n", error.c_str());
    return 1;
  }
  TokenService tokens;
  Dovecot dovecot;
  SmtpService smtp;
  sigset_t none;
  sigemptyset(&none);
  // The servers run with the signals open again.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  bool started = tokens.Start(dir, &error);
  DovecotOptions options;
  if (started) {
    options.token_port = tokens.port();
    options.certificates = dir;
    started = dovecot.Start(dir + "/imap", options, &error) &&
              smtp.Start(dir, tokens.TokenUrl(), dir + "/smtp-spool", &error);
  }
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  if (!started) {
    std::fprintf(stderr, "hosted_servers: %s\n", error.c_str());
    return 1;
  }
  if (!examples.empty()) Deliver(dovecot, examples);
  for (int i = 0; i < mails; ++i) {
    dovecot.Deliver(folder, std::to_string(1000000 + i) + ".bench", GeneratedMail(i));
  }
  WriteFileMode(dir + "/client-secret", std::string(kClientSecret) + "\n", 0600);
  WriteFileMode(dir + "/password", std::string(kMailPassword) + "\n", 0600);
  std::printf(
      "IMAPS=imaps://localhost:%d\nIMAP=imap://localhost:%d\nSMTP=%s\nTOKEN_URL=%s\n"
      "CA_FILE=%s/ca.pem\nUSER=%s\nSECRET_CLIENT=%s\nSECRET_FILE=%s/client-secret\n"
      "CERTIFICATE_CLIENT=%s\nCERTIFICATE_FILE=%s/client-cert.pem\nKEY_FILE=%s/client-key.pem\n"
      "PASSWORD_FILE=%s/password\nMAILDIR=%s\nSMTP_SPOOL=%s/smtp-spool\nREADY\n",
      dovecot.imaps_port(), dovecot.imap_port(), smtp.Url().c_str(), tokens.TokenUrl().c_str(),
      dir.c_str(), kMailUser, kSecretClient, dir.c_str(), kCertificateClient, dir.c_str(),
      dir.c_str(), dir.c_str(), dovecot.Maildir().c_str(), dir.c_str());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  std::printf("DOVECOT_LOGINS=%d\nTOKENS_GRANTED=%d\n", dovecot.Logins(), tokens.Grants(true));
  std::fflush(stdout);
  smtp.Stop();
  dovecot.Stop();
  tokens.Stop();
  return 0;
}

// The IMAP store against Dovecot on loopback: what is fetched stays unread
// and only that mail is removed, badmail with and without MOVE, folder names
// outside ASCII made by the gateway or by another client, logins by
// password and by OAuth2 token (a secret or a certificate), tokens that run
// out or are revoked, servers that cannot be trusted, a server stopped in
// the middle of a fetch, a move the server refuses, the size bound, and one
// login for many mails.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "components/mailbox/settings.h"
#include "components/mailbox/stores/imap_store.h"
#include "connector/contract.h"
#include "platform/files.h"
#include "tests/mailbox/results.h"
#include "tests/mailbox/servers.h"
#include "tests/support/temp_dir.h"

namespace mailbox_test {
namespace {

using mailbox::FetchedMail;
using mailbox::ListedMail;
using mailbox::MailStore;

std::string Mail(int n, size_t padding = 0) {
  return "From: Sender " + std::to_string(n) +
         " <sender@example.org>\r\nTo: fax@example.com\r\nSubject: Fax " + std::to_string(n) +
         "\r\nMessage-ID: <m" + std::to_string(n) + "@example.org>\r\n\r\nBody " +
         std::to_string(n) + "\r\n" + std::string(padding, 'x') + "\r\n";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fetched mail's bytes, held or in its file.
std::string Content(const FetchedMail& mail) {
  return mail.held() ? mail.bytes() : ReadFile(mail.path());
}

// True when no Maildir file of the list carries the Seen flag.
bool AllUnread(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    const size_t info = f.find(":2,");
    if (info != std::string::npos && f.find('S', info) != std::string::npos) return false;
  }
  return true;
}

class ImapTest : public testing::Test {
 public:
  static void SetUpTestSuite() {
    scratch_ = new ScratchFolder("mailbox-imap");
    std::string error;
    ASSERT_TRUE(MakeCertificates(dir(), &error)) << error;
    service_ = new TokenService();
    ASSERT_TRUE(service_->Start(dir(), &error)) << error;
    dovecot_ = new Dovecot();
    DovecotOptions options;
    options.token_port = service_->port();
    options.certificates = dir();
    ASSERT_TRUE(dovecot_->Start(dir() + "/main", options, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
    delete service_;
    service_ = nullptr;
    delete scratch_;
    scratch_ = nullptr;
  }

 protected:
  void SetUp() override {
    ASSERT_NE(dovecot_, nullptr);
    ASSERT_TRUE(dovecot_->running());
    tokens_ = std::make_shared<mailbox::TokenCache>();
    service_->Configure(3600, kClientSecret);
    testing_support::RemoveTree(dovecot_->Maildir());
    ASSERT_TRUE(WriteFileMode(dir() + "/password", std::string(kMailPassword) + "\n", 0600));
    ASSERT_TRUE(WriteFileMode(dir() + "/client-secret", std::string(kClientSecret) + "\n", 0600));
    temp_ = dir() + "/fetched";
    testing_support::RemoveTree(temp_);
    platform::MakeDirectories(temp_);
  }

  static const std::string& dir() { return scratch_->path(); }

  enum class Cred { kPassword, kSecret, kCertificate, kWrongPassword };
  std::shared_ptr<mailbox::CredentialSource> Credentials(Cred cred) {
    mailbox::OAuth2Settings o;
    o.token_url = service_->TokenUrl();
    o.ca_file = dir() + "/ca.pem";
    o.timeout_seconds = 10;
    switch (cred) {
      case Cred::kPassword:
        return mailbox::MakePasswordSource(kMailUser, dir() + "/password");
      case Cred::kWrongPassword:
        WriteFileMode(dir() + "/wrong-password", "not-the-password\n", 0600);
        return mailbox::MakePasswordSource(kMailUser, dir() + "/wrong-password");
      case Cred::kSecret:
        o.client_id = kSecretClient;
        o.secret_file = dir() + "/client-secret";
        break;
      case Cred::kCertificate:
        o.client_id = kCertificateClient;
        o.certificate_file = dir() + "/client-cert.pem";
        o.key_file = dir() + "/client-key.pem";
        break;
    }
    return mailbox::MakeCredentialSource(o, kMailUser, mailbox::kOutlookScope, tokens_);
  }

  std::unique_ptr<MailStore> Store(const std::string& url, Cred cred, uint64_t max_size = 50u << 20,
                                   const std::string& ca = "/ca.pem", uint64_t held_size = 1u << 20,
                                   const std::string& badmail = "Badmail") {
    mailbox::ImapAccount a;
    a.url = url;
    a.user = kMailUser;
    a.badmail = badmail;
    a.ca_file = dir() + ca;
    a.temp_dir = temp_;
    a.max_mail_size = max_size;
    a.held_size = held_size;
    a.timeout_seconds = 20;
    return mailbox::MakeImapStore(a, Credentials(cred), &notes_);
  }

  // Calls with what the store said (its notes and the reason) into err_.
  template <class Call>
  int32_t Quietly(Call call) {
    const mailbox::Result result = call();
    err_ = mailbox::Said(result, &notes_);
    return result.code;
  }

  // Another mail client makes a folder: a raw CREATE, the name in modified
  // UTF-7 as that client writes it. The server's tagged reply, or the
  // reason libcurl gives.
  static std::string CreateAsAnotherClient(const std::string& mutf7) {
    CURL* c = curl_easy_init();
    const std::string command = "CREATE \"" + mutf7 + "\"";
    const std::string ca = dir() + "/ca.pem";
    const std::string url = dovecot_->ImapsUrl("");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, kMailUser);
    curl_easy_setopt(c, CURLOPT_PASSWORD, kMailPassword);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, command.c_str());
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void*) { return n * m; });
    const CURLcode code = curl_easy_perform(c);
    curl_easy_cleanup(c);
    return code == CURLE_OK ? "OK" : std::string(curl_easy_strerror(code)) + ": " + error;
  }

  // The folders of the Maildir, as their directories are named.
  static std::vector<std::string> Folders() {
    std::vector<std::string> names, folders;
    platform::ListDirectory(dovecot_->Maildir(), &names);
    for (const std::string& n : names) {
      if (n.size() > 1 && n[0] == '.') folders.push_back(n.substr(1));
    }
    std::sort(folders.begin(), folders.end());
    return folders;
  }

  static ScratchFolder* scratch_;
  static TokenService* service_;
  static Dovecot* dovecot_;
  std::string temp_, err_;
  // The tokens the stores of a test share, as the parts of one connector do.
  std::shared_ptr<mailbox::TokenCache> tokens_;
  mailbox::Notes notes_;
};
ScratchFolder* ImapTest::scratch_ = nullptr;
TokenService* ImapTest::service_ = nullptr;
Dovecot* ImapTest::dovecot_ = nullptr;

TEST_F(ImapTest, FetchesOldestFirstUnreadAndRemovesOnlyThatMail) {
  const struct {
    const char* name;
    bool starttls;
    Cred cred;
    uint64_t held_size;  // 0: every mail goes through a temporary file
  } rows[] = {{"imaps, password", false, Cred::kPassword, 1u << 20},
              {"STARTTLS, client secret, mail in files", true, Cred::kSecret, 0},
              {"imaps, certificate", false, Cred::kCertificate, 1u << 20}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row logs in afresh with a store of its own.
    testing_support::RemoveTree(dovecot_->Maildir());
    for (int i = 1; i <= 3; ++i) dovecot_->Deliver("", "100" + std::to_string(i) + ".m", Mail(i));
    auto store = Store(row.starttls ? dovecot_->ImapUrl("INBOX") : dovecot_->ImapsUrl("INBOX"),
                       row.cred, 50u << 20, "/ca.pem", row.held_size);
    ASSERT_EQ(Quietly([&] { return store->Check(); }), connector::kOk) << err_;
    std::vector<ListedMail> listed;
    ASSERT_EQ(store->List(&listed), connector::kOk);
    ASSERT_EQ(listed.size(), 3u);
    FetchedMail fetched;
    ASSERT_EQ(store->Fetch(listed[0].id, &fetched), connector::kOk);
    EXPECT_EQ(fetched.held(), row.held_size > 0);
    EXPECT_EQ(Content(fetched), Mail(1));
    ASSERT_EQ(store->Fetch(listed[1].id, &fetched), connector::kOk);
    EXPECT_EQ(Content(fetched), Mail(2));
    EXPECT_TRUE(AllUnread(dovecot_->Mails(""))) << testing::PrintToString(dovecot_->Mails(""));
    ASSERT_EQ(store->Delete(listed[0].id), connector::kOk);
    EXPECT_EQ(store->Delete(listed[0].id), connector::kBadMessageId);
    const std::vector<std::string> left = dovecot_->Mails("");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_NE(left[0].find("1002.m"), std::string::npos);
    EXPECT_TRUE(AllUnread(left));
    fetched = FetchedMail();
    std::vector<std::string> temp_files;
    platform::ListDirectory(temp_, &temp_files);
    EXPECT_TRUE(temp_files.empty()) << "a fetched mail's file outlived its owner";
  }
}

TEST_F(ImapTest, DeleteLeavesWhatAnotherClientMarked) {
  dovecot_->Deliver("", "2001.m", Mail(1));
  dovecot_->Deliver("", "2002.m", Mail(2));
  auto store = Store(dovecot_->ImapsUrl("INBOX"), Cred::kPassword);
  std::vector<ListedMail> listed;
  ASSERT_EQ(store->List(&listed), connector::kOk);
  ASSERT_EQ(listed.size(), 2u);
  // Another client marks the second mail deleted without expunging it.
  const std::string other = dovecot_->Mails("")[1];
  const std::string cur = dovecot_->Maildir() + "/cur/2002.m:2,T";
  ASSERT_EQ(rename(other.c_str(), cur.c_str()), 0);
  // A new store, as a restarted gateway makes: a session of its own.
  store = Store(dovecot_->ImapsUrl("INBOX"), Cred::kPassword);
  ASSERT_EQ(store->List(&listed), connector::kOk);
  ASSERT_EQ(listed.size(), 1u);  // marked mail is not offered
  ASSERT_EQ(store->Delete(listed[0].id), connector::kOk);
  const std::vector<std::string> left = dovecot_->Mails("");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find("2002.m"), std::string::npos);
}

// A listing is kept for the next mails instead of a search per mail: a
// mail another client took away meanwhile is skipped, and mail that arrives
// after the listing still comes, after the listed mail.
TEST_F(ImapTest, KeptListingSkipsMailTakenAwayAndStillFindsNewMail) {
  for (int i = 1; i <= 3; ++i) dovecot_->Deliver("", "300" + std::to_string(i) + ".m", Mail(i));
  auto store = Store(dovecot_->ImapsUrl("INBOX"), Cred::kPassword);
  std::vector<ListedMail> listed;
  ASSERT_EQ(store->List(&listed), connector::kOk);
  ASSERT_EQ(listed.size(), 3u);
  ASSERT_EQ(store->Delete(listed[0].id), connector::kOk);
  // Another client removes the second mail; a fourth arrives.
  ASSERT_EQ(std::remove(dovecot_->Mails("")[0].c_str()), 0);
  dovecot_->Deliver("", "3004.m", Mail(4));

  std::vector<std::string> got;
  for (int round = 0; round < 6; ++round) {
    ASSERT_EQ(store->List(&listed), connector::kOk);
    bool fetched_one = false;
    for (const ListedMail& m : listed) {
      FetchedMail fetched;
      if (Quietly([&] { return store->Fetch(m.id, &fetched); }) != connector::kOk) continue;
      got.push_back(Content(fetched));
      ASSERT_EQ(store->Delete(m.id), connector::kOk);
      fetched_one = true;
      break;
    }
    if (!fetched_one) {
      // The kept listing is used up: the next one searches the folder.
      ASSERT_EQ(store->List(&listed), connector::kOk);
      if (listed.empty()) break;
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{Mail(3), Mail(4)}));
  EXPECT_TRUE(dovecot_->Mails("").empty());
}

// A server without MOVE has no claim, which the set-up check's probe tells.
TEST_F(ImapTest, BadmailIsCreatedAndFilledWithOrWithoutMove) {
  Dovecot no_move;
  DovecotOptions options;
  options.move = false;
  options.token_port = service_->port();
  options.certificates = dir();
  std::string error;
  ASSERT_TRUE(no_move.Start(dir() + "/nomove", options, &error)) << error;
  for (Dovecot* server : {dovecot_, &no_move}) {
    SCOPED_TRACE(server == dovecot_ ? "MOVE" : "COPY and expunge");
    testing_support::RemoveTree(server->Maildir());
    server->Deliver("", "3001.m", Mail(1));
    server->Deliver("", "3002.m", Mail(2));
    mailbox::Settings settings;
    settings.inbox = server->ImapsUrl("INBOX");
    settings.imap_user = kMailUser;
    settings.imap_password_file = dir() + "/password";
    settings.imap_ca_file = dir() + "/ca.pem";
    std::string why;
    mailbox::ImapClaimSupport claims = mailbox::ImapClaimSupport::kUnknown;
    EXPECT_EQ(mailbox::ProbeImap(settings, &why, nullptr, nullptr, &claims),
              mailbox::ImapProbe::kOk)
        << why;
    EXPECT_EQ(claims, server == dovecot_ ? mailbox::ImapClaimSupport::kYes
                                         : mailbox::ImapClaimSupport::kNo);
    auto store = Store(server->ImapsUrl("INBOX"), Cred::kPassword);
    std::vector<ListedMail> listed;
    ASSERT_EQ(store->List(&listed), connector::kOk);
    ASSERT_EQ(listed.size(), 2u);
    ASSERT_EQ(Quietly([&] { return store->MoveToBadmail(listed[0].id); }), connector::kOk) << err_;
    EXPECT_EQ(store->MoveToBadmail(listed[0].id), connector::kBadMessageId);
    const std::vector<std::string> bad = server->Mails("Badmail");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(ReadFile(bad[0]), Mail(1));
    const std::vector<std::string> left = server->Mails("");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0].find("3002.m"), std::string::npos);
  }
  no_move.Stop();
}

// Folder names as an administrator writes them, outside ASCII and with
// IMAP's own shift character: the badmail folder made by the gateway or
// beforehand by another client, and an inbox of that name read.
const struct {
  const char* name;     // in the settings, UTF-8
  const char* in_url;   // in the Inbox URL, percent-encoded
  const char* wire;     // on the wire, modified UTF-7
  const char* on_disk;  // the Maildir folder Dovecot keeps it in
} kFolderRows[] = {
    {"Échecs", "%C3%89checs", "&AMk-checs", "&AMk-checs"},
    {"Fehlgeschlagen/Überprüfung", "Fehlgeschlagen/%C3%9Cberpr%C3%BCfung",
     "Fehlgeschlagen/&ANw-berpr&APw-fung", "Fehlgeschlagen.&ANw-berpr&APw-fung"},
    {"Fax & Fehler", "Fax%20%26%20Fehler", "Fax &- Fehler", "Fax &- Fehler"},
};

TEST_F(ImapTest, BadmailFolderNamedInTheAdministratorsLanguage) {
  for (const auto& row : kFolderRows) {
    for (const bool made_before : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (made_before ? ", made by another client" : ""));
      testing_support::RemoveTree(dovecot_->Maildir());
      dovecot_->Deliver("", "7001.m", Mail(1));
      dovecot_->Deliver("", "7002.m", Mail(2));
      if (made_before) {
        ASSERT_EQ(CreateAsAnotherClient(row.wire), "OK");
      }
      auto store = Store(dovecot_->ImapsUrl("INBOX"), Cred::kPassword, 50u << 20, "/ca.pem",
                         1u << 20, row.name);
      ASSERT_EQ(Quietly([&] { return store->Check(); }), connector::kOk) << err_;
      std::vector<ListedMail> listed;
      ASSERT_EQ(store->List(&listed), connector::kOk);
      ASSERT_EQ(listed.size(), 2u);
      ASSERT_EQ(Quietly([&] { return store->MoveToBadmail(listed[0].id); }), connector::kOk)
          << err_;
      const std::vector<std::string> bad = dovecot_->Mails(row.on_disk);
      ASSERT_EQ(bad.size(), 1u);
      EXPECT_EQ(ReadFile(bad[0]), Mail(1));
      EXPECT_EQ(dovecot_->Mails("").size(), 1u);
      // One folder, under its encoded name: none under the raw UTF-8.
      EXPECT_EQ(Folders(), std::vector<std::string>{row.on_disk});
    }
  }
}

TEST_F(ImapTest, InboxFolderNamedInTheAdministratorsLanguage) {
  for (const auto& row : kFolderRows) {
    SCOPED_TRACE(row.name);
    testing_support::RemoveTree(dovecot_->Maildir());
    ASSERT_EQ(CreateAsAnotherClient(row.wire), "OK");
    dovecot_->Deliver(row.on_disk, "8001.m", Mail(1));
    auto store = Store(dovecot_->ImapsUrl(row.in_url), Cred::kPassword);
    ASSERT_EQ(Quietly([&] { return store->Check(); }), connector::kOk) << err_;
    std::vector<ListedMail> listed;
    ASSERT_EQ(store->List(&listed), connector::kOk);
    ASSERT_EQ(listed.size(), 1u);
    FetchedMail fetched;
    ASSERT_EQ(store->Fetch(listed[0].id, &fetched), connector::kOk);
    EXPECT_EQ(Content(fetched), Mail(1));
    ASSERT_EQ(store->Delete(listed[0].id), connector::kOk);
    EXPECT_TRUE(dovecot_->Mails(row.on_disk).empty());
  }
}

// A folder that is missing is told with the folders the server has, by
// the names their users know.
TEST_F(ImapTest, MissingFolderIsToldWithTheServersFoldersDecoded) {
  ASSERT_EQ(CreateAsAnotherClient("&AMk-checs"), "OK");
  ASSERT_EQ(CreateAsAnotherClient("Fehlgeschlagen/&ANw-berpr&APw-fung"), "OK");
  auto store = Store(dovecot_->ImapsUrl("%C3%89chec"), Cred::kPassword);
  std::vector<ListedMail> listed;
  EXPECT_EQ(Quietly([&] { return store->List(&listed); }), connector::kInboxUnreadable);
  EXPECT_NE(err_.find("the folder Échec cannot be opened: NO "), std::string::npos) << err_;
  EXPECT_NE(err_.find("the server has Fehlgeschlagen, Fehlgeschlagen/Überprüfung, INBOX, Échecs "
                      "(the server separates levels with /)"),
            std::string::npos)
      << err_;
}

TEST_F(ImapTest, FolderNamesWithControlCharactersAreRefusedWithAClearLine) {
  auto bad_inbox = Store(dovecot_->ImapsUrl("In%09box"), Cred::kPassword);
  std::vector<ListedMail> listed;
  EXPECT_EQ(Quietly([&] { return bad_inbox->List(&listed); }), connector::kInboxUnreadable);
  EXPECT_NE(err_.find("names a folder that holds a control character (U+0009)"), std::string::npos)
      << err_;
  dovecot_->Deliver("", "9001.m", Mail(1));
  auto bad_badmail = Store(dovecot_->ImapsUrl("INBOX"), Cred::kPassword, 50u << 20, "/ca.pem",
                           1u << 20, "Bad\x1bmail");
  EXPECT_EQ(Quietly([&] { return bad_badmail->Check(); }), connector::kBadmailFolderFailed);
  EXPECT_NE(err_.find("is not a usable IMAP folder name: it holds a control character (U+001B)"),
            std::string::npos)
      << err_;
  ASSERT_EQ(bad_badmail->List(&listed), connector::kOk);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(Quietly([&] { return bad_badmail->MoveToBadmail(listed[0].id); }),
            connector::kBadmailFolderFailed);
  EXPECT_EQ(dovecot_->Mails("").size(), 1u);
}

// The server refuses the move (its folder cannot be written): the mail
// stays, the answer says so, and the line gives the server's reason.
TEST_F(ImapTest, MoveTheServerRefusesIsAFailureWithItsReason) {
  dovecot_->Deliver("", "9101.m", Mail(1));
  auto store = Store(dovecot_->ImapsUrl("INBOX"), Cred::kPassword);
  ASSERT_EQ(Quietly([&] { return store->Check(); }), connector::kOk) << err_;
  // Dovecot writes a moved mail into the folder's tmp/ first.
  const std::string tmp = dovecot_->Maildir() + "/.Badmail/tmp";
  ASSERT_EQ(chmod(tmp.c_str(), 0500), 0);
  std::vector<ListedMail> listed;
  ASSERT_EQ(store->List(&listed), connector::kOk);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(Quietly([&] { return store->MoveToBadmail(listed[0].id); }), connector::kMoveFailed);
  chmod(tmp.c_str(), 0700);
  EXPECT_NE(err_.find("IMAP " + dovecot_->ImapsUrl("INBOX") + ": cannot move mail "),
            std::string::npos)
      << err_;
  EXPECT_NE(err_.find(" into Badmail: NO "), std::string::npos) << err_;
  EXPECT_EQ(dovecot_->Mails("").size(), 1u);
  EXPECT_TRUE(dovecot_->Mails("Badmail").empty());
}

TEST_F(ImapTest, RefusedConnectionsAndLogins) {
  Dovecot plain;
  DovecotOptions options;
  options.tls = false;
  options.token_port = service_->port();
  options.certificates = dir();
  std::string error;
  ASSERT_TRUE(plain.Start(dir() + "/plain", options, &error)) << error;
  const struct {
    const char* name;
    std::string url;
    Cred cred;
    std::string ca;
    int32_t code;
    const char* line;
  } rows[] = {
      {"wrong password", dovecot_->ImapsUrl("INBOX"), Cred::kWrongPassword, "/ca.pem",
       connector::kConnectionFailed, "refused the login"},
      {"untrusted certificate", dovecot_->ImapsUrl("INBOX"), Cred::kPassword, "/other-ca.pem",
       connector::kConnectionFailed, "cannot connect"},
      {"server without STARTTLS", plain.ImapUrl("INBOX"), Cred::kPassword, "/ca.pem",
       connector::kConnectionFailed, "cannot connect"},
      {"folder missing", dovecot_->ImapsUrl("Nowhere"), Cred::kPassword, "/ca.pem",
       connector::kInboxUnreadable, "cannot be opened"},
      {"user inside the URL", "imaps://fax@localhost/INBOX", Cred::kPassword, "/ca.pem",
       connector::kInboxUnreadable, "without a user"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto store = Store(row.url, row.cred, 50u << 20, row.ca);
    std::vector<ListedMail> listed;
    EXPECT_EQ(Quietly([&] { return store->Check(); }), row.code);
    EXPECT_NE(err_.find(row.line), std::string::npos) << err_;
    // The whole URL, with its folder.
    EXPECT_NE(err_.find(row.url), std::string::npos) << err_;
    EXPECT_EQ(err_.find(kMailPassword), std::string::npos) << err_;
  }
  // Nothing crossed in the clear: the password never reached the plain server.
  EXPECT_EQ(plain.Log().find("Login: "), std::string::npos) << plain.Log();
  plain.Stop();
}

TEST_F(ImapTest, TokensThatRunOutOrAreRevokedAreRenewed) {
  dovecot_->Deliver("", "4001.m", Mail(1));
  service_->Configure(2, kClientSecret);
  auto store = Store(dovecot_->ImapsUrl("INBOX"), Cred::kSecret);
  std::vector<ListedMail> listed;
  const int grants = service_->Grants(true);
  ASSERT_EQ(Quietly([&] { return store->List(&listed); }), connector::kOk) << err_;
  // The token runs out between polls; the next login takes a new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  store = Store(dovecot_->ImapsUrl("INBOX"), Cred::kSecret);
  ASSERT_EQ(Quietly([&] { return store->List(&listed); }), connector::kOk) << err_;
  EXPECT_EQ(service_->Grants(true), grants + 2);
  // A token revoked while it is cached is refused once, then renewed.
  service_->Configure(3600, kClientSecret);
  store = Store(dovecot_->ImapsUrl("INBOX"), Cred::kSecret);
  ASSERT_EQ(Quietly([&] { return store->List(&listed); }), connector::kOk) << err_;
  service_->Configure(3600, kClientSecret, static_cast<double>(std::time(nullptr)) + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  store = Store(dovecot_->ImapsUrl("INBOX"), Cred::kSecret);
  const int before = service_->Grants(true);
  ASSERT_EQ(Quietly([&] { return store->List(&listed); }), connector::kOk) << err_;
  EXPECT_EQ(service_->Grants(true), before + 1);
  EXPECT_EQ(listed.size(), 1u);
}

TEST_F(ImapTest, RevokedSecretIsAClearErrorWithoutARetryStorm) {
  service_->Configure(3600, "rotated-secret");
  auto store = Store(dovecot_->ImapsUrl("INBOX"), Cred::kSecret);
  const int refused = service_->Grants(false);
  const int logins = dovecot_->Logins();
  for (int poll = 0; poll < 5; ++poll) {
    std::vector<ListedMail> listed;
    EXPECT_EQ(Quietly([&] { return store->List(&listed); }), connector::kCredentialsMissing);
    EXPECT_NE(err_.find("invalid_client"), std::string::npos) << err_;
  }
  EXPECT_EQ(service_->Grants(false), refused + 1);
  EXPECT_EQ(dovecot_->Logins(), logins);
}

TEST_F(ImapTest, ServerStoppedInTheMiddleOfAFetchLosesNothing) {
  dovecot_->Deliver("", "5001.m", Mail(1, 40u << 20));
  dovecot_->Deliver("", "5002.m", Mail(2));
  auto store = Store(dovecot_->ImapsUrl("INBOX"), Cred::kPassword);
  std::vector<ListedMail> listed;
  ASSERT_EQ(store->List(&listed), connector::kOk);
  ASSERT_EQ(listed.size(), 2u);
  // Stops the server as soon as part of the big mail has arrived.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> names;
      platform::ListDirectory(temp_, &names);
      struct stat st;
      if (!names.empty() && stat((temp_ + "/" + names[0]).c_str(), &st) == 0 && st.st_size > 0) {
        dovecot_->Stop();
        stopped = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  FetchedMail fetched;
  const int32_t code = Quietly([&] { return store->Fetch(listed[0].id, &fetched); });
  stopper.join();
  ASSERT_TRUE(stopped) << "the fetch ended before the server could be stopped";
  EXPECT_EQ(code, connector::kConnectionFailed) << err_;
  EXPECT_EQ(fetched.path(), "");
  std::vector<std::string> names;
  platform::ListDirectory(temp_, &names);
  EXPECT_TRUE(names.empty()) << "a partial mail was left behind";
  std::string error;
  ASSERT_TRUE(dovecot_->Restart(&error)) << error;
  ASSERT_EQ(Quietly([&] { return store->List(&listed); }), connector::kOk) << err_;
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_EQ(store->Fetch(listed[1].id, &fetched), connector::kOk);
  EXPECT_EQ(Content(fetched), Mail(2));
}

TEST_F(ImapTest, MailOverTheSizeBoundGoesToBadmailUnread) {
  dovecot_->Deliver("", "6001.m", Mail(1, 5000));
  dovecot_->Deliver("", "6002.m", Mail(2));
  auto store = Store(dovecot_->ImapsUrl("INBOX"), Cred::kPassword, 4096);
  std::vector<ListedMail> listed;
  ASSERT_EQ(store->List(&listed), connector::kOk) << dovecot_->Log();
  ASSERT_EQ(listed.size(), 2u);
  FetchedMail fetched;
  EXPECT_EQ(Quietly([&] { return store->Fetch(listed[0].id, &fetched); }),
            connector::kBadMessageId);
  EXPECT_NE(err_.find("more than the bound of 4096; moved to Badmail"), std::string::npos) << err_;
  EXPECT_EQ(dovecot_->Mails("Badmail").size(), 1u);
  EXPECT_TRUE(AllUnread(dovecot_->Mails("Badmail")));
  ASSERT_EQ(store->Fetch(listed[1].id, &fetched), connector::kOk);
  EXPECT_EQ(Content(fetched), Mail(2));
}

TEST_F(ImapTest, ManyMailsOneLogin) {
  constexpr int kMails = 300;
  for (int i = 0; i < kMails; ++i) {
    dovecot_->Deliver("", std::to_string(10000 + i) + ".m", Mail(i));
  }
  const int logins = dovecot_->Logins();
  // One store for every call, as the connector keeps it.
  auto store = Store(dovecot_->ImapsUrl("INBOX"), Cred::kSecret);
  for (int i = 0; i < kMails; ++i) {
    std::vector<ListedMail> listed;
    ASSERT_EQ(store->List(&listed), connector::kOk);
    ASSERT_EQ(listed.size(), static_cast<size_t>(kMails - i));
    FetchedMail fetched;
    ASSERT_EQ(store->Fetch(listed[0].id, &fetched), connector::kOk);
    ASSERT_EQ(Content(fetched), Mail(i));
    ASSERT_EQ(store->Delete(listed[0].id), connector::kOk);
  }
  EXPECT_TRUE(dovecot_->Mails("").empty());
  EXPECT_EQ(dovecot_->Logins(), logins + 1);
}

}  // namespace
}  // namespace mailbox_test

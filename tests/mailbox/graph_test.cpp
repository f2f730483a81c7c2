// The Graph store and transport against the Graph contract server
// (graph_server.py) on loopback: HTTPS with a certificate of a test CA made
// here, the mailbox kept in the server's state folder. The credential source
// is a stand-in that hands out bearer tokens from a list, so a refused token
// and its refresh can be staged.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "components/mailbox/graph_store.h"
#include "components/mailbox/graph_transport.h"
#include "components/mailbox/mime_read.h"
#include "connector/contract.h"
#include "gtest/gtest.h"
#include "platform/files.h"
#include "tests/mailbox/servers.h"
#include "tests/support/temp_dir.h"

namespace {

using mailbox_test::GraphServer;
using mailbox_test::kMailUser;
constexpr const char* kUser = kMailUser;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> Names(const std::string& dir, const char* suffix = ".eml") {
  std::vector<std::string> names, out;
  platform::ListDirectory(dir, &names);
  for (const std::string& n : names) {
    if (n.size() > 4 && n.compare(n.size() - 4, 4, suffix) == 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Tokens handed out in order: Refused moves to the next one.
class ListedTokens : public mailbox::CredentialSource {
 public:
  explicit ListedTokens(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}
  int32_t Get(mailbox::Login* login) override {
    if (next_ >= tokens_.size()) return connector::kCredentialsMissing;
    WriteAll(file_, tokens_[next_] + "\n");
    chmod(file_.c_str(), 0600);
    secret_.Load(file_);
    login->kind = mailbox::LoginKind::kBearer;
    login->secret = &secret_;
    ++gets_;
    return connector::kOk;
  }
  void Refused() override {
    ++next_;
    ++refusals_;
  }
  void SetFile(const std::string& file) { file_ = file; }
  int refusals() const { return refusals_; }

 private:
  std::vector<std::string> tokens_;
  size_t next_ = 0;
  int gets_ = 0, refusals_ = 0;
  std::string file_;
  mailbox::Secret secret_;
};

class GraphTest : public testing::Test {
 public:
  static void SetUpTestSuite() {
    scratch_ = new mailbox_test::ScratchFolder("mailbox-graph");
    dir_ = new std::string(scratch_->path());
    std::string error;
    ASSERT_TRUE(mailbox_test::MakeCertificates(*dir_, &error)) << error;
    server_ = new GraphServer();
    ASSERT_TRUE(server_->Start(*dir_, /*tokens=*/nullptr, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    delete scratch_;
    scratch_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    mailbox::InitMime();
    // Each test starts from an empty mailbox, no faults and one good token.
    for (const char* folder : {"inbox", "drafts", "sentitems", "deleteditems"}) {
      for (const std::string& n : Names(server_->Folder(folder)))
        platform::RemoveFile(server_->Folder(folder) + "/" + n);
    }
    std::vector<std::string> folders;
    platform::ListDirectory(server_->state() + "/mail", &folders);
    for (const std::string& f : folders) {
      if (f != "inbox" && f != "drafts" && f != "sentitems" && f != "deleteditems")
        testing_support::RemoveTree(server_->Folder(f));
    }
    platform::RemoveFile(server_->state() + "/faults.json");
    platform::RemoveFile(server_->state() + "/requests.log");
    WriteAll(server_->state() + "/tokens", "good-token-1\n");
    tokens_.SetFile(*dir_ + "/token");
  }

  mailbox::GraphAccount Account() const {
    mailbox::GraphAccount a;
    a.base_url = server_->BaseUrl();
    a.user = kUser;
    a.ca_file = *dir_ + "/ca.pem";
    a.timeout_seconds = 20;
    a.max_wait_seconds = 10;
    return a;
  }
  std::unique_ptr<mailbox::MailStore> Store(int page_size = 100) {
    mailbox::GraphStoreSettings s;
    s.account = Account();
    s.page_size = page_size;
    s.temp_directory = *dir_;
    return mailbox::MakeGraphStore(s, &tokens_);
  }
  std::unique_ptr<mailbox::Transport> Transport() {
    mailbox::GraphTransportSettings s;
    s.account = Account();
    return mailbox::MakeGraphTransport(s, &tokens_);
  }

  // A mail in the inbox, received `age` seconds ago.
  void Deliver(const std::string& name, const std::string& subject, int age) {
    const std::string path = server_->Folder("inbox") + "/" + name + ".eml";
    WriteAll(path,
             "From: Ann <ann@example.org>\r\nTo: Fax <5551234@fax.example.com>\r\n"
             "Subject: " +
                 subject +
                 "\r\nMIME-Version: 1.0\r\n"
                 "Content-Type: text/plain; charset=utf-8\r\n\r\nPage for " +
                 subject + "\r\n");
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  void Faults(const std::string& json) { WriteAll(server_->state() + "/faults.json", json); }
  // The requests the server answered, "METHOD PATH STATUS", in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(server_->state() + "/requests.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  int CountRequests(const std::string& needle) const {
    const auto lines = Requests();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }

  static mailbox_test::ScratchFolder* scratch_;
  static std::string* dir_;
  static GraphServer* server_;
  ListedTokens tokens_{{"good-token-1"}};
};
mailbox_test::ScratchFolder* GraphTest::scratch_ = nullptr;
std::string* GraphTest::dir_ = nullptr;
GraphServer* GraphTest::server_ = nullptr;

// Oldest first across pages, read as MIME, deleted into Deleted Items.
TEST_F(GraphTest, PollsOldestFirstAcrossPagesReadsAndDeletes) {
  const char* subjects[] = {"third", "first", "fifth", "second", "fourth"};
  const int ages[] = {300, 500, 100, 400, 200};
  for (int i = 0; i < 5; ++i) Deliver("m" + std::to_string(i), subjects[i], ages[i]);
  auto store = Store(/*page_size=*/2);
  ASSERT_EQ(store->Check(), connector::kOk);
  std::vector<mailbox::ListedMail> listed;
  ASSERT_EQ(store->List(&listed), connector::kOk);
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(CountRequests("/mailFolders/inbox/messages 200"), 3) << "three pages of two";

  std::vector<std::string> got;
  for (const auto& m : listed) {
    mailbox::FetchedMail fetched;
    ASSERT_EQ(store->Fetch(m.id, &fetched), connector::kOk) << m.id;
    mailbox::ReceivedMail mail;
    ASSERT_EQ(mailbox::ParseMail(ReadAll(fetched.path()), &mail), mailbox::ParseResult::kOk);
    got.push_back(mail.subject);
    EXPECT_EQ(mail.text, "Page for " + mail.subject + "\r\n");
    ASSERT_EQ(store->Delete(m.id), connector::kOk);
    const std::string temp = fetched.path();
    fetched = mailbox::FetchedMail();
    EXPECT_FALSE(platform::IsRegularFile(temp)) << "the temporary copy is removed";
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "third", "fourth", "fifth"}));
  ASSERT_EQ(store->List(&listed), connector::kOk);
  EXPECT_TRUE(listed.empty());
  EXPECT_EQ(Names(server_->Folder("deleteditems")).size(), 5u) << "Exchange keeps deleted mail";
}

TEST_F(GraphTest, BadmailFolderIsFoundOrCreatedThenKept) {
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "folder exists" : "folder is made");
    SetUp();
    std::string folder = "AAMkBadmailFolderId=";
    if (exists) {
      platform::MakeDirectories(server_->Folder(folder));
      WriteAll(server_->Folder(folder) + "/.name", "badmail");  // names ignore case
    }
    Deliver("a", "one", 20);
    Deliver("b", "two", 10);
    auto store = Store();
    ASSERT_EQ(store->Check(), connector::kOk);
    std::vector<mailbox::ListedMail> listed;
    ASSERT_EQ(store->List(&listed), connector::kOk);
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& m : listed) ASSERT_EQ(store->MoveToBadmail(m.id), connector::kOk);
    EXPECT_EQ(CountRequests("POST /v1.0/users/fax@example.com/mailFolders 201"), exists ? 0 : 1);
    EXPECT_EQ(CountRequests("GET /v1.0/users/fax@example.com/mailFolders 200"), 1)
        << "one look-up, then the id is kept";
    if (!exists) {
      std::vector<std::string> all;
      platform::ListDirectory(server_->state() + "/mail", &all);
      for (const std::string& f : all) {
        if (ReadAll(server_->Folder(f) + "/.name") == "Badmail") folder = f;
      }
    }
    EXPECT_EQ(Names(server_->Folder(folder)).size(), 2u);
    EXPECT_TRUE(Names(server_->Folder("inbox")).empty());
    EXPECT_EQ(store->MoveToBadmail(listed[0].id), connector::kBadMessageId) << "already moved";
  }
}

TEST_F(GraphTest, ThrottlingIsWaitedOutWithinTheBound) {
  Deliver("a", "one", 10);
  Faults(R"([{"method": "GET", "path": "/messages", "status": 429, "retryAfter": "1",
              "code": "TooManyRequests", "times": 1},
             {"method": "GET", "path": "/$value", "status": 503, "times": 1}])");
  auto store = Store();
  std::vector<mailbox::ListedMail> listed;
  ASSERT_EQ(store->List(&listed), connector::kOk);
  ASSERT_EQ(listed.size(), 1u);
  mailbox::FetchedMail fetched;
  ASSERT_EQ(store->Fetch(listed[0].id, &fetched), connector::kOk);
  EXPECT_EQ(CountRequests(" 429"), 1);
  EXPECT_EQ(CountRequests(" 503"), 1);

  // Asked to wait longer than the bound: no wait, the connection's code and
  // Graph's own words on one line.
  Faults(R"([{"path": "/messages", "status": 429, "retryAfter": "3600",
              "code": "ApplicationThrottled", "message": "Application is over its limit.", "times": 1}])");
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store->List(&listed), connector::kConnectionFailed);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(err.find("429 ApplicationThrottled"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(GraphTest, RefusedTokenIsRefreshedOnce) {
  WriteAll(server_->state() + "/tokens", "good-token-2\n");
  Deliver("a", "one", 10);
  {
    ListedTokens tokens({"stale-token-1", "good-token-2"});
    tokens.SetFile(*dir_ + "/token");
    mailbox::GraphStoreSettings s;
    s.account = Account();
    auto store = mailbox::MakeGraphStore(s, &tokens);
    std::vector<mailbox::ListedMail> listed;
    ASSERT_EQ(store->List(&listed), connector::kOk);
    EXPECT_EQ(listed.size(), 1u);
    EXPECT_EQ(tokens.refusals(), 1);
  }
  {
    ListedTokens tokens({"stale-token-1", "stale-token-2", "good-token-2"});
    tokens.SetFile(*dir_ + "/token");
    mailbox::GraphStoreSettings s;
    s.account = Account();
    auto store = mailbox::MakeGraphStore(s, &tokens);
    std::vector<mailbox::ListedMail> listed;
    testing::internal::CaptureStderr();
    EXPECT_EQ(store->List(&listed), connector::kConnectionFailed);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tokens.refusals(), 1) << "one refresh, no more";
    EXPECT_NE(err.find("401 InvalidAuthenticationToken"), std::string::npos) << err;
    EXPECT_EQ(err.find("token-"), std::string::npos) << "no token on stderr: " << err;
  }
}

// Faults that end a call, each with the code the operator needs to see.
TEST_F(GraphTest, FailuresMapToResultCodes) {
  Deliver("a", "one", 10);
  struct Row {
    const char* name;
    std::function<int32_t(GraphTest*)> call;
    int32_t want;
  };
  const Row rows[] = {
      {"fetch of a gone mail",
       [](GraphTest* t) {
         mailbox::FetchedMail m;
         return t->Store()->Fetch("AAMkAGgone=", &m);
       },
       connector::kBadMessageId},
      {"delete of a gone mail", [](GraphTest* t) { return t->Store()->Delete("AAMkAGgone="); },
       connector::kBadMessageId},
      {"folder that does not exist",
       [](GraphTest* t) {
         mailbox::GraphStoreSettings s;
         s.account = t->Account();
         s.folder = "nosuchfolder";
         return mailbox::MakeGraphStore(s, &t->tokens_)->Check();
       },
       connector::kInboxUnreadable},
      {"user that does not exist",
       [](GraphTest* t) {
         mailbox::GraphStoreSettings s;
         s.account = t->Account();
         s.account.user = "nobody@example.com";
         std::vector<mailbox::ListedMail> l;
         return mailbox::MakeGraphStore(s, &t->tokens_)->List(&l);
       },
       connector::kInboxUnreadable},
      {"server certificate not trusted",
       [](GraphTest* t) {
         mailbox::GraphStoreSettings s;
         s.account = t->Account();
         s.account.ca_file.clear();
         return mailbox::MakeGraphStore(s, &t->tokens_)->Check();
       },
       connector::kConnectionFailed},
      {"plain http",
       [](GraphTest* t) {
         mailbox::GraphStoreSettings s;
         s.account = t->Account();
         s.account.base_url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/v1.0";
         return mailbox::MakeGraphStore(s, &t->tokens_)->Check();
       },
       connector::kConnectionFailed},
      {"no token at all",
       [](GraphTest* t) {
         ListedTokens none({});
         mailbox::GraphStoreSettings s;
         s.account = t->Account();
         return mailbox::MakeGraphStore(s, &none)->Check();
       },
       connector::kCredentialsMissing},
      {"move refused by the server",
       [](GraphTest* t) {
         t->Faults(R"([{"path": "/move", "status": 403, "code": "ErrorAccessDenied"}])");
         auto store = t->Store();
         std::vector<mailbox::ListedMail> l;
         store->List(&l);
         return l.empty() ? -100 : store->MoveToBadmail(l[0].id);
       },
       connector::kMoveFailed},
      {"send refused by the server",
       [](GraphTest* t) {
         t->Faults(R"([{"path": "/sendMail", "status": 400, "code": "ErrorInvalidRecipients"}])");
         mailbox::OutgoingMail mail;
         mail.from_address = kUser;
         mail.to = {"5551234@fax.example.com"};
         mail.subject = "x";
         return t->Transport()->Send(mail);
       },
       connector::kSendFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::internal::CaptureStderr();
    const int32_t got = row.call(this);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, row.want) << "got " << got << ", want " << row.want;
    EXPECT_FALSE(err.empty()) << "a line on standard error";
    EXPECT_EQ(err.find("good-token"), std::string::npos) << err;
    platform::RemoveFile(server_->state() + "/faults.json");
  }
}

mailbox::OutgoingMail Record(size_t big_file_bytes) {
  mailbox::OutgoingMail mail;
  mail.from_name = "Fax Gateway";
  mail.from_address = kUser;
  mail.to = {"5551234@fax.example.com", "jane@example.org"};
  mail.subject = "Fax für Müller";
  mail.lines = {"Line one", "Grüße"};
  mail.files.push_back({"Prüfbericht März.pdf", std::string("%PDF-1.4\0\xff binary", 17)});
  if (big_file_bytes) {
    std::string big(big_file_bytes, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    mail.files.push_back({"scan.tif", big});
  }
  return mail;
}

// A record sent in one call and one too large for it, each parsed back from
// what the server keeps in Sent Items.
TEST_F(GraphTest, SendsRecordsSmallAndThroughAnUploadSession) {
  for (size_t big : {size_t{0}, size_t{5} << 20}) {
    SCOPED_TRACE(big ? "upload session" : "sendMail");
    SetUp();
    const mailbox::OutgoingMail record = Record(big);
    auto transport = Transport();
    ASSERT_EQ(transport->Check(), connector::kOk);
    ASSERT_EQ(transport->Send(record), connector::kOk);
    const auto sent = Names(server_->Folder("sentitems"));
    ASSERT_EQ(sent.size(), 1u);
    mailbox::ReceivedMail mail;
    ASSERT_EQ(mailbox::ParseMail(ReadAll(server_->Folder("sentitems") + "/" + sent[0]), &mail),
              mailbox::ParseResult::kOk);
    EXPECT_EQ(mail.subject, record.subject);
    EXPECT_EQ(mail.from.address, kUser);
    ASSERT_EQ(mail.recipients.size(), 2u);
    EXPECT_EQ(mail.recipients[1].address, "jane@example.org");
    EXPECT_NE(mail.text.find("Grüße"), std::string::npos) << mail.text;
    ASSERT_EQ(mail.files.size(), record.files.size());
    for (size_t i = 0; i < record.files.size(); ++i) {
      EXPECT_EQ(mail.files[i].name, record.files[i].name);
      EXPECT_TRUE(mail.files[i].data == record.files[i].data) << record.files[i].name;
    }
    EXPECT_EQ(CountRequests("POST /v1.0/users/fax@example.com/sendMail 202"), big ? 0 : 1)
        << testing::PrintToString(Requests());
    EXPECT_EQ(CountRequests("createUploadSession 201"), big ? 1 : 0);
    EXPECT_EQ(CountRequests("PUT /upload/"), big ? 2 : 0) << "two chunks of at most 4 MB";
    EXPECT_TRUE(Names(server_->Folder("drafts")).empty());
  }
}

TEST(GraphParse, RetryAfter) {
  const int64_t now = 1445412480;  // Wed, 21 Oct 2015 07:28:00 GMT
  struct Row {
    const char* in;
    int64_t want;
  } rows[] = {{"5", 5},
              {" 0 ", 0},
              {"120", 120},
              {"Wed, 21 Oct 2015 07:28:30 GMT", 30},
              {"Wed, 21 Oct 2015 07:00:00 GMT", 0},
              {"", -1},
              {"soon", -1},
              {"-3", -1},
              {"1.5", -1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(mailbox::ParseRetryAfter(row.in, now), row.want);
  }
}

TEST(GraphParse, ErrorBody) {
  std::string code, message;
  EXPECT_TRUE(mailbox::ParseGraphError(
      R"({"error":{"code":"ErrorItemNotFound","message":"Not\r\nfound.","innerError":{}}})", &code,
      &message));
  EXPECT_EQ(code, "ErrorItemNotFound");
  EXPECT_EQ(message, "Not  found.");
  for (const char* bad : {"", "not json", "[]", R"({"error":"x"})", R"({"value":[]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(mailbox::ParseGraphError(bad, &code, &message));
  }
}

}  // namespace

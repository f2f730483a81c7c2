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
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "components/mailbox/mime/mime_read.h"
#include "components/mailbox/stores/graph_store.h"
#include "components/mailbox/transports/graph_transport.h"
#include "connector/contract.h"
#include "gtest/gtest.h"
#include "platform/files.h"
#include "platform/stop.h"
#include "tests/mailbox/results.h"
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
  mailbox::Result Get(mailbox::Login* login) override {
    if (next_ >= tokens_.size()) {
      return mailbox::Result::Fail(connector::kCredentialsMissing, "no token left in the list");
    }
    WriteAll(file_, tokens_[next_] + "\n");
    chmod(file_.c_str(), 0600);
    secret_.Load(file_);
    login->kind = mailbox::LoginKind::kBearer;
    login->secret = &secret_;
    ++gets_;
    return mailbox::Result::Ok();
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
    platform::RemoveFile(server_->state() + "/ids");
    WriteAll(server_->state() + "/tokens", "good-token-1\n");
    tokens_.SetFile(*dir_ + "/token");
    platform::ClearStopRequest();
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
  mailbox::GraphStoreSettings StoreSettings(int page_size = 100) const {
    mailbox::GraphStoreSettings s;
    s.account = Account();
    s.page_size = page_size;
    s.temp_directory = *dir_;
    return s;
  }
  std::unique_ptr<mailbox::MailStore> Store(int page_size = 100) {
    return mailbox::MakeGraphStore(StoreSettings(page_size), &tokens_, &notes_);
  }
  std::unique_ptr<mailbox::MailStore> Store(const mailbox::GraphStoreSettings& s) {
    return mailbox::MakeGraphStore(s, &tokens_, &notes_);
  }
  std::unique_ptr<mailbox::Transport> Transport() {
    mailbox::GraphTransportSettings s;
    s.account = Account();
    return mailbox::MakeGraphTransport(s, &tokens_);
  }

  // A mail with that id in the inbox, received `age` seconds ago, its
  // text `body` when one is given.
  void Deliver(const std::string& id, const std::string& subject, int age,
               const std::string& body = "") {
    const std::string path = server_->MailPath("inbox", id);
    WriteAll(path,
             "From: Ann <ann@example.org>\r\nTo: Fax <5551234@fax.example.com>\r\n"
             "Subject: " +
                 subject +
                 "\r\nMIME-Version: 1.0\r\n"
                 "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
                 (body.empty() ? "Page for " + subject + "\r\n" : body));
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  void Faults(const std::string& json) { WriteAll(server_->state() + "/faults.json", json); }
  // The ids of the mail in a folder of the server.
  std::set<std::string> IdsIn(const std::string& folder) const {
    std::set<std::string> ids;
    for (const std::string& n : Names(server_->Folder(folder))) {
      std::string id;
      for (size_t i = 0; i + 4 < n.size(); ++i) {
        if (n[i] == '%' && i + 2 < n.size()) {
          id += static_cast<char>(std::stoi(n.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          id += n[i];
        }
      }
      ids.insert(id);
    }
    return ids;
  }
  // The folder (its name in the state) of that display name; empty when none.
  std::string FolderNamed(const std::string& name) const {
    std::vector<std::string> all;
    platform::ListDirectory(server_->state() + "/mail", &all);
    for (const std::string& f : all) {
      if (ReadAll(server_->Folder(f) + "/.name") == name) return f;
    }
    return "";
  }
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
  mailbox::Notes notes_;
};
mailbox_test::ScratchFolder* GraphTest::scratch_ = nullptr;
std::string* GraphTest::dir_ = nullptr;
GraphServer* GraphTest::server_ = nullptr;

// Oldest first across pages, read as MIME, kept in the processed folder; the
// folder is asked again only once its listed mail was all taken.
TEST_F(GraphTest, PollsOldestFirstAcrossPagesReadsAndDeletes) {
  const char* subjects[] = {"third", "first", "fifth", "second", "fourth"};
  const int ages[] = {300, 500, 100, 400, 200};
  for (int i = 0; i < 5; ++i) Deliver("m" + std::to_string(i), subjects[i], ages[i]);
  auto store = Store(/*page_size=*/2);
  ASSERT_EQ(store->Check(), connector::kOk);
  std::vector<std::string> got;
  for (int poll = 0; poll < 10; ++poll) {
    std::vector<mailbox::ListedMail> listed;
    ASSERT_EQ(store->List(&listed), connector::kOk);
    if (listed.empty()) break;
    mailbox::FetchedMail fetched;
    ASSERT_EQ(store->Fetch(listed[0].id, &fetched), connector::kOk) << listed[0].id;
    mailbox::ReceivedMail mail;
    ASSERT_EQ(mailbox::ParseMail(ReadAll(fetched.path()), &mail), mailbox::ParseResult::kOk);
    got.push_back(mail.subject);
    EXPECT_EQ(mail.text, "Page for " + mail.subject + "\r\n");
    ASSERT_EQ(store->Delete(listed[0].id), connector::kOk);
    const std::string temp = fetched.path();
    fetched = mailbox::FetchedMail();
    EXPECT_FALSE(platform::IsRegularFile(temp)) << "the temporary copy is removed";
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "third", "fourth", "fifth"}));
  EXPECT_EQ(CountRequests("/mailFolders/inbox/messages/delta 200"), 6)
      << "the first round's three pages of two (by id, not by date), and the last look's: "
         "three pages of the five gone "
      << testing::PrintToString(Requests());
  EXPECT_EQ(IdsIn(FolderNamed("Processed")).size(), 5u) << "delivered mail is kept";
  EXPECT_TRUE(IdsIn("deleteditems").empty());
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
    const int made = CountRequests("POST /v1.0/users/fax@example.com/mailFolders 201");
    const int looked = CountRequests("GET /v1.0/users/fax@example.com/mailFolders 200");
    for (const auto& m : listed) ASSERT_EQ(store->MoveToBadmail(m.id), connector::kOk);
    EXPECT_EQ(made, exists ? 1 : 2) << "the claims' folder, and badmail when missing";
    EXPECT_EQ(CountRequests("POST /v1.0/users/fax@example.com/mailFolders 201"), made);
    EXPECT_EQ(CountRequests("GET /v1.0/users/fax@example.com/mailFolders 200"), looked)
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
  const auto start = std::chrono::steady_clock::now();
  const mailbox::Result throttled = store->List(&listed);
  EXPECT_EQ(throttled, connector::kConnectionFailed);
  const std::string err = mailbox::Said(throttled, &notes_);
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
    const mailbox::Result refused = store->List(&listed);
    EXPECT_EQ(refused, connector::kConnectionFailed);
    const std::string err = mailbox::Said(refused, nullptr);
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
    std::function<mailbox::Result(GraphTest*)> call;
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
         return l.empty() ? mailbox::Result::Fail(-100, "nothing listed")
                          : store->MoveToBadmail(l[0].id);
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
    const mailbox::Result got = row.call(this);
    const std::string err = mailbox::Said(got, &notes_);
    EXPECT_EQ(got, row.want) << "got " << got << ", want " << row.want;
    EXPECT_FALSE(err.empty()) << "a reason";
    EXPECT_EQ(err.find("good-token"), std::string::npos) << err;
    platform::RemoveFile(server_->state() + "/faults.json");
  }
}

// Of two gateways that list the same mail, only the first claim succeeds;
// the loser gets kBadMessageId and the mail is converted once. A claim left
// over by a process that stopped is offered first to the next store of the
// same claim folder, which reads it without claiming it again; another
// gateway gives it back to the inbox once it has seen it for ClaimTimeout.
TEST_F(GraphTest, ClaimsAreExclusiveAndLapseForOthersOnly) {
  Deliver("m1", "one", 20);
  Deliver("m2", "two", 10);
  mailbox::GraphStoreSettings sa = StoreSettings(), sb = StoreSettings();
  sa.claim_folder = "gateway a";
  sb.claim_folder = "gateway b";
  sb.claim_timeout_seconds = 1;
  auto a = Store(sa);
  auto b = Store(sb);
  std::vector<mailbox::ListedMail> la, lb;
  ASSERT_EQ(a->List(&la), connector::kOk);
  ASSERT_EQ(b->List(&lb), connector::kOk);
  ASSERT_EQ(la.size(), 2u);
  ASSERT_EQ(lb.size(), 2u);
  mailbox::FetchedMail fa, fb;
  ASSERT_EQ(a->Fetch(la[0].id, &fa), connector::kOk);
  EXPECT_NE(fa.id(), "") << "the claim gave the mail its immutable id";
  EXPECT_NE(fa.id(), la[0].id);
  EXPECT_EQ(b->Fetch(lb[0].id, &fb), connector::kBadMessageId) << "a has it";
  ASSERT_EQ(b->Fetch(lb[1].id, &fb), connector::kOk);
  ASSERT_EQ(b->Delete(fb.id()), connector::kOk);
  const std::string held = fa.id();
  a.reset();  // a stops without settling its claim

  ASSERT_EQ(b->List(&lb), connector::kOk);
  EXPECT_TRUE(lb.empty()) << "the claimed mail is a's alone";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // A new store of a's claim folder finishes it first, without a claim.
  auto a2 = Store(sa);
  ASSERT_EQ(a2->List(&la), connector::kOk);
  ASSERT_EQ(la.size(), 1u);
  EXPECT_EQ(la[0].id, held);
  ASSERT_EQ(a2->Fetch(held, &fa), connector::kOk);
  EXPECT_EQ(fa.id(), "") << "no new claim";
  ASSERT_EQ(a2->Delete(held), connector::kOk);
  EXPECT_EQ(IdsIn(FolderNamed("Processed")).size(), 2u);

  // A claim nobody finishes: b gives it back after ClaimTimeout.
  Deliver("m3", "three", 5);
  ASSERT_EQ(a2->List(&la), connector::kOk);
  ASSERT_EQ(a2->Fetch(la[0].id, &fa), connector::kOk);
  ASSERT_EQ(b->List(&lb), connector::kOk);
  EXPECT_TRUE(lb.empty()) << "claimed a moment ago";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(b->List(&lb), connector::kOk);
  EXPECT_EQ(lb.size(), 1u) << "waits in the inbox again";
  EXPECT_NE(mailbox::Said(mailbox::Result::Ok(), &notes_)
                .find("a claim of gateway a lapsed after 1 seconds (ClaimTimeout)"),
            std::string::npos);
}

// Delivered mail is kept under the id the driver got, listed oldest first,
// put back into the inbox by that id, and pruned after KeepProcessedDays.
TEST_F(GraphTest, KeptMailIsListedPutBackAndPruned) {
  Deliver("m1", "one", 20);
  Deliver("m2", "two", 10);
  auto store = Store();
  std::vector<mailbox::ProcessedMail> kept;
  ASSERT_EQ(store->ListProcessed(&kept), connector::kOk);
  EXPECT_TRUE(kept.empty()) << "no processed folder yet";
  std::vector<std::string> handed;
  for (int i = 0; i < 2; ++i) {
    std::vector<mailbox::ListedMail> listed;
    ASSERT_EQ(store->List(&listed), connector::kOk);
    mailbox::FetchedMail fetched;
    ASSERT_EQ(store->Fetch(listed[0].id, &fetched), connector::kOk);
    handed.push_back(fetched.id());
    ASSERT_EQ(store->Delete(fetched.id()), connector::kOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // seconds apart
  }
  ASSERT_EQ(store->ListProcessed(&kept), connector::kOk);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, handed[0]);
  EXPECT_EQ(kept[1].id, handed[1]);
  EXPECT_LT(kept[0].processed_at, kept[1].processed_at);
  EXPECT_LE(std::abs(kept[1].processed_at - std::time(nullptr)), 5);

  EXPECT_EQ(store->PutBack("AAMkAGnever="), connector::kBadMessageId);
  ASSERT_EQ(store->PutBack(handed[0]), connector::kOk);
  EXPECT_EQ(IdsIn("inbox").size(), 1u);
  EXPECT_EQ(store->PutBack(handed[0]), connector::kBadMessageId) << "waiting, not kept";

  // Kept for no day: the next store's first listing removes the rest.
  mailbox::GraphStoreSettings settings = StoreSettings();
  settings.keep_processed_days = 0;
  auto pruning = Store(settings);
  std::vector<mailbox::ListedMail> listed;
  ASSERT_EQ(pruning->List(&listed), connector::kOk);
  EXPECT_EQ(listed.size(), 1u);
  EXPECT_TRUE(IdsIn(FolderNamed("Processed")).empty());
  EXPECT_EQ(IdsIn("deleteditems").size(), 1u);
}

// Ids as real Graph gives them ('/', '+', '=') and ids that would climb out
// of the path unescaped ("..", "."): each reaches its own mail, converted,
// deleted or moved, and the server sees every one percent-encoded (it
// answers 400 otherwise).
TEST_F(GraphTest, IdsOfAnyShapeReachTheirOwnMail) {
  WriteAll(server_->state() + "/ids", "hostile");  // moved mail gets such ids too
  const std::vector<std::string> ids = {"AAMk/abc+def=", "..", ".", "AAMk/../inbox", "q?x=1#%2F"};
  for (size_t i = 0; i < ids.size(); ++i) Deliver(ids[i], "mail " + std::to_string(i), 100 - i);
  auto store = Store();
  ASSERT_EQ(store->Check(), connector::kOk);
  std::vector<mailbox::ListedMail> listed;
  ASSERT_EQ(store->List(&listed), connector::kOk);
  std::vector<std::string> got;
  for (const auto& m : listed) got.push_back(m.id);
  EXPECT_EQ(got, ids);
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    mailbox::FetchedMail fetched;
    ASSERT_EQ(store->Fetch(ids[i], &fetched), connector::kOk);
    mailbox::ReceivedMail mail;
    ASSERT_EQ(mailbox::ParseMail(ReadAll(fetched.path()), &mail), mailbox::ParseResult::kOk);
    EXPECT_EQ(mail.subject, "mail " + std::to_string(i));
    EXPECT_EQ(i < 3 ? store->Delete(ids[i]) : store->MoveToBadmail(ids[i]), connector::kOk);
  }
  EXPECT_TRUE(IdsIn("inbox").empty());
  EXPECT_EQ(IdsIn(FolderNamed("Processed")).size(), 3u);
  EXPECT_EQ(IdsIn(FolderNamed("Badmail")).size(), 2u);
  EXPECT_EQ(CountRequests(" 400"), 0) << testing::PrintToString(Requests());
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(store->Delete(id), connector::kBadMessageId) << "gone, and nothing else hit";
  }
}

// A delete (or move) that meets a passing failure once is sent again and
// succeeds, after the wait Graph asks for (a fraction of a second
// included); one that keeps failing past GraphMaxWait answers a failure.
TEST_F(GraphTest, TransientFailuresAreRetriedWithinGraphMaxWait) {
  struct Row {
    const char* name;
    const char* faults;
    bool move;
    int32_t want;
    double min_seconds;  // the wait Retry-After asks for
  } rows[] = {
      {"429", R"([{"method": "POST", "path": "/move", "status": 429, "retryAfter": "0.2"}])", false,
       connector::kOk, 0.2},
      {"500", R"([{"method": "POST", "path": "/move", "status": 500, "code": "UnknownError"}])",
       false, connector::kOk, 0},
      {"502", R"([{"method": "POST", "path": "/move", "status": 502, "code": "BadGateway"}])",
       false, connector::kOk, 0},
      {"503", R"([{"method": "POST", "path": "/move", "status": 503, "retryAfter": "0.1"}])", false,
       connector::kOk, 0.1},
      {"504", R"([{"method": "POST", "path": "/move", "status": 504, "code": "GatewayTimeout"}])",
       false, connector::kOk, 0},
      {"dropped connection", R"([{"method": "POST", "path": "/move", "drop": true}])", false,
       connector::kOk, 0},
      {"answer lost after the delete",
       R"([{"method": "POST", "path": "/move", "dropAfter": true}])", false, connector::kOk, 0},
      {"fractional Retry-After",
       R"([{"method": "POST", "path": "/move", "status": 429, "retryAfter": "2.128"}])", false,
       connector::kOk, 2.128},
      {"move: 503", R"([{"path": "/move", "status": 503, "retryAfter": "0.1"}])", true,
       connector::kOk, 0.1},
      {"move: answer lost", R"([{"path": "/move", "dropAfter": true}])", true, connector::kOk, 0},
      {"503 beyond GraphMaxWait",
       R"([{"method": "POST", "path": "/move", "status": 503, "retryAfter": "1", "times": 50}])",
       false, connector::kConnectionFailed, 0},
      {"500 beyond GraphMaxWait",
       R"([{"method": "POST", "path": "/move", "status": 500, "times": 50}])", false,
       connector::kConnectionFailed, 0},
      {"move: 429 beyond GraphMaxWait",
       R"([{"path": "/move", "status": 429, "retryAfter": "0.5", "times": 50}])", true,
       connector::kConnectionFailed, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    Deliver("AAMk/one+=", "one", 10);
    mailbox::GraphStoreSettings settings = StoreSettings();
    settings.account.max_wait_seconds = 3;
    auto store = Store(settings);
    std::vector<mailbox::ListedMail> listed;
    ASSERT_EQ(store->List(&listed), connector::kOk);
    ASSERT_EQ(listed.size(), 1u);
    if (row.move) {
      ASSERT_EQ(store->Check(), connector::kOk);  // the badmail folder is known
    }
    Faults(row.faults);
    const auto start = std::chrono::steady_clock::now();
    const mailbox::Result got =
        row.move ? store->MoveToBadmail(listed[0].id) : store->Delete(listed[0].id);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string err = mailbox::Said(got, &notes_);
    EXPECT_EQ(got, row.want) << err << testing::PrintToString(Requests());
    EXPECT_GE(took, row.min_seconds);
    EXPECT_LT(took, row.min_seconds + 8) << "within GraphMaxWait and a few exchanges";
    EXPECT_EQ(IdsIn("inbox").empty(), row.want == connector::kOk);
    EXPECT_EQ(err.empty(), row.want == connector::kOk) << err;
  }
}

// One listing serves the whole backlog of the store the connector keeps;
// mail that arrives meanwhile is found by the next listing; mail that can
// never be claimed, a page and more of it at the head of the folder, holds
// back none behind it.
TEST_F(GraphTest, OneListingServesTheBacklog) {
  constexpr int kStuck = 12, kGood = 25, kPage = 10;
  for (int i = 0; i < kGood; ++i) Deliver("m" + std::to_string(100 + i), "mail", 1000 - i);
  std::set<std::string> stuck;
  for (int i = 0; i < kStuck; ++i) {
    stuck.insert("stuck" + std::to_string(10 + i));
    Deliver("stuck" + std::to_string(10 + i), "stuck", 2000 - i);
  }
  Faults(R"([{"method": "POST", "path": "stuck", "status": 403, "code": "ErrorAccessDenied",
              "times": 1000}])");
  std::set<std::string> handed_out;
  int converted = 0;
  auto store = Store(kPage);
  for (int poll = 0; poll < 100; ++poll) {
    if (poll == 20) Deliver("late", "arrived meanwhile", 0);
    std::vector<mailbox::ListedMail> listed;
    ASSERT_EQ(store->List(&listed), connector::kOk);
    const auto next = std::find_if(listed.begin(), listed.end(),
                                   [&](const auto& m) { return handed_out.count(m.id) == 0; });
    if (next == listed.end()) break;
    handed_out.insert(next->id);
    mailbox::FetchedMail fetched;
    const mailbox::Result got = store->Fetch(next->id, &fetched);
    mailbox::Said(got, &notes_);
    if (stuck.count(next->id)) {
      EXPECT_EQ(got, connector::kInboxUnreadable);
      continue;
    }
    ASSERT_EQ(got, connector::kOk);
    if (store->Delete(fetched.id()) == connector::kOk) ++converted;
  }
  EXPECT_EQ(converted, kGood + 1);
  EXPECT_EQ(IdsIn("inbox"), stuck);
  // The first round of the delta query (four pages of ten), then a round
  // each time the listing is used up: well within the bound an ordered
  // listing needed (a page, then two for every eight good mails).
  const int lists = CountRequests("/mailFolders/inbox/messages");
  EXPECT_LE(lists, 1 + 2 * 4 + 2) << testing::PrintToString(Requests());
  // A mail costs its claim, read and keeping; a stuck one its claim; each
  // listing a look at the own claims; the folders are found or made once.
  EXPECT_LE(static_cast<int>(Requests().size()), 3 * converted + kStuck + 2 * lists + 6);
}

// A mail over MaxMailSize is not read past the bound: it goes to badmail
// unread and the store says so; temporary mail is for its owner only.
TEST_F(GraphTest, DownloadStopsAtMaxMailSize) {
  Deliver("big", "big", 20, std::string(3 << 20, 'x') + "\r\n");
  Deliver("small", "small", 10);
  mailbox::GraphStoreSettings settings = StoreSettings();
  settings.max_mail_bytes = 1 << 20;
  auto store = Store(settings);
  static uint64_t written;
  written = 0;
  platform::ScopedFileCalls restore;
  platform::FileCalls().write = [](int fd, const void* buf, size_t count) -> ssize_t {
    const ssize_t n = platform::RealFileCalls().write(fd, buf, count);
    if (n > 0) written += static_cast<uint64_t>(n);
    return n;
  };
  mailbox::FetchedMail fetched;
  const mailbox::Result big = store->Fetch("big", &fetched);
  EXPECT_EQ(big, connector::kBadMessageId);
  const std::string err = mailbox::Said(big, &notes_);
  EXPECT_LE(written, uint64_t{1} << 20) << "got " << written << " bytes written";
  EXPECT_NE(err.find("mail big has more than MaxMailSize (1048576 bytes); it is moved to Badmail "
                     "unread"),
            std::string::npos)
      << err;
  EXPECT_EQ(IdsIn(FolderNamed("Badmail")).size(), 1u);
  EXPECT_EQ(Names(*dir_, ".eml").size(), 0u) << "no temporary mail left";

  ASSERT_EQ(store->Fetch("small", &fetched), connector::kOk);
  const platform::FileStatus status = platform::StatusOf(fetched.path(), false);
  EXPECT_EQ(status.mode & 0777, 0600u);
}

// A download may take longer than GraphTimeout while it keeps moving; a
// stalled one ends after GraphTimeout of silence.
TEST_F(GraphTest, DownloadKeepsGoingOnASlowLineButNotOnADeadOne) {
  Deliver("slow", "slow", 10, std::string(600000, 'y') + "\r\n");
  mailbox::GraphStoreSettings settings = StoreSettings();
  settings.account.timeout_seconds = 2;
  auto store = Store(settings);
  const int64_t size = platform::FileSize(server_->MailPath("inbox", "slow"));
  Faults(R"([{"path": "/$value", "rate": 200000}])");
  mailbox::FetchedMail fetched;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store->Fetch("slow", &fetched), connector::kOk);
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(platform::FileSize(fetched.path()), size);

  // Claimed already: read again by the id the claim gave it.
  const std::string held = fetched.id();
  ASSERT_FALSE(held.empty());
  Faults(R"([{"path": "/$value", "stall": 30}])");
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(store->Fetch(held, &fetched), connector::kConnectionFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A stop request ends a call within a second, whether it waits on the
// server or out a Retry-After.
TEST_F(GraphTest, StopRequestEndsACallWithinASecond) {
  struct Row {
    const char* name;
    const char* faults;
  } rows[] = {
      {"stalled server", R"([{"method": "POST", "path": "/move", "stall": 30}])"},
      {"Retry-After wait",
       R"([{"method": "POST", "path": "/move", "status": 503, "retryAfter": "30"}])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    Deliver("a", "one", 10);
    mailbox::GraphStoreSettings settings = StoreSettings();
    settings.account.max_wait_seconds = 60;
    auto store = Store(settings);
    Faults(row.faults);
    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      platform::RequestStop();
    });
    const auto start = std::chrono::steady_clock::now();
    const mailbox::Result stopped = store->Delete("a");
    EXPECT_EQ(stopped, connector::kConnectionFailed);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    const std::string err = mailbox::Said(stopped, &notes_);
    EXPECT_LT(took, std::chrono::milliseconds(1500)) << err;
    EXPECT_NE(err.find("stopped"), std::string::npos) << err;
    platform::ClearStopRequest();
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

// A record sent in one call, one just over Graph's 4 MB (4,000,000 bytes,
// not 4 MiB) made a draft with its file attached, and one with a file for
// an upload session; each parsed back from what the server keeps in Sent
// Items. The draft is sent without a body or a body type.
TEST_F(GraphTest, SendsRecordsSmallAsDraftAndThroughAnUploadSession) {
  struct Row {
    const char* name;
    size_t file_bytes;
    int send_mail, attachments, sessions, chunks, drafts_sent;
  } rows[] = {
      {"sendMail", 0, 1, 0, 0, 0, 0},
      // Its MIME text in base64 comes to about 4.1 million bytes.
      {"over 4 MB in base64", 2250000, 0, 2, 0, 0, 1},
      {"upload session", size_t{5} << 20, 0, 1, 1, 2, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    const mailbox::OutgoingMail record = Record(row.file_bytes);
    auto transport = Transport();
    ASSERT_EQ(transport->Check(), connector::kOk);
    ASSERT_EQ(transport->Send(record), connector::kOk) << testing::PrintToString(Requests());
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
    const std::string all = testing::PrintToString(Requests());
    EXPECT_EQ(CountRequests("/sendMail"), row.send_mail) << all;
    EXPECT_EQ(CountRequests("/attachments 201"), row.attachments) << all;
    EXPECT_EQ(CountRequests("createUploadSession 201"), row.sessions) << all;
    EXPECT_EQ(CountRequests("PUT /upload/"), row.chunks) << "chunks of at most 4 MB";
    EXPECT_EQ(CountRequests("/send 202"), row.drafts_sent) << all;
    EXPECT_TRUE(Names(server_->Folder("drafts")).empty());
  }
}

TEST(GraphParse, RetryAfter) {
  const int64_t now = 1445412480;  // Wed, 21 Oct 2015 07:28:00 GMT
  struct Row {
    const char* in;
    int64_t want;  // milliseconds
  };
  const Row good[] = {{"5", 5000},
                      {" 0 ", 0},
                      {"120", 120000},
                      {"2.128", 2128},  // Graph's own example
                      {"1.5", 1500},
                      {"0.0001", 1},
                      {"3.0000", 3000},
                      {"9999999999", 86400000},
                      {"Wed, 21 Oct 2015 07:28:30 GMT", 30000},
                      {"Wed, 21 Oct 2015 07:00:00 GMT", 0}};
  for (const Row& row : good) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(mailbox::ParseRetryAfterMs(row.in, now), row.want);
  }
  for (const char* bad : {"", "soon", "-3", "1.", ".5", "1e3", "1.2.3", "1,5", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(mailbox::ParseRetryAfterMs(bad, now), -1);
  }
}

TEST(GraphParse, EscapeLeavesNoCharacterThatCouldShapeThePath) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {{"AAMkAGI2-_~09", "AAMkAGI2-_~09"},
              {"AAMk/abc+def=", "AAMk%2Fabc%2Bdef%3D"},
              {"..", "%2E%2E"},
              {".", "%2E"},
              {"a/../b", "a%2F%2E%2E%2Fb"},
              {"fax@example.com", "fax%40example%2Ecom"},
              {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
              {"Ü", "%C3%9C"},
              {"", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(mailbox::GraphClient::Escape(row.in), row.want);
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

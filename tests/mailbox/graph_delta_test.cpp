// The Graph store following its folder by the delta query, against the
// Graph contract server (graph_server.py) on loopback: a quiet look, news
// during `poll --watch`'s wait, a link Graph no longer takes, a restart that
// goes on from the link kept on disk, and a stop request during the wait.
#include "components/mailbox/stores/graph_delta.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "components/mailbox/auth/credentials.h"
#include "components/mailbox/stores/graph_store.h"
#include "connector/contract.h"
#include "gtest/gtest.h"
#include "platform/files.h"
#include "platform/stop.h"
#include "tests/mailbox/servers.h"
#include "tests/support/temp_dir.h"

namespace {

using mailbox::MailStore;
using mailbox_test::GraphServer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class GraphDeltaTest : public testing::Test {
 public:
  static void SetUpTestSuite() {
    scratch_ = new mailbox_test::ScratchFolder("mailbox-graph-delta");
    std::string error;
    ASSERT_TRUE(mailbox_test::MakeCertificates(scratch_->path(), &error)) << error;
    server_ = new GraphServer();
    ASSERT_TRUE(server_->Start(scratch_->path(), /*tokens=*/nullptr, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete scratch_;
    scratch_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    // An empty mailbox, no faults, no delta states, no kept link.
    for (const char* folder : {"inbox", "deleteditems"}) {
      std::vector<std::string> names;
      platform::ListDirectory(server_->Folder(folder), &names);
      for (const std::string& n : names) {
        if (n != ".name") platform::RemoveFile(server_->Folder(folder) + "/" + n);
      }
    }
    for (const char* name : {"faults.json", "requests.log"})
      platform::RemoveFile(server_->state() + "/" + name);
    testing_support::RemoveTree(server_->state() + "/delta");
    WriteAll(server_->state() + "/tokens", "good-token\n");
    ASSERT_TRUE(mailbox_test::WriteFileMode(Dir() + "/token", "good-token\n", 0600));
    platform::RemoveFile(DeltaFile());
    platform::ClearStopRequest();
  }
  void TearDown() override { platform::ClearStopRequest(); }

  static std::string Dir() { return scratch_->path(); }
  static std::string DeltaFile() { return Dir() + "/graph delta.json"; }

  mailbox::GraphStoreSettings Settings(int page_size = 100, int delta_seconds = 1) const {
    mailbox::GraphStoreSettings s;
    s.account.base_url = server_->BaseUrl();
    s.account.user = mailbox_test::kMailUser;
    s.account.ca_file = Dir() + "/ca.pem";
    s.account.timeout_seconds = 20;
    s.account.max_wait_seconds = 5;
    s.temp_directory = Dir();
    s.page_size = page_size;
    s.delta_file = DeltaFile();
    s.delta_seconds = delta_seconds;
    return s;
  }
  std::unique_ptr<MailStore> Store(const mailbox::GraphStoreSettings& s) {
    return mailbox::MakeGraphStore(
        s,
        std::shared_ptr<mailbox::CredentialSource>(
            mailbox::MakeTokenFileSource(mailbox_test::kMailUser, Dir() + "/token")),
        &notes_);
  }

  // A mail with that id in the inbox, received `age` seconds ago.
  void Deliver(const std::string& id, int age) {
    const std::string path = server_->MailPath("inbox", id);
    WriteAll(path, "From: ann@example.org\r\nTo: 5551234@fax.example.com\r\nSubject: " + id +
                       "\r\n\r\nPage\r\n");
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  void Faults(const std::string& json) { WriteAll(server_->state() + "/faults.json", json); }

  std::vector<std::string> List(MailStore* store) {
    std::vector<mailbox::ListedMail> listed;
    EXPECT_EQ(store->List(&listed).code, connector::kOk);
    std::vector<std::string> ids;
    for (const auto& m : listed) ids.push_back(m.id);
    return ids;
  }
  // Claimed, read and settled; false when the claim was refused.
  bool Convert(MailStore* store, const std::string& id) {
    mailbox::FetchedMail fetched;
    if (!store->Fetch(id, &fetched).ok()) return false;
    return store->Delete(fetched.id()).ok();
  }
  // The requests the server answered whose line holds `needle`.
  int Requests(const std::string& needle = "/messages/delta ") const {
    std::istringstream in(ReadAll(server_->state() + "/requests.log"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  }
  void ForgetRequests() const { platform::RemoveFile(server_->state() + "/requests.log"); }

  static mailbox_test::ScratchFolder* scratch_;
  static GraphServer* server_;
  mailbox::Notes notes_;
};
mailbox_test::ScratchFolder* GraphDeltaTest::scratch_ = nullptr;
GraphServer* GraphDeltaTest::server_ = nullptr;

using Ids = std::vector<std::string>;

// Mail the previous look left behind (its claim refused) is listed again
// though the delta query reports nothing of it; a look at a folder where
// nothing changed costs one request, and so does each round of the wait.
TEST_F(GraphDeltaTest, QuietLookCostsOneRequestAndKeepsMailLeftBehind) {
  Deliver("old", 300);
  Deliver("stuck", 400);
  Faults(R"([{"method": "POST", "path": "stuck", "status": 403, "code": "ErrorAccessDenied",
              "times": 1000}])");
  auto store = Store(Settings(/*page_size=*/1));
  ASSERT_EQ(List(store.get()), (Ids{"stuck", "old"})) << "oldest first, over two pages";
  EXPECT_FALSE(Convert(store.get(), "stuck"));
  EXPECT_TRUE(Convert(store.get(), "old"));

  ForgetRequests();
  EXPECT_EQ(List(store.get()), Ids{"stuck"});
  EXPECT_EQ(Requests(), 1) << "the round that saw the claim";
  ForgetRequests();
  EXPECT_EQ(List(store.get()), Ids{"stuck"});
  EXPECT_EQ(Requests(), 1) << "a quiet look";
  EXPECT_EQ(Requests(""), 2) << "a round and a look into the own claim folder";

  ForgetRequests();
  EXPECT_EQ(store->WaitForNews(Clock::now() + milliseconds(2500)), MailStore::Wait::kTimeUp);
  EXPECT_GE(Requests(), 1);
  EXPECT_LE(Requests(), 3) << "a round a second, nothing else";
}

// A mail delivered while `poll --watch` waits ends the wait at the next
// round, and the look after it takes that round's listing as it is.
TEST_F(GraphDeltaTest, MailDeliveredDuringTheWaitEndsItWithNews) {
  auto store = Store(Settings());
  EXPECT_EQ(List(store.get()), Ids{});
  std::thread deliver([&] {
    std::this_thread::sleep_for(milliseconds(1500));
    Deliver("fresh", 0);
  });
  const Clock::time_point start = Clock::now();
  const MailStore::Wait waited = store->WaitForNews(start + seconds(30));
  const auto took = Clock::now() - start;
  deliver.join();
  EXPECT_EQ(waited, MailStore::Wait::kNews);
  EXPECT_LT(took, seconds(5)) << "a round a second, not the 30 s of the interval";
  ForgetRequests();
  EXPECT_EQ(List(store.get()), Ids{"fresh"});
  EXPECT_EQ(Requests(), 0) << "the wait's round serves the look";
  EXPECT_EQ(Requests(""), 1) << "only the look into the own claim folder";

  auto off = Store(Settings(100, /*delta_seconds=*/0));
  EXPECT_EQ(off->WaitForNews(Clock::now() + seconds(30)), MailStore::Wait::kUnsupported);
}

// A delta link Graph no longer takes (410 Gone) starts a first round over
// the whole folder: mail left behind and mail new since are both there.
TEST_F(GraphDeltaTest, ExpiredLinkIsRecoveredByAWholeListing) {
  Deliver("stuck", 400);
  Deliver("gone", 300);
  Faults(R"([{"method": "POST", "path": "stuck", "status": 403, "code": "ErrorAccessDenied",
              "times": 1000}])");
  auto store = Store(Settings());
  ASSERT_EQ(List(store.get()), (Ids{"stuck", "gone"}));
  EXPECT_FALSE(Convert(store.get(), "stuck"));
  EXPECT_TRUE(Convert(store.get(), "gone"));

  testing_support::RemoveTree(server_->state() + "/delta");
  Deliver("new", 0);
  ForgetRequests();
  EXPECT_EQ(store->WaitForNews(Clock::now() + seconds(30)), MailStore::Wait::kNews);
  EXPECT_EQ(Requests("/messages/delta 410"), 1);
  EXPECT_EQ(List(store.get()), (Ids{"stuck", "new"}));
  const auto notes = notes_.Take();
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
    return n.find("no longer taken") != std::string::npos;
  })) << testing::PrintToString(notes);
}

// A restart goes on from the link kept on disk (one request where a whole
// listing takes a page per mail); a file that is not whole, is another
// mailbox's or leads away from GraphUrl is not used, and is replaced.
TEST_F(GraphDeltaTest, RestartGoesOnFromTheKeptLink) {
  const mailbox::GraphStoreSettings settings = Settings(/*page_size=*/1);
  Deliver("stuck", 400);
  Deliver("done", 300);
  Faults(R"([{"method": "POST", "path": "stuck", "status": 403, "code": "ErrorAccessDenied",
              "times": 1000}])");
  {
    auto store = Store(settings);
    ASSERT_EQ(List(store.get()), (Ids{"stuck", "done"}));
    EXPECT_FALSE(Convert(store.get(), "stuck"));
    EXPECT_TRUE(Convert(store.get(), "done"));
    EXPECT_EQ(List(store.get()), Ids{"stuck"});
  }
  struct stat st {};
  ASSERT_EQ(stat(DeltaFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string kept = ReadAll(DeltaFile());
  mailbox::GraphDeltaState state;
  ASSERT_TRUE(mailbox::ParseGraphDeltaState(kept, &state)) << kept;

  Deliver("later", 100);
  ForgetRequests();
  {
    auto store = Store(settings);
    EXPECT_EQ(List(store.get()), (Ids{"stuck", "later"}));
    EXPECT_EQ(Requests(), 1) << "the kept link's round: `later` new";
  }

  mailbox::GraphDeltaState other = state;
  other.mailbox = "graph https://graph.example/v1.0 someone@example.com inbox";
  mailbox::GraphDeltaState away = state;
  away.link.replace(0, away.link.find("/v1.0"), "https://graph.example");
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"not whole", kept.substr(0, kept.size() / 2)},
      {"another mailbox's", mailbox::FormatGraphDeltaState(other)},
      {"a link away from GraphUrl", mailbox::FormatGraphDeltaState(away)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteAll(DeltaFile(), row.text);
    ForgetRequests();
    auto store = Store(settings);
    EXPECT_EQ(List(store.get()), (Ids{"stuck", "later"}));
    EXPECT_EQ(Requests(), 2) << "a whole listing, a page per mail";
    mailbox::GraphDeltaState replaced;
    EXPECT_TRUE(mailbox::ParseGraphDeltaState(ReadAll(DeltaFile()), &replaced));
    EXPECT_EQ(replaced.mailbox, state.mailbox);
  }
}

// A stop request ends the wait within a second, between rounds and in a
// round Graph does not answer.
TEST_F(GraphDeltaTest, StopRequestEndsTheWaitWithinASecond) {
  const struct {
    const char* name;
    const char* faults;
  } rows[] = {
      {"between rounds", "[]"},
      {"in a round", R"([{"path": "/messages/delta", "stall": 20, "times": 5}])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::ClearStopRequest();
    auto store = Store(Settings(100, /*delta_seconds=*/1));
    EXPECT_EQ(List(store.get()), Ids{});
    Faults(row.faults);
    Clock::time_point asked;
    std::thread stop([&] {
      std::this_thread::sleep_for(milliseconds(1500));
      asked = Clock::now();
      platform::RequestStop();
    });
    const MailStore::Wait waited = store->WaitForNews(Clock::now() + seconds(30));
    const Clock::time_point ended = Clock::now();
    stop.join();
    EXPECT_EQ(waited, MailStore::Wait::kStopped);
    EXPECT_LT(ended - asked, seconds(1));
  }
}

TEST(GraphDeltaState, TextReadsBackAndAnythingElseIsRefused) {
  mailbox::GraphDeltaState state{
      "graph https://g/v1.0 fax@example.com inbox",
      "https://g/v1.0/users/x/mailFolders/inbox/messages/delta?%24deltatoken=a",
      {{"AAMk/x+y=..", "2026-12-17T21:51:42Z"}, {"b", ""}}};
  mailbox::GraphDeltaState read;
  ASSERT_TRUE(mailbox::ParseGraphDeltaState(mailbox::FormatGraphDeltaState(state), &read));
  EXPECT_EQ(read, state);

  const char* bad[] = {
      "",
      R"({"mailbox": "m", "deltaLink": "https://g/d", "mail": [["a", "t"]])",
      R"({"mailbox": "m", "deltaLink": "https://g/d"})",
      R"({"mailbox": "", "deltaLink": "https://g/d", "mail": []})",
      R"({"mailbox": "m", "deltaLink": "", "mail": []})",
      R"({"mailbox": "m", "deltaLink": "https://g/d", "mail": [["", "t"]]})",
      R"({"mailbox": "m", "deltaLink": "https://g/d", "mail": [["a"]]})",
      R"({"mailbox": "m", "deltaLink": "https://g/d", "mail": [["a", 5]]})",
      R"({"mailbox": "m", "deltaLink": 7, "mail": []})",
      R"(["m", "https://g/d", []])",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    read = state;
    EXPECT_FALSE(mailbox::ParseGraphDeltaState(text, &read));
    EXPECT_EQ(read, mailbox::GraphDeltaState()) << "nothing is half read";
  }
}

}  // namespace

// The IMAP store between the looks of a watching poll: against Dovecot, a
// mail appended by another client ends the wait at once and is listed by
// the next look, a quiet wait lasts until its end (with claims too), a
// stop request ends it within a second, and a look sees mail appended
// since the one before; against hostile_imap.py, a server without IDLE,
// one that refuses it and one that drops the line while idling give the
// answers the caller falls back on, and a quiet look costs no command.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "components/mailbox/stores/imap_store.h"
#include "connector/contract.h"
#include "platform/stop.h"
#include "tests/mailbox/results.h"
#include "tests/mailbox/servers.h"

namespace mailbox_test {
namespace {

using mailbox::ListedMail;
using mailbox::MailStore;
using Clock = std::chrono::steady_clock;
using Wait = MailStore::Wait;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Mail(int n) {
  return "From: Sender <sender@example.org>\r\nTo: fax@example.com\r\nSubject: Fax " +
         std::to_string(n) + "\r\n\r\nBody " + std::to_string(n) + "\r\n";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The commands hostile_imap.py logged, in order.
std::vector<std::string> Commands(const std::string& events) {
  std::vector<std::string> names;
  std::istringstream in(ReadAll(events));
  const std::string mark = "\"name\": \"";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(mark);
    if (at != std::string::npos) {
      names.push_back(
          line.substr(at + mark.size(), line.find('"', at + mark.size()) - at - mark.size()));
    }
  }
  return names;
}

class ImapIdleTest : public testing::Test {
 public:
  static void SetUpTestSuite() {
    scratch_ = new ScratchFolder("mailbox-imap-idle");
    std::string error;
    ASSERT_TRUE(MakeCertificates(dir(), &error)) << error;
    dovecot_ = new Dovecot();
    DovecotOptions options;
    options.certificates = dir();
    ASSERT_TRUE(dovecot_->Start(dir() + "/main", options, &error)) << error;
    ASSERT_TRUE(WriteFileMode(dir() + "/password", std::string(kMailPassword) + "\n", 0600));
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
    delete scratch_;
    scratch_ = nullptr;
  }

 protected:
  void SetUp() override {
    ASSERT_NE(dovecot_, nullptr);
    ASSERT_TRUE(dovecot_->running());
    platform::ClearStopRequest();
  }
  void TearDown() override { platform::ClearStopRequest(); }

  static const std::string& dir() { return scratch_->path(); }

  std::unique_ptr<MailStore> Store(const std::string& url, int renewal_seconds = 600,
                                   const std::string& claim_folder = "") {
    mailbox::ImapAccount a;
    a.url = url;
    a.user = kMailUser;
    a.ca_file = dir() + "/ca.pem";
    a.temp_dir = dir();
    a.timeout_seconds = 20;
    a.idle_renewal_seconds = renewal_seconds;
    a.claims = !claim_folder.empty();
    a.claim_folder = claim_folder;
    return mailbox::MakeImapStore(a, mailbox::MakePasswordSource(kMailUser, dir() + "/password"),
                                  &notes_);
  }

  // Another mail client appends a mail to `folder`: "OK" or libcurl's reason.
  static std::string Append(const std::string& folder, const std::string& mail) {
    struct Source {
      std::string bytes;
      size_t at = 0;
    } source{mail};
    CURL* c = curl_easy_init();
    const std::string url = dovecot_->ImapsUrl(folder);
    const std::string ca = dir() + "/ca.pem";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, kMailUser);
    curl_easy_setopt(c, CURLOPT_PASSWORD, kMailPassword);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.size()));
    curl_easy_setopt(c, CURLOPT_READDATA, &source);
    curl_easy_setopt(
        c, CURLOPT_READFUNCTION, +[](char* out, size_t n, size_t m, void* data) {
          auto* s = static_cast<Source*>(data);
          const size_t take = std::min(n * m, s->bytes.size() - s->at);
          std::copy_n(s->bytes.data() + s->at, take, out);
          s->at += take;
          return take;
        });
    const CURLcode code = curl_easy_perform(c);
    curl_easy_cleanup(c);
    return code == CURLE_OK ? "OK" : curl_easy_strerror(code);
  }

  static size_t Count(MailStore* store) {
    std::vector<ListedMail> listed;
    EXPECT_EQ(store->List(&listed), connector::kOk);
    return listed.size();
  }

  static ScratchFolder* scratch_;
  static Dovecot* dovecot_;
  mailbox::Notes notes_;
};
ScratchFolder* ImapIdleTest::scratch_ = nullptr;
Dovecot* ImapIdleTest::dovecot_ = nullptr;

// Each test its own folder, so what one appends is no news to another.
std::string Folder(const char* name) { return std::string("Idle") + name; }

TEST_F(ImapIdleTest, LookSeesMailAppendedSinceTheLastLook) {
  const std::string folder = Folder("Look");
  dovecot_->Deliver(folder, "1.m", Mail(1));
  auto store = Store(dovecot_->ImapsUrl(folder));
  std::vector<ListedMail> listed;
  ASSERT_EQ(store->List(&listed), connector::kOk);
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(store->Delete(listed[0].id), connector::kOk);
  ASSERT_EQ(Count(store.get()), 0u);
  ASSERT_EQ(Append(folder, Mail(2)), "OK");
  EXPECT_EQ(Count(store.get()), 1u);
}

TEST_F(ImapIdleTest, MailAppendedDuringTheWaitEndsItAtOnceAndIsListed) {
  const std::string folder = Folder("News");
  dovecot_->Deliver(folder, "1.m", Mail(1));
  auto store = Store(dovecot_->ImapsUrl(folder));
  ASSERT_EQ(Count(store.get()), 1u);
  std::string appended;
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    appended = Append(folder, Mail(2));
  });
  const Clock::time_point start = Clock::now();
  const Wait got = store->WaitForNews(start + std::chrono::seconds(30));
  const double waited = SecondsSince(start);
  other.join();
  ASSERT_EQ(appended, "OK");
  EXPECT_EQ(got, Wait::kNews);
  EXPECT_LT(waited, 10.0);
  // Within the time a listing is otherwise used again: the news voids it.
  EXPECT_EQ(Count(store.get()), 2u);
  // Nothing new since: the next wait lasts until its end.
  EXPECT_EQ(store->WaitForNews(Clock::now() + std::chrono::milliseconds(1500)), Wait::kTimeUp);
}

// A look with claims searches the inbox on its way to claiming: what the
// wait takes for news is measured against that search, or every wait
// would end at once and a watching poll go round without a pause.
TEST_F(ImapIdleTest, WithClaimsAQuietWaitLastsAndMailAppendedDuringItEndsIt) {
  const std::string folder = Folder("Claims");
  dovecot_->Deliver(folder, "1.m", Mail(1));
  auto store = Store(dovecot_->ImapsUrl(folder), 600, "IdleClaims/gateway");
  std::vector<ListedMail> listed;
  ASSERT_EQ(store->List(&listed), connector::kOk);
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(listed[0].id.compare(0, 2, "c."), 0) << listed[0].id;
  EXPECT_TRUE(dovecot_->Mails(folder).empty());

  Clock::time_point start = Clock::now();
  EXPECT_EQ(store->WaitForNews(start + std::chrono::milliseconds(1500)), Wait::kTimeUp);
  EXPECT_GE(SecondsSince(start), 1.4);

  std::string appended;
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    appended = Append(folder, Mail(2));
  });
  start = Clock::now();
  const Wait got = store->WaitForNews(start + std::chrono::seconds(30));
  const double waited = SecondsSince(start);
  other.join();
  ASSERT_EQ(appended, "OK");
  EXPECT_EQ(got, Wait::kNews);
  EXPECT_LT(waited, 10.0);
  // The next look claims it, and the wait after is quiet again.
  EXPECT_EQ(Count(store.get()), 2u);
  start = Clock::now();
  EXPECT_EQ(store->WaitForNews(start + std::chrono::milliseconds(1500)), Wait::kTimeUp);
  EXPECT_GE(SecondsSince(start), 1.4);
}

TEST_F(ImapIdleTest, QuietWaitLastsUntilItsEndAndAStopEndsItWithinASecond) {
  const std::string folder = Folder("Quiet");
  dovecot_->Deliver(folder, "1.m", Mail(1));
  dovecot_->Deliver(folder, "2.m", Mail(2));
  auto store = Store(dovecot_->ImapsUrl(folder), 1);
  ASSERT_EQ(Count(store.get()), 2u);
  // Renewed every second meanwhile.
  Clock::time_point start = Clock::now();
  EXPECT_EQ(store->WaitForNews(start + std::chrono::milliseconds(2500)), Wait::kTimeUp);
  EXPECT_GE(SecondsSince(start), 2.4);
  EXPECT_EQ(Count(store.get()), 2u);
  // Another client takes a mail: no news, but past the seconds a listing
  // is used again anyway, the idle session does not keep it.
  ASSERT_EQ(std::remove(dovecot_->Mails(folder)[0].c_str()), 0);
  EXPECT_EQ(store->WaitForNews(start + std::chrono::milliseconds(10500)), Wait::kTimeUp);
  EXPECT_EQ(Count(store.get()), 1u);

  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    platform::RequestStop();
  });
  start = Clock::now();
  EXPECT_EQ(store->WaitForNews(start + std::chrono::seconds(60)), Wait::kStopped);
  const double stopped_after = SecondsSince(start) - 0.5;
  stopper.join();
  EXPECT_LT(stopped_after, 1.0);
  platform::ClearStopRequest();
  // The next look opens the session again.
  EXPECT_EQ(Count(store.get()), 1u);
}

// hostile_imap.py with one mode, on the suite's certificates.
class Hostile {
 public:
  bool Start(const std::string& dir, const std::vector<std::string>& args, std::string* error) {
    static int runs = 0;
    events_ = dir + "/hostile-idle-" + std::to_string(++runs) + ".jsonl";
    std::vector<std::string> argv = {
        "/usr/bin/python3",      HOSTILE_IMAP_SCRIPT, "--cert", dir + "/server-cert.pem", "--key",
        dir + "/server-key.pem", "--events",          events_};
    argv.insert(argv.end(), args.begin(), args.end());
    return process_.Start(argv, dir + "/hostile.log", true, error);
  }
  std::string Url() const {
    return "imaps://localhost:" + std::to_string(process_.port()) + "/INBOX";
  }
  std::vector<std::string> Commands() const { return mailbox_test::Commands(events_); }

 private:
  std::string events_;
  ServerProcess process_;
};

TEST_F(ImapIdleTest, ServersThatCannotTellOfNewMailLeaveTheCallerToTheInterval) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    Wait want;
    const char* noted;  // in the store's notes
  } rows[] = {
      {"no IDLE offered", {"--mode", "normal"}, Wait::kUnsupported, ""},
      {"IDLE refused",
       {"--mode", "idle", "--at", "refuse"},
       Wait::kUnsupported,
       "the server refused IDLE (NO [UNAVAILABLE] IDLE is not available now)"},
      {"line dropped while idling",
       {"--mode", "idle", "--at", "drop", "--seconds", "1"},
       Wait::kLost,
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Hostile server;
    std::string error;
    ASSERT_TRUE(server.Start(dir(), row.args, &error)) << error;
    auto store = Store(server.Url());
    ASSERT_EQ(Count(store.get()), 3u);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(store->WaitForNews(start + std::chrono::seconds(30)), row.want);
    EXPECT_LT(SecondsSince(start), 10.0);
    const std::string said = mailbox::Said(mailbox::Result::Ok(), &notes_);
    EXPECT_NE(said.find(row.noted), std::string::npos) << said;
    // The next look still works, on a session opened again where needed.
    EXPECT_EQ(Count(store.get()), 3u);
  }
}

TEST_F(ImapIdleTest, QuietLookCostsNoCommandAndTheNextCommandEndsTheIdle) {
  Hostile server;
  std::string error;
  ASSERT_TRUE(server.Start(dir(), {"--mode", "idle"}, &error)) << error;
  auto store = Store(server.Url(), 1);
  std::vector<ListedMail> listed;
  ASSERT_EQ(store->List(&listed), connector::kOk);
  ASSERT_EQ(listed.size(), 3u);
  const size_t before = server.Commands().size();
  // Two quiet waits, the second renewing the IDLE once, and a look after each.
  EXPECT_EQ(store->WaitForNews(Clock::now() + std::chrono::milliseconds(300)), Wait::kTimeUp);
  EXPECT_EQ(Count(store.get()), 3u);
  EXPECT_EQ(store->WaitForNews(Clock::now() + std::chrono::milliseconds(1500)), Wait::kTimeUp);
  EXPECT_EQ(Count(store.get()), 3u);
  std::vector<std::string> commands = server.Commands();
  EXPECT_EQ(std::vector<std::string>(commands.begin() + before, commands.end()),
            (std::vector<std::string>{"IDLE", "DONE", "IDLE"}));
  // A fetch ends the IDLE first.
  mailbox::FetchedMail mail;
  ASSERT_EQ(store->Fetch(listed[0].id, &mail), connector::kOk);
  commands = server.Commands();
  ASSERT_GE(commands.size(), before + 5);
  EXPECT_EQ(commands[before + 3], "DONE");
  EXPECT_EQ(commands[before + 4], "UID FETCH");
}

}  // namespace
}  // namespace mailbox_test

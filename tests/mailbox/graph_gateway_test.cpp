// The whole chain through Microsoft Graph: the driver, loaded with dlopen,
// polls the mailbox connector made through the component registry, whose
// Graph store reads the contract server (graph_server.py) on loopback with
// tokens of the client-credentials grant from the token service; a record
// handed to the driver goes out through the Graph transport. Both servers
// run on 127.0.0.1 and are stopped by their process ids.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "components/mailbox/mime/mime_read.h"
#include "platform/files.h"
#include "tests/mailbox/mailbox_test.h"
#include "tests/mailbox/servers.h"
#include "tests/support/process.h"

namespace mailbox_test {
namespace {

// What the fax server gets of a record, without the paths that name the
// mail's identifier: the same mail must give the same summary however it
// was read.
std::string Summary(const CMessage& m) {
  std::ostringstream out;
  out << "subject=" << m.Subject << "\nsender=" << m.Sender.Name << "|" << m.Sender.MailDomain
      << "\npriority=" << m.Priority << " letterhead=" << m.Letterhead << " cover=" << m.CoverSheet
      << " note=" << m.ExtraText << "\n";
  for (const auto& r : m.Recipients) out << "to=" << r->Name << "|" << r->MailDomain << "\n";
  for (const RecordFile& f : FilesOf(m)) {
    out << "file=" << f.name << " type=" << f.type << " size=" << f.size << "\n"
        << ReadBinary(f.path) << "\n";
  }
  return out.str();
}

class GraphGatewayTest : public MailboxTest {
 public:
  static void SetUpTestSuite() {
    scratch_ = new ScratchFolder("mailbox-graph-gateway");
    std::string error;
    ASSERT_TRUE(MakeCertificates(scratch_->path(), &error)) << error;
    tokens_ = new TokenService();
    ASSERT_TRUE(tokens_->Start(scratch_->path(), &error)) << error;
    graph_ = new GraphServer();
    ASSERT_TRUE(graph_->Start(scratch_->path(), tokens_, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete graph_;
    graph_ = nullptr;
    delete tokens_;
    tokens_ = nullptr;
    delete scratch_;
    scratch_ = nullptr;
  }

 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(graph_, nullptr);
    // Every test starts from an empty Graph mailbox.
    std::vector<std::string> folders;
    platform::ListDirectory(graph_->state() + "/mail", &folders);
    for (const std::string& f : folders) {
      for (const std::string& mail : MailFiles(graph_->Folder(f))) platform::RemoveFile(mail);
    }
    platform::RemoveFile(graph_->state() + "/requests.log");
    platform::RemoveFile(graph_->state() + "/faults.json");
    ASSERT_TRUE(platform::MakeDirectories(Path("secrets")));
    ASSERT_TRUE(
        WriteFileMode(Path("secrets/client-secret"), std::string(kClientSecret) + "\n", 0600));
    WriteMailboxSettings(GraphSection());
  }

  // The Maildir settings, with GraphUser and the grant's keys added: the
  // Graph mailbox must win over the Inbox and Outbox still named.
  static std::string GraphSection() {
    const std::string ca = scratch_->path() + "/ca.pem";
    return std::string(kMailboxSection) + "GraphUser=" + kMailUser +
           "\r\nGraphUrl=" + graph_->BaseUrl() + "\r\nGraphCaFile=" + ca +
           "\r\nGraphTimeout=20\r\n" + "OAuth2TokenUrl=" + tokens_->TokenUrl() +
           "\r\nOAuth2ClientId=" + kSecretClient +
           "\r\nOAuth2SecretFile=secrets\\client-secret\r\nOAuth2CaFile=" + ca + "\r\n";
  }

  // The example mailbox in the Graph inbox, received in the order of the
  // times its Maildir names begin with.
  void DeliverExamplesToGraph() {
    for (const char* folder : {"new", "cur"}) {
      std::vector<std::string> names;
      ASSERT_TRUE(platform::ListDirectory(ExampleFile("inbox/") + folder, &names));
      for (const std::string& name : names) {
        const std::string path =
            graph_->Folder("inbox") + "/AAMkExample" + name.substr(0, name.find('.')) + "=.eml";
        ASSERT_TRUE(
            WriteFileMode(path, ReadBinary(ExampleFile("inbox/") + folder + "/" + name), 0644));
        struct timespec times[2] = {{std::atol(name.c_str()), 0}, {std::atol(name.c_str()), 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
      }
    }
  }

  // Polls until the Graph inbox is empty; every record a poll made.
  std::vector<std::unique_ptr<CMessage>> PollGraph() {
    std::vector<std::unique_ptr<CMessage>> records;
    for (int i = 0; i < 30 && !MailFiles(graph_->Folder("inbox")).empty(); ++i) {
      if (auto record = PollOne()) records.push_back(std::move(record));
    }
    return records;
  }

  // This gateway's claim folder (its name is the host's), in the state.
  std::string ClaimFolder() const {
    std::vector<std::string> folders;
    platform::ListDirectory(graph_->state() + "/mail", &folders);
    for (const std::string& f : folders) {
      if (platform::IsRegularFile(graph_->Folder(f) + "/.parent") &&
          ReadBinary(graph_->Folder(f) + "/.name") == platform::HostName()) {
        return graph_->Folder(f);
      }
    }
    return "";
  }

  // The folder ids whose display name is `name`.
  std::string FolderNamed(const std::string& name) const {
    std::vector<std::string> folders;
    platform::ListDirectory(graph_->state() + "/mail", &folders);
    for (const std::string& f : folders) {
      if (ReadBinary(graph_->Folder(f) + "/.name") == name) return graph_->Folder(f);
    }
    return "";
  }

  // A small mail in the Graph inbox under `id`, received at `when`.
  void DeliverToGraph(const std::string& id, time_t when, const std::string& body = "A page.\r\n") {
    const std::string path = graph_->MailPath("inbox", id);
    ASSERT_TRUE(WriteFileMode(path,
                              "From: Ann <ann@example.org>\r\nTo: 5551234@fax.example.com\r\n"
                              "Subject: " +
                                  id + "\r\n\r\n" + body,
                              0644));
    struct timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  // The requests the server answered, one line each.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadBinary(graph_->state() + "/requests.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<std::string> GrantScopes() const {
    std::vector<std::string> scopes;
    std::istringstream events(ReadBinary(scratch_->path() + "/token-events.jsonl"));
    for (std::string line; std::getline(events, line);) {
      const nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
      if (e.is_object() && e.value("event", "") == "grant") scopes.push_back(e.value("scope", ""));
    }
    return scopes;
  }

  static ScratchFolder* scratch_;
  static TokenService* tokens_;
  static GraphServer* graph_;
};

ScratchFolder* GraphGatewayTest::scratch_ = nullptr;
TokenService* GraphGatewayTest::tokens_ = nullptr;
GraphServer* GraphGatewayTest::graph_ = nullptr;

// The example mailbox read through Graph gives the very records it gives
// read from the Maildir; converted mail leaves for Deleted Items, the broken
// one for the badmail folder made on the server.
TEST_F(GraphGatewayTest, ExampleMailboxThroughGraphGivesTheRecordsOfTheMaildir) {
  WriteMailboxSettings(kMailboxSection);
  DeliverExamples();
  std::vector<std::string> from_maildir;
  for (const auto& r : PollAll()) from_maildir.push_back(Summary(*r));
  ASSERT_FALSE(from_maildir.empty());
  const size_t maildir_badmail =
      Entries("mailbox/badmail/new").size() + Entries("mailbox/badmail/cur").size();
  ASSERT_EQ(maildir_badmail, 1u) << "the example's broken file";

  WriteMailboxSettings(GraphSection());
  Deliver("1767999999.M1P1.host", "From: a@example.org\nTo: 5551234@fax.example.com\n\nkept\n");
  DeliverExamplesToGraph();
  const size_t delivered = MailFiles(graph_->Folder("inbox")).size();
  ASSERT_EQ(delivered, from_maildir.size() + 1);
  {
    auto connector = NewConnector();
    int32_t result = -1;
    ASSERT_EQ(connector->TestConnection(&result), S_OK);
    EXPECT_EQ(result, 0) << "TestConnection reaches the Graph mailbox";
  }
  const size_t grants_before = GrantScopes().size();

  testing::internal::CaptureStderr();
  const auto records = PollGraph();
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> from_graph;
  for (const auto& r : records) from_graph.push_back(Summary(*r));
  std::sort(from_maildir.begin(), from_maildir.end());
  std::sort(from_graph.begin(), from_graph.end());
  EXPECT_EQ(from_graph, from_maildir);

  EXPECT_TRUE(MailFiles(graph_->Folder("inbox")).empty());
  ASSERT_NE(FolderNamed("Processed"), "");
  EXPECT_EQ(MailFiles(FolderNamed("Processed")).size(), from_maildir.size())
      << "delivered mail is kept";
  EXPECT_TRUE(MailFiles(graph_->Folder("deleteditems")).empty());
  ASSERT_NE(FolderNamed("Badmail"), "") << "the badmail folder is made on the server";
  EXPECT_EQ(MailFiles(FolderNamed("Badmail")).size(), 1u);
  EXPECT_EQ(Entries("mailbox/inbox/new").size(), 1u) << "GraphUser decides: the Maildir waits";
  EXPECT_EQ(FilesBelow("mailbox/received"), std::vector<std::string>{"graph delta.json"})
      << "the received files went to the store; the delta link stays for the next run";

  // One grant serves every call of the polls, with the scope of GraphUrl's
  // host (here the contract server's; Graph's own by default).
  const std::vector<std::string> scopes = GrantScopes();
  EXPECT_LE(scopes.size() - grants_before, 1u);
  const std::string base = graph_->BaseUrl();
  const std::string own_scope = base.substr(0, base.find("/v1.0")) + "/.default";
  for (const std::string& scope : scopes) EXPECT_EQ(scope, own_scope);
  EXPECT_EQ(err.find("tok-"), std::string::npos) << "no token on standard error: " << err;
  EXPECT_EQ(err.find(kClientSecret), std::string::npos) << err;
}

// A record handed to the driver goes out as the mailbox's user; the MIME the
// server keeps in Sent Items reads back as the record.
TEST_F(GraphGatewayTest, RecordGoesOutThroughGraphAndReadsBack) {
  record_.Subject = Ansi("Fax für Müller – Lieferschein");
  for (auto [name, domain] :
       {std::pair<const char*, const char*>{"Bob Smith<5551234", "fax.example.com>"},
        {"jane", "example.org"}}) {
    auto* r = new CCorrespondent();
    r->Name = name;
    r->MailDomain = domain;
    record_.AddRecipient(r);
  }
  AddFileToRecord(record_, "in/body.txt", Ansi("Line one\r\nGrüße\r\n"), "body.txt", true);
  AddFileToRecord(record_, Ansi("in/Prüfbericht März.pdf"),
                  std::string("%PDF-1.4\0\xff binary", 17), Ansi("Prüfbericht März.pdf"), false);
  {
    auto driver = MakeDriver();
    ASSERT_EQ(PutMessage(driver->get()), 1);
  }
  EXPECT_TRUE(Entries("mailbox/outbox/new").empty()) << "GraphUser decides: no Maildir outbox";
  const std::vector<std::string> sent = MailFiles(graph_->Folder("sentitems"));
  ASSERT_EQ(sent.size(), 1u);
  mailbox::ReceivedMail got;
  ASSERT_EQ(mailbox::ParseMail(ReadBinary(sent[0]), &got), mailbox::ParseResult::kOk);
  EXPECT_EQ(got.from.address, kMailUser);
  EXPECT_EQ(got.subject, "Fax für Müller – Lieferschein");
  ASSERT_EQ(got.recipients.size(), 2u);
  EXPECT_EQ(got.recipients[0].address, "5551234@fax.example.com");
  EXPECT_EQ(got.recipients[1].address, "jane@example.org");
  std::string text = got.text;
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  EXPECT_EQ(text, "Line one\nGrüße\n");
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_EQ(got.files[0].name, "Prüfbericht März.pdf");
  EXPECT_EQ(got.files[0].data, std::string("%PDF-1.4\0\xff binary", 17));
  EXPECT_TRUE(Entries("in").empty()) << "the driver deletes the files of a sent record";
}

// What TestConnection gives when the Graph side cannot be used, each with a
// line on standard error that holds no secret.
TEST_F(GraphGatewayTest, TestConnectionNamesWhatIsWrong) {
  const std::string good = GraphSection();
  auto replaced = [&](const std::string& key, const std::string& value) {
    std::string s = good;
    const size_t at = s.find(key + "=");
    const size_t end = s.find("\r\n", at);
    return s.replace(at, end - at, value.empty() ? "" : key + "=" + value);
  };
  struct Row {
    const char* name;
    std::string section;
    int32_t want;
  } rows[] = {
      {"good", good, connector::kOk},
      {"no way to log in", replaced("OAuth2ClientId", ""), connector::kCredentialsMissing},
      {"client refused", replaced("OAuth2ClientId", "nobody"), connector::kCredentialsMissing},
      {"no such mailbox", replaced("GraphUser", "other@example.com"), connector::kInboxUnreadable},
      {"no such folder", good + "GraphFolder=nosuchfolder\r\n", connector::kInboxUnreadable},
      {"untrusted Graph", replaced("GraphCaFile", scratch_->path() + "/other-ca.pem"),
       connector::kConnectionFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteMailboxSettings(row.section);
    auto connector = NewConnector();
    testing::internal::CaptureStderr();
    int32_t result = -1;
    ASSERT_EQ(connector->TestConnection(&result), S_OK);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, row.want) << err;
    EXPECT_EQ(err.empty(), row.want == connector::kOk) << err;
    EXPECT_EQ(err.find("tok-"), std::string::npos) << err;
    EXPECT_EQ(err.find(kClientSecret), std::string::npos) << err;
  }
}

// mailgate check on a Graph mailbox: no inbox Maildir is asked for, a token
// is had and the folder read, and each fault gets the line that names what
// to mend; no secret on either output.
TEST_F(GraphGatewayTest, MailgateCheckReachesTheGraphMailbox) {
  // GraphUser alone names the mailbox: no Inbox, Badmail or Outbox.
  const std::string ca = scratch_->path() + "/ca.pem";
  const std::string graph_only = std::string("[Mailbox]\r\nOutputDirectory=mailbox\\received\r\n") +
                                 "Address=fax@example.com\r\nGraphUser=" + kMailUser +
                                 "\r\nGraphUrl=" + graph_->BaseUrl() + "\r\nGraphCaFile=" + ca +
                                 "\r\nOAuth2CaFile=" + ca +
                                 "\r\nOAuth2TokenUrl=" + tokens_->TokenUrl() +
                                 "\r\nOAuth2SecretFile=secrets\\client-secret\r\n";
  const std::string what = std::string("graph mailbox ") + kMailUser + " folder ";
  struct Row {
    const char* name;
    std::string lines;
    std::string want;  // the Graph line
  } rows[] = {
      {"good", "OAuth2ClientId=" + std::string(kSecretClient) + "\r\n", what + "inbox: ok"},
      // The badmail folder is looked for, not made.
      {"badmail folder missing",
       "OAuth2ClientId=" + std::string(kSecretClient) + "\r\nGraphBadmailFolder=Never Made\r\n",
       "graph badmail folder \"Never Made\": ok; missing, it will be created when a mail first "
       "goes there"},
      {"no way to log in", "",
       what + "inbox: no way to log in; set GraphTokenFile, or OAuth2ClientId with OAuth2Tenant "
              "and OAuth2SecretFile"},
      {"client refused", "OAuth2ClientId=nobody\r\n",
       what + "inbox: the application is not found in the tenant (AADSTS700016); set "
              "OAuth2ClientId to the Application (client) ID shown on the app registration's "
              "Overview page, and OAuth2Tenant to the tenant it is registered in"},
      {"no such folder",
       "OAuth2ClientId=" + std::string(kSecretClient) + "\r\nGraphFolder=nosuchfolder\r\n",
       what + "nosuchfolder: no such user or folder; check GraphUser and GraphFolder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteMailboxSettings(graph_only + row.lines);
    platform::RemoveFile(graph_->state() + "/requests.log");
    const testing_support::Outcome run = testing_support::RunProgram(
        MAILGATE, {"--workdir", Path(""), "--connector", MAILBOX_CONNECTOR, "check"}, "",
        Path("check.out"), Path("check.err"));
    // The check only reads: it changes nothing in the mailbox.
    for (const std::string& request : Requests()) {
      EXPECT_EQ(request.rfind("GET ", 0), 0u) << request;
    }
    EXPECT_NE(run.out.find(row.want + "\n"), std::string::npos) << run.out;
    const bool good = row.want.find(": ok") != std::string::npos;
    EXPECT_EQ(run.status, good ? 0 : 3) << run.out;
    EXPECT_EQ(run.out.find("Inbox"), std::string::npos)
        << "no inbox Maildir asked for: " << run.out;
    for (const std::string& text : {run.out, run.err}) {
      EXPECT_EQ(text.find("tok-"), std::string::npos) << text;
      EXPECT_EQ(text.find(kClientSecret), std::string::npos) << text;
    }
  }
}

// A backlog converted poll after poll costs about three requests a mail,
// its claim, its read and its keeping: one listing serves many polls.
// GRAPH_BACKLOG sets the number of mails (2,000 gives the README's figure).
TEST_F(GraphGatewayTest, BacklogCostsAboutThreeRequestsPerMail) {
  const char* wanted = std::getenv("GRAPH_BACKLOG");
  const int backlog = wanted && std::atoi(wanted) > 0 ? std::atoi(wanted) : 250;
  const time_t start = std::time(nullptr) - 100000;
  for (int i = 0; i < backlog; ++i)
    DeliverToGraph("AAMkBacklog" + std::to_string(10000 + i), start + i);
  {
    auto connector = NewConnector();
    int32_t result = -1;
    ASSERT_EQ(connector->TestConnection(&result), S_OK);
    ASSERT_EQ(result, 0);
  }
  platform::RemoveFile(graph_->state() + "/requests.log");
  int converted = 0;
  for (int i = 0; i < backlog + 5; ++i) {
    if (PollOne()) {
      ++converted;
    } else if (MailFiles(graph_->Folder("inbox")).empty()) {
      break;
    }
  }
  EXPECT_EQ(converted, backlog);
  const size_t requests = Requests().size();
  const double per_mail = static_cast<double>(requests) / std::max(converted, 1);
  std::cout << "graph: " << requests << " requests for " << converted << " mails, " << per_mail
            << " a mail\n";
  RecordProperty("requests_per_mail", std::to_string(per_mail));
  EXPECT_LE(per_mail, 3.5) << requests << " requests";
}

// A mail over MaxMailSize is not read past the bound: it goes to the Graph
// badmail folder unread, with a line saying so, and the poll goes on.
TEST_F(GraphGatewayTest, MailOverMaxMailSizeGoesToBadmailUnread) {
  WriteMailboxSettings(GraphSection() + "MaxMailSize=1\r\n");
  const time_t now = std::time(nullptr);
  DeliverToGraph("AAMkBig=", now - 20, std::string(3 << 20, 'x') + "\r\n");
  DeliverToGraph("AAMkSmall=", now - 10);
  static uint64_t written;
  written = 0;
  platform::ScopedFileCalls restore;
  platform::FileCalls().write = [](int fd, const void* buf, size_t count) -> ssize_t {
    const ssize_t n = platform::RealFileCalls().write(fd, buf, count);
    if (n > 0) written += static_cast<uint64_t>(n);
    return n;
  };
  testing::internal::CaptureStderr();
  const auto records = PollGraph();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(records.size(), 1u) << err;
  EXPECT_EQ(Utf8(records[0]->Subject), "AAMkSmall=");
  EXPECT_LT(written, (uint64_t{1} << 20) + (256u << 10)) << "got " << written << " bytes written";
  ASSERT_NE(FolderNamed("Badmail"), "");
  EXPECT_EQ(MailFiles(FolderNamed("Badmail")).size(), 1u);
  EXPECT_NE(err.find("mail AAMkBig= has more than MaxMailSize (1048576 bytes); it is moved to "
                     "Badmail unread"),
            std::string::npos)
      << err;
}

// SIGTERM ends a real `mailgate poll --watch 60` within a second while it
// waits on Graph: on a server that answers nothing, and out a Retry-After.
TEST_F(GraphGatewayTest, SigtermEndsAGraphWaitWithinASecond) {
  struct Row {
    const char* name;
    const char* faults;
  } rows[] = {
      {"stalled server", R"([{"method": "GET", "path": "/messages/delta", "stall": 40}])"},
      {"Retry-After", R"([{"method": "GET", "path": "/messages/delta", "status": 503,
                          "retryAfter": "40", "times": 5}])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteMailboxSettings(GraphSection() + "GraphMaxWait=60\r\n");
    DeliverToGraph("AAMkWaiting=", std::time(nullptr));
    platform::RemoveFile(graph_->state() + "/requests.log");
    WriteFileMode(graph_->state() + "/faults.json", row.faults, 0644);
    const pid_t pid = testing_support::StartProgram(
        MAILGATE,
        {"--workdir", Path(""), "--connector", MAILBOX_CONNECTOR, "poll", "--watch", "60"},
        Path("watch.out"), Path("watch.err"));
    ASSERT_GT(pid, 0);
    // Until the listing is waiting (stalled, or answered 503), and a little
    // more so the wait has begun.
    auto waiting = [&] {
      for (const std::string& line : Requests()) {
        if (line.find("/messages/delta stalled") != std::string::npos ||
            line.find("/messages/delta 503") != std::string::npos)
          return true;
      }
      return false;
    };
    for (int i = 0; i < 300 && !waiting(); ++i) usleep(50 * 1000);
    ASSERT_TRUE(waiting()) << ReadBinary(Path("watch.err"));
    usleep(300 * 1000);
    const auto start = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    const int status = testing_support::WaitForExit(pid);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, 0) << ReadBinary(Path("watch.err"));
    std::cout << "graph: " << row.name << ": exit "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after SIGTERM\n";
    EXPECT_LT(took, std::chrono::seconds(1)) << ReadBinary(Path("watch.err"));
  }
}

// Graph ids hold '/', '+', '=' and dots, and keeping a delivered mail may
// fail for longer than GraphMaxWait: over three runs of a real `mailgate
// poll`, whose moves into the processed folder fail in the first two (the
// claims, by the listing's ids, go through), every mail still becomes
// exactly one record, and each is kept once the server takes the move.
TEST_F(GraphGatewayTest, DeletesThatFailGiveEachMailOneRecordOverThreePolls) {
  WriteMailboxSettings(GraphSection() + "GraphMaxWait=1\r\n");
  const char* ids[] = {"AAMk/abc+def=", "..", ".", "AAMk/../inbox", "AAMkPlain="};
  const time_t now = std::time(nullptr);
  for (size_t i = 0; i < std::size(ids); ++i) DeliverToGraph(ids[i], now - 100 + i);
  std::map<std::string, int> records;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The server takes no delete in the first two runs.
    if (run < 2) {
      WriteFileMode(graph_->state() + "/faults.json",
                    R"([{"method": "POST", "path": "/messages/AAkALg", "status": 503,
                          "retryAfter": "100", "times": 100}])",
                    0644);
    } else {
      platform::RemoveFile(graph_->state() + "/faults.json");
    }
    const testing_support::Outcome out = testing_support::RunProgram(
        MAILGATE, {"--workdir", Path(""), "--connector", MAILBOX_CONNECTOR, "poll"}, "",
        Path("poll.out"), Path("poll.err"));
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) ++records[j.value("Subject", "")];
    }
    if (run < 2) {
      EXPECT_EQ(MailFiles(graph_->Folder("inbox")).size() + MailFiles(ClaimFolder()).size(),
                std::size(ids))
          << out.err;
      EXPECT_EQ(MailFiles(FolderNamed("Processed")).size(), 0u);
    }
  }
  EXPECT_EQ(MailFiles(FolderNamed("Processed")).size(), std::size(ids));
  EXPECT_TRUE(MailFiles(ClaimFolder()).empty());
  for (const char* id : ids) {
    EXPECT_EQ(records[id], 1) << id;
  }
  EXPECT_EQ(records.size(), std::size(ids));
  EXPECT_TRUE(MailFiles(graph_->Folder("inbox")).empty());
  EXPECT_FALSE(platform::IsRegularFile(Path("mailbox/received/unsettled mail.txt")));
}

}  // namespace
}  // namespace mailbox_test

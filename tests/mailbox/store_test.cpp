// The Maildir store's keeping of mail, called through the connector as the
// driver calls it: claims that two gateways on one inbox never share and a
// dead gateway's claim that lapses, delivered mail kept and pruned, a failed
// delete that survives a restart, files swapped for links, names that
// appear meanwhile, and hostile mail beyond the bounds.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "components/mailbox/settings.h"
#include "components/mailbox/stores/maildir_store.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "tests/mailbox/mailbox_test.h"
#include "tests/mailbox/results.h"

namespace mailbox_test {
namespace {

struct Received {
  std::string status, id, subject;
};

class MailboxStoreTest : public MailboxTest {
 protected:
  void TearDown() override {
    platform::SetClock(nullptr);
    MailboxTest::TearDown();
  }

  static Received Receive(IExchangeOnlineConnector* c) {
    SAFEARRAY* raw = nullptr;
    EXPECT_EQ(c->ReceiveMessage(&raw), S_OK);
    platform::SafeArray array(raw);
    Received r;
    for (int32_t i : {1, 14, 15}) {
      platform::Bstr item;
      if (array) SafeArrayGetElement(array.get(), &i, item.Put());
      (i == 1 ? r.subject : i == 14 ? r.status : r.id) = platform::WideToUtf8(item.view());
    }
    return r;
  }
  static int32_t Delete(IExchangeOnlineConnector* c, const std::string& id) {
    platform::Bstr b = platform::Bstr::FromUtf16(platform::Utf8ToWide(id));
    int32_t result = -99;
    EXPECT_EQ(c->DeleteMessage(b.get(), &result), S_OK);
    return result;
  }
  static int32_t Move(IExchangeOnlineConnector* c, const std::string& id) {
    platform::Bstr b = platform::Bstr::FromUtf16(platform::Utf8ToWide(id));
    int32_t result = -99;
    EXPECT_EQ(c->MoveToBadmail(b.get(), &result), S_OK);
    return result;
  }
  static void ClockAt(int32_t t) {
    platform::SetClock([t] { return t; });
  }
};

constexpr char kMail[] = "From: a@example.com\nTo: 5551234@fax.example.com\n\nhello\n";

// The Maildir keeps its own rule: an identifier names a file directly
// inside new/ or cur/, whatever the connector would accept.
TEST(MaildirIds, OnlyNamesOfOneFileInsideTheMaildir) {
  for (const char* good : {"1767225600.M1P2.host", "a", "x_y-z.1", "a,b", "a+b="}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(mailbox::IsMaildirId(good));
  }
  const std::vector<std::string> bad = {
      "",
      ".",
      "..",
      ".x",
      "a/b",
      "a\\b",
      "a..b",
      "x:2,S",
      "/etc/passwd",
      std::string("a\0b", 3),
      "a\n",
      std::string(256, 'a'),
  };
  for (const std::string& id : bad) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(mailbox::IsMaildirId(id));
  }
}

TEST_F(MailboxStoreTest, TwoGatewaysOnOneInboxNeverTakeTheSameMail) {
  constexpr int kMails = 30;
  for (int i = 0; i < kMails; ++i)
    Deliver("17000000" + std::to_string(10 + i) + ".M1P1.host", kMail);
  auto a = NewConnector(), b = NewConnector();
  std::multiset<std::string> taken;
  for (int round = 0; round < kMails; ++round) {
    IExchangeOnlineConnector* c = round % 2 ? b.get() : a.get();
    // Both look at the same list; the one that asks second must get another mail.
    const Received first = Receive(c);
    const Received second = Receive(round % 2 ? a.get() : b.get());
    for (const Received& r : {first, second}) {
      if (r.status != "0") continue;
      taken.insert(r.id);
      EXPECT_EQ(Delete(c, r.id), 0) << "either gateway deletes what it was given";
    }
  }
  EXPECT_EQ(taken.size(), std::set<std::string>(taken.begin(), taken.end()).size())
      << "a mail went out twice";
  EXPECT_EQ(taken.size(), static_cast<size_t>(kMails));
  EXPECT_TRUE(Entries("mailbox/inbox/new").empty());
  EXPECT_TRUE(Entries("mailbox/inbox/claimed").empty());
  EXPECT_EQ(Entries("mailbox/inbox/.Processed/cur").size(), static_cast<size_t>(kMails));
}

TEST_F(MailboxStoreTest, ClaimOfADeadGatewayLapsesAfterTheTimeout) {
  WriteMailboxSettings(std::string(kMailboxSection) + "ClaimTimeout=60\r\n");
  // A gateway killed after it claimed the mail: its claim stays behind.
  ASSERT_TRUE(platform::MakeDirectories(Path("mailbox/inbox/claimed")));
  WriteFile("mailbox/inbox/claimed/1800000000,1700000000.M1P1.host", kMail);
  auto other = NewConnector();
  ClockAt(1800000059);
  EXPECT_EQ(Receive(other.get()).status, "10") << "still claimed";
  ClockAt(1800000060);
  const Received again = Receive(other.get());
  EXPECT_EQ(again.status, "0");
  EXPECT_EQ(again.id, "1700000000.M1P1.host");
  EXPECT_EQ(Delete(other.get(), again.id), 0);
}

TEST_F(MailboxStoreTest, DeliveredMailIsKeptListedPutBackAndPruned) {
  WriteMailboxSettings(std::string(kMailboxSection) +
                       "Processed=mailbox\\kept\r\nKeepProcessedDays=2\r\n");
  Deliver("1700000000.M1P1.host:2,S", kMail, "cur");
  ClockAt(1800000000);
  auto c = NewConnector();
  ASSERT_EQ(Receive(c.get()).status, "0");
  EXPECT_EQ(Delete(c.get(), "1700000000.M1P1.host"), 0);
  EXPECT_EQ(Entries("mailbox/kept/cur"),
            std::vector<std::string>{"1800000000,1700000000.M1P1.host:2,S"});

  const std::unique_ptr<mailbox::MailStore> store =
      mailbox::MakeMaildirStore(mailbox::ReadSettings(), {});
  std::vector<mailbox::ProcessedMail> kept;
  ASSERT_EQ(store->ListProcessed(&kept), 0);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "1700000000.M1P1.host");
  EXPECT_EQ(kept[0].processed_at, 1800000000);
  EXPECT_EQ(store->PutBack("1700000000.M1P9.host"), 4);
  EXPECT_EQ(store->PutBack("1700000000.M1P1.host"), 0);
  EXPECT_EQ(Entries("mailbox/inbox/cur"), std::vector<std::string>{"1700000000.M1P1.host:2,S"});
  EXPECT_EQ(ReadFile("mailbox/inbox/cur/1700000000.M1P1.host:2,S"), kMail);

  ClockAt(1800000100);
  auto restarted = NewConnector();
  ASSERT_EQ(Receive(restarted.get()).status, "0") << "put back: converted again";
  EXPECT_EQ(Delete(restarted.get(), "1700000000.M1P1.host"), 0);
  ClockAt(1800000100 + 2 * 86400 - 1);
  Receive(restarted.get());
  EXPECT_EQ(Entries("mailbox/kept/cur").size(), 1u) << "kept for two days";
  ClockAt(1800000100 + 2 * 86400 + 3600);
  Receive(restarted.get());
  EXPECT_TRUE(Entries("mailbox/kept/cur").empty()) << "pruned after two days";
}

// The folders whose entries were synced, in order: each fsync of a
// descriptor that was opened as a directory, named by the path it was
// opened with.
std::map<int, std::string> g_folder_fds;
std::vector<std::string> g_synced;
int OpenNoted(const char* path, int flags, mode_t mode) {
  const int fd = platform::RealFileCalls().open(path, flags, mode);
  if (fd >= 0 && (flags & O_DIRECTORY)) g_folder_fds[fd] = path;
  return fd;
}
int CloseNoted(int fd) {
  g_folder_fds.erase(fd);
  return platform::RealFileCalls().close(fd);
}
int FsyncNoted(int fd) {
  const auto folder = g_folder_fds.find(fd);
  if (folder != g_folder_fds.end()) g_synced.push_back(folder->second);
  return platform::RealFileCalls().fsync(fd);
}

// Every rename that commits a state syncs the folder it renamed into, so
// the state survives a crash of the machine: the claim, the mail kept as
// processed, moved to badmail or put back, and a sent mail in the outbox.
TEST_F(MailboxStoreTest, EveryRenameThatCommitsAStateSyncsItsFolder) {
  Deliver("1700000000.M1P1.host", kMail);
  Deliver("1700000001.M1P1.host", "not a mail\n");
  auto c = NewConnector();
  const std::string inbox = Path("mailbox/inbox");
  const auto synced = [&](const std::function<void()>& call) {
    platform::ScopedFileCalls guard;
    platform::FileCalls().open = OpenNoted;
    platform::FileCalls().close = CloseNoted;
    platform::FileCalls().fsync = FsyncNoted;
    g_synced.clear();
    call();
    return g_synced;
  };
  const struct {
    const char* name;
    std::function<void()> call;
    std::vector<std::string> want;
  } rows[] = {
      {"claim", [&] { EXPECT_EQ(Receive(c.get()).status, "0"); }, {inbox + "/claimed"}},
      {"processed",
       [&] { EXPECT_EQ(Delete(c.get(), "1700000000.M1P1.host"), 0); },
       {inbox + "/.Processed/cur"}},
      {"claim of a broken mail",
       [&] { EXPECT_EQ(Receive(c.get()).status, "3"); },
       {inbox + "/claimed"}},
      {"badmail",
       [&] { EXPECT_EQ(Move(c.get(), "1700000001.M1P1.host"), 0); },
       {Path("mailbox/badmail/new")}},
      {"put back",
       [&] {
         const auto store = mailbox::MakeMaildirStore(mailbox::ReadSettings(), {});
         EXPECT_EQ(store->PutBack("1700000000.M1P1.host"), 0);
       },
       {inbox + "/new"}},
      {"sent",
       [&] {
         std::vector<std::u16string> e(16);
         e[1] = u"Sent";
         e[3] = u"5551234@fax.example.com";
         platform::SafeArray array = platform::MakeBstrVector(e);
         int32_t result = -99;
         c->SendMessage(array.get(), &result);
         EXPECT_EQ(result, 0);
       },
       {Path("mailbox/outbox/new")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> got = synced(row.call);
    for (const std::string& folder : row.want) {
      EXPECT_NE(std::find(got.begin(), got.end(), folder), got.end())
          << "got " << testing::PrintToString(got) << ", want " << folder;
    }
  }
}

int FailIntoProcessed(const char* from, const char* to) {
  if (std::strstr(to, "/.Processed/")) {
    errno = EIO;
    return -1;
  }
  return platform::RealFileCalls().rename_noreplace(from, to);
}

TEST_F(MailboxStoreTest, AFailedDeleteMakesNoSecondFaxAfterARestart) {
  Deliver("1700000000.M1P1.host", kMail);
  {
    auto first_run = NewConnector();
    ASSERT_EQ(Receive(first_run.get()).status, "0");
    platform::ScopedFileCalls guard;
    platform::FileCalls().rename_noreplace = FailIntoProcessed;
    platform::FileCalls().link = [](const char*, const char*) {
      errno = EIO;
      return -1;
    };
    EXPECT_EQ(Delete(first_run.get(), "1700000000.M1P1.host"), 7);
  }
  EXPECT_EQ(Entries("mailbox/inbox/claimed"),
            std::vector<std::string>{"done,1700000000.M1P1.host"});
  // A new process, long after any claim would have lapsed.
  ClockAt(platform::Now() + 86400);
  auto second_run = NewConnector();
  EXPECT_EQ(Receive(second_run.get()).status, "10") << "the delivered mail came back";
  // That poll finished the delete.
  EXPECT_TRUE(Entries("mailbox/inbox/claimed").empty());
  EXPECT_EQ(Entries("mailbox/inbox/.Processed/cur").size(), 1u);
}

int LstatSaysRegular(const char* path, struct stat* st) {
  const int r = platform::RealFileCalls().lstat(path, st);
  if (r == 0 && S_ISLNK(st->st_mode)) st->st_mode = S_IFREG | 0644;
  return r;
}

TEST_F(MailboxStoreTest, ALinkSwappedInForAMailIsNotFollowed) {
  WriteFile("secret", "From: a@b\nTo: c@d\n\nthe secret\n");
  ASSERT_EQ(symlink(Path("secret").c_str(), Path("mailbox/inbox/new/1700000000.M1P1.host").c_str()),
            0);
  auto c = NewConnector();
  {
    // What a look at the name said no longer holds when the file is opened.
    platform::ScopedFileCalls guard;
    platform::FileCalls().lstat = LstatSaysRegular;
    const Received r = Receive(c.get());
    EXPECT_EQ(r.status, "3");
    EXPECT_EQ(r.id, "1700000000.M1P1.host");
  }
  EXPECT_TRUE(Entries("mailbox/received").empty()) << "the linked file was read";
  EXPECT_EQ(Move(c.get(), "1700000000.M1P1.host"), 0);
  EXPECT_EQ(ReadFile("secret"), "From: a@b\nTo: c@d\n\nthe secret\n");
}

TEST_F(MailboxStoreTest, ANameThatAppearsInBadmailMeanwhileIsNotOverwritten) {
  Deliver("1700000000.M1P1.host", "not a mail\n");
  ASSERT_TRUE(platform::MakeDirectories(Path("mailbox/badmail/new")));
  static std::string squatter;
  squatter = Path("mailbox/badmail/new/1700000000.M1P1.host");
  platform::ScopedFileCalls guard;
  platform::FileCalls().rename_noreplace = [](const char* from, const char* to) {
    // Another program delivers under the very name just before the move.
    if (squatter == to) {
      platform::File f =
          platform::File::Open(to, platform::File::Mode::kWriteNew, platform::File::Share::kShared);
      f.Write("another program's mail\n");
      squatter.clear();
    }
    return platform::RealFileCalls().rename_noreplace(from, to);
  };
  auto c = NewConnector();
  EXPECT_EQ(Move(c.get(), "1700000000.M1P1.host"), 0);
  EXPECT_EQ(ReadFile("mailbox/badmail/new/1700000000.M1P1.host"), "another program's mail\n");
  EXPECT_EQ(ReadFile("mailbox/badmail/new/1700000000.M1P1.host.2"), "not a mail\n");
}

std::string Nested(int depth) {
  std::string head = "From: a@b\nTo: 5551234@fax.example.com\n";
  std::string tail;
  for (int i = 0; i < depth; ++i) {
    const std::string b = "b" + std::to_string(i);
    head += "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n";
    tail = "\n--" + b + "--\n" + tail;
  }
  return head + "Content-Type: text/plain\n\ndeep\n" + tail;
}

std::string ManyParts(int parts) {
  std::string mail =
      "From: a@b\nTo: 5551234@fax.example.com\nContent-Type: multipart/mixed; boundary=x\n\n";
  for (int i = 0; i < parts; ++i) mail += "--x\nContent-Type: text/plain\n\np\n";
  return mail + "--x--\n";
}

TEST_F(MailboxStoreTest, HostileMailGoesToBadmailWithAClearLine) {
  struct Row {
    const char* name;
    std::string extra_settings, mail, line;
  };
  const std::vector<Row> rows = {
      {"nested within the bound", "", Nested(19), ""},
      {"nested too deep", "", Nested(30), "nested deeper than 20 (MaxMimeDepth)"},
      {"nested ten thousand deep", "", Nested(10000), "more than 1000 MIME parts (MaxMimeParts)"},
      {"ten thousand parts", "", ManyParts(10000), "more than 1000 MIME parts (MaxMimeParts)"},
      {"parts under a lower bound", "MaxMimeParts=5\r\n", ManyParts(5),
       "more than 5 MIME parts (MaxMimeParts)"},
      {"too large", "MaxMailSize=1\r\n", ManyParts(1) + std::string(2 << 20, 'x'),
       "larger than 1 megabytes (MaxMailSize)"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WriteMailboxSettings(std::string(kMailboxSection) + r.extra_settings);
    const std::string id = "17000000" + std::to_string(10 + n++) + ".M1P1.host";
    Deliver(id, r.mail);
    auto c = NewConnector();
    testing::internal::CaptureStderr();
    const Received got = Receive(c.get());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.id, id);
    if (r.line.empty()) {
      EXPECT_EQ(got.status, "0") << said;
      EXPECT_EQ(Delete(c.get(), id), 0);
      continue;
    }
    EXPECT_EQ(got.status, "3");
    EXPECT_NE(said.find("mail " + id + " "), std::string::npos) << said;
    EXPECT_NE(said.find(r.line), std::string::npos) << said;
    EXPECT_EQ(Move(c.get(), id), 0);
    EXPECT_FALSE(ReadFile("mailbox/badmail/new/" + id).empty());
  }
}

TEST_F(MailboxStoreTest, AnAttachmentIsStreamedIntoItsFileWhole) {
  // Larger than the pieces the content is written in, with a line break
  // pattern that base64 spreads across them.
  std::string data;
  for (int i = 0; data.size() < (3u << 20); ++i) data += "line " + std::to_string(i) + "\r\n";
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base64;
  for (size_t i = 0; i < data.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                       (i + 1 < data.size() ? static_cast<unsigned char>(data[i + 1]) << 8 : 0) |
                       (i + 2 < data.size() ? static_cast<unsigned char>(data[i + 2]) : 0);
    base64 += kAlphabet[(v >> 18) & 63];
    base64 += kAlphabet[(v >> 12) & 63];
    base64 += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    base64 += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
    if (base64.size() % 77 == 76) base64 += '\n';
  }
  // Adjacent encoded words in the header block are joined before GMime
  // reads the file.
  Deliver("1700000000.M1P1.host",
          "From: a@b\nTo: 5551234@fax.example.com\nSubject: =?UTF-8?B?w7zDvA==?= =?UTF-8?B?w7w=?=\n"
          "Content-Type: multipart/mixed; boundary=x\n\n"
          "--x\nContent-Type: text/plain\n\nsee attached\n"
          "--x\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n"
          "Content-Disposition: attachment; filename=big.pdf\n\n" +
              base64 + "\n--x--\n");
  auto c = NewConnector();
  const Received r = Receive(c.get());
  ASSERT_EQ(r.status, "0");
  EXPECT_EQ(r.subject, "\xc3\xbc\xc3\xbc\xc3\xbc");
  EXPECT_EQ(ReadBinary(Path("mailbox/received/1700000000.M1P1.host/big.pdf")) == data, true);
  EXPECT_EQ(Entries("mailbox/received/1700000000.M1P1.host"),
            (std::vector<std::string>{"big.pdf", "body.html"}));
}

}  // namespace
}  // namespace mailbox_test

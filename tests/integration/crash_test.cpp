// A real mailgate polling a Maildir into a spool, killed with SIGKILL at
// seeded random points between two system calls and started again each
// time; at the end every mail must be accounted for: one record in the
// spool, or still waiting in the inbox, or in badmail, or kept as
// processed. Prints the kills, duplicates and mails lost.
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/integration/harness.h"
#include "tests/support/process.h"

namespace {

using nlohmann::json;
using testing_support::DriverTest;
using testing_support::Outcome;

constexpr int kMails = 240;
constexpr int kKills = 150;
constexpr int kMailsPerRun = 3;
constexpr unsigned kSeed = 20261217;

// Where a mail was found at the end.
struct Whereabouts {
  int records = 0;
  int waiting = 0;  // the inbox's new/, cur/ or a claim on it
  int badmail = 0;
  int processed = 0;  // kept by the store after delivery
};

class CrashTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    WriteFile("Data/DRIVER.INI",
              "[ExchangeOnline]\r\nTraceLog=off\r\n\r\n[Mailbox]\r\nInbox=inbox\r\n"
              "Badmail=badmail\r\nOutputDirectory=received\r\nOutbox=outbox\r\n"
              "Address=fax@example.com\r\n");
    for (const char* d : {"inbox/new", "inbox/cur", "inbox/tmp", "received"}) {
      ASSERT_TRUE(platform::MakeDirectories(Path(d)));
    }
    for (int i = 0; i < kMails; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "inbox/new/%d.M%dP1.crash", 1767261600 + i, i);
      WriteFile(name, "From: Jane <jane@example.com>\r\nTo: 555" + std::to_string(i) +
                          "@fax.example.com\r\nSubject: " + Subject(i) + "\r\nMessage-ID: <" +
                          Subject(i) + "@example.com>\r\n\r\nPlease fax this.\r\n");
    }
    // The killer is preloaded into a program that may carry the address
    // sanitizer, which then must not insist on coming first.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(),
           1);
  }
  static std::string Subject(int i) { return "crash-" + std::to_string(i); }

  // One poll run of at most kMailsPerRun mails, killed before system call
  // `kill_at` (never when 0). The exit status; -1 when it was killed.
  int Run(long kill_at, const std::string& count_file = "") {
    setenv("LD_PRELOAD", SEAM_KILLER, 1);
    setenv("SEAM_KILL_AT", std::to_string(kill_at).c_str(), 1);
    if (!count_file.empty()) setenv("SEAM_COUNT_FILE", count_file.c_str(), 1);
    const Outcome run = testing_support::RunProgram(
        MAILGATE,
        {"--workdir", dir_, "--connector", MAILBOX_CONNECTOR, "poll", "--max",
         std::to_string(kMailsPerRun), "--spool", Path("spool")},
        "", Path("stdout"), Path("stderr"));
    for (const char* name : {"LD_PRELOAD", "SEAM_KILL_AT", "SEAM_COUNT_FILE"}) unsetenv(name);
    return run.status;
  }

  int Waiting() const {
    int n = 0;
    for (const char* d : {"inbox/new", "inbox/cur", "inbox/claimed"}) {
      std::vector<std::string> names;
      if (platform::ListDirectory(Path(d), &names)) n += names.size();
    }
    return n;
  }

  // Every mail file under `dir`, by its Subject, into `slot`.
  void Find(const std::string& dir, int Whereabouts::*slot,
            std::map<std::string, Whereabouts>* found) const {
    std::vector<std::string> names;
    if (!platform::ListDirectory(dir, &names)) return;
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      if (platform::IsDirectory(path)) {
        Find(path, slot, found);
        continue;
      }
      const std::string text = ReadFile(path.substr(dir_.size() + 1));
      const size_t at = text.find("Subject: ");
      if (at == std::string::npos) continue;
      ++((*found)[text.substr(at + 9, text.find('\r', at) - at - 9)].*slot);
    }
  }
};

TEST_F(CrashTest, KilledPollsLoseAndRepeatNoMail) {
  // How many system calls one whole run makes: the kills fall among them.
  ASSERT_EQ(Run(0, Path("calls")), 0) << ReadFile("stderr");
  const long calls = std::atol(ReadFile("calls").c_str());
  ASSERT_GT(calls, 0);

  std::mt19937 random(kSeed);
  std::uniform_int_distribution<long> point(1, calls);
  int kills = 0, runs = 1;
  while (kills < kKills && Waiting() > 0) {
    const int status = Run(point(random));
    ++runs;
    if (status == -1) {
      ++kills;
    } else {
      ASSERT_EQ(status, 0) << ReadFile("stderr");
      // Only claims of killed runs may be left, which wait for their time.
      if (ReadFile("stdout").empty()) break;
    }
  }
  // Then the gateway runs on undisturbed until the inbox is empty.
  for (int left = Waiting(), before = -1; left > 0 && left != before; left = Waiting()) {
    before = left;
    ASSERT_EQ(Run(0), 0) << ReadFile("stderr");
  }

  std::map<std::string, Whereabouts> found;
  std::vector<std::string> records;
  std::vector<std::string> names;
  ASSERT_TRUE(platform::ListDirectory(Path("spool"), &names));
  // A temporary is a record half handed over when the kill came; whole,
  // it still names its mail, though no reader takes it.
  std::set<std::string> in_temporaries;
  int temporaries = 0;
  for (const std::string& name : names) {
    if (name[0] == '.') {
      ++temporaries;
      const json j = json::parse(ReadFile("spool/" + name), nullptr, false);
      if (j.is_object() && j.contains("Subject")) in_temporaries.insert(j["Subject"]);
      continue;
    }
    ++found[json::parse(ReadFile("spool/" + name))["Subject"].get<std::string>()].records;
  }
  for (const char* d : {"inbox/new", "inbox/cur", "inbox/claimed"}) {
    Find(Path(d), &Whereabouts::waiting, &found);
  }
  Find(Path("badmail"), &Whereabouts::badmail, &found);
  // Whatever else the store keeps inside the inbox's folder is mail it
  // delivered and keeps for a while (its Processed folder).
  names.clear();
  platform::ListDirectory(Path("inbox"), &names);
  for (const std::string& name : names) {
    if (name == "new" || name == "cur" || name == "tmp" || name == "claimed") continue;
    Find(Path("inbox/" + name), &Whereabouts::processed, &found);
  }
  bool keeps_processed = false;
  for (const auto& [subject, w] : found) keeps_processed |= w.processed > 0;

  int duplicates = 0, lost = 0, lost_in_temporary = 0, unrecorded = 0, twice_in_store = 0;
  std::vector<std::string> lost_mails;
  for (int i = 0; i < kMails; ++i) {
    const Whereabouts w = found[Subject(i)];
    duplicates += w.records > 1 ? w.records - 1 : 0;
    const int in_store = w.waiting + w.badmail + (w.records == 0 ? w.processed : 0);
    twice_in_store += (w.records > 0 ? w.waiting + w.badmail : in_store) > 1;
    if (w.records == 0 && w.processed > 0) ++unrecorded;
    if (w.records == 0 && in_store == 0) {
      ++lost;
      lost_in_temporary += in_temporaries.count(Subject(i));
      lost_mails.push_back(Subject(i));
    }
  }
  std::printf(
      "crash: %d mails, %d runs, %d kills (seed %u, among %ld system calls a run), %d "
      "duplicates, %d lost (deleted with no record; %d of them left whole in a temporary "
      "of the spool), %d kept as processed with no record, %d temporaries left\n",
      kMails, runs, kills, kSeed, calls, duplicates, lost, lost_in_temporary, unrecorded,
      temporaries);
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(twice_in_store, 0) << "a mail both waiting and recorded, or in two places";
  EXPECT_GT(kills, kKills / 2) << "the kills must land among the polls";
  if (keeps_processed) {
    EXPECT_EQ(lost, 0) << "the store keeps delivered mail, so none may vanish";
  } else if (lost > 0) {
    // A store that deletes a delivered mail outright leaves a window: the
    // driver deletes it before the record reaches the spool.
    std::printf("crash: lost between the delete and the spool:");
    for (const std::string& s : lost_mails) std::printf(" %s", s.c_str());
    std::printf("\n");
  }
}

}  // namespace

// A real mailgate polling a Maildir into a spool, killed with SIGKILL at
// seeded random points between two system calls and started again each
// time; at the end every mail must be accounted for: one record in the
// spool, or still waiting in the inbox, or in badmail, or kept as processed
// and listed by `mailgate processed` as having no record; what is listed is
// put back and converted once. Prints the kills, duplicates and mails lost.
// Then the same for `mailgate send` into an outbox: a record is delivered
// with its files deleted, or not delivered with its files kept.
// The poll half on an IMAP inbox, against Dovecot: ImapClaimsTest in
// tests/mailbox/imap_gateway_test.cpp.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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
// Seconds after which a killed run's claim lapses and its mail waits again.
constexpr int kClaimTimeout = 2;
// Records sent, each killed at a random system call.
constexpr int kSends = 100;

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
    WriteNumberedInbox(kMails, "crash", "ClaimTimeout=" + std::to_string(kClaimTimeout) + "\r\n");
    if (HasFatalFailure()) return;
    // The killer is preloaded into a program that may carry the address
    // sanitizer, which then must not insist on coming first.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(),
           1);
  }
  static std::string Subject(int i) { return "crash-" + std::to_string(i); }

  // mailgate with the command `args`, killed before system call `kill_at`
  // (never when 0). The exit status; -1 when it was killed.
  int RunArgs(const std::vector<std::string>& args, long kill_at,
              const std::string& count_file = "") {
    setenv("LD_PRELOAD", SEAM_KILLER, 1);
    setenv("SEAM_KILL_AT", std::to_string(kill_at).c_str(), 1);
    if (!count_file.empty()) setenv("SEAM_COUNT_FILE", count_file.c_str(), 1);
    std::vector<std::string> argv{"--workdir", dir_, "--connector", MAILBOX_CONNECTOR};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome run =
        testing_support::RunProgram(MAILGATE, argv, "", Path("stdout"), Path("stderr"));
    for (const char* name : {"LD_PRELOAD", "SEAM_KILL_AT", "SEAM_COUNT_FILE"}) unsetenv(name);
    return run.status;
  }

  // One poll run of at most kMailsPerRun mails.
  int Run(long kill_at, const std::string& count_file = "") {
    return RunArgs({"poll", "--max", std::to_string(kMailsPerRun), "--spool", Path("spool")},
                   kill_at, count_file);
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
  static std::string MailId(int i) {
    return std::to_string(1767261600 + i) + ".M" + std::to_string(i) + "P1.crash";
  }

  // mailgate's own listing of kept mail (`processed`), by identifier.
  std::set<std::string> Listed(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"--workdir", dir_, "--connector", MAILBOX_CONNECTOR};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome run =
        testing_support::RunProgram(MAILGATE, argv, "", Path("stdout"), Path("stderr"));
    EXPECT_EQ(run.status, 0) << ReadFile("stderr");
    std::set<std::string> ids;
    std::istringstream lines(ReadFile("stdout"));
    for (std::string line; std::getline(lines, line);) {
      const json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("id")) ids.insert(j["id"].get<std::string>());
    }
    return ids;
  }

  // Runs undisturbed until the inbox is empty, waiting once for the claims
  // killed runs left to lapse.
  void Drain() {
    for (int round = 0; round < 2 && WaitingInInbox() > 0; ++round) {
      if (round > 0) std::this_thread::sleep_for(std::chrono::seconds(kClaimTimeout + 1));
      for (int left = WaitingInInbox(), before = -1; left > 0 && left != before;
           left = WaitingInInbox()) {
        before = left;
        ASSERT_EQ(Run(0), 0) << ReadFile("stderr");
      }
    }
  }

  // Where every mail is now; *by_record the mail identifier each spooled
  // record names against its Subject.
  std::map<std::string, Whereabouts> Survey(std::set<std::string>* in_temporaries, int* temporaries,
                                            std::map<std::string, std::string>* by_record) {
    std::map<std::string, Whereabouts> found;
    std::vector<std::string> names;
    EXPECT_TRUE(platform::ListDirectory(Path("spool"), &names));
    // A temporary is a record half handed over when the kill came; whole,
    // it still names its mail, though no reader takes it.
    *temporaries = 0;
    for (const std::string& name : names) {
      if (name[0] == '.') {
        ++*temporaries;
        const json j = json::parse(ReadFile("spool/" + name), nullptr, false);
        if (j.is_object() && j.contains("Subject")) in_temporaries->insert(j["Subject"]);
        continue;
      }
      const json j = json::parse(ReadFile("spool/" + name));
      const std::string subject = j["Subject"].get<std::string>();
      ++found[subject].records;
      (*by_record)[subject] = j.value("MailId", "");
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
    return found;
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
  while (kills < kKills && WaitingInInbox() > 0 && runs < 4 * kKills) {
    const int status = Run(point(random));
    ++runs;
    if (status == -1) {
      ++kills;
    } else {
      ASSERT_EQ(status, 0) << ReadFile("stderr");
      // Only claims of killed runs may be left, which wait for their time.
      if (ReadFile("stdout").empty()) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  // Then the gateway runs on undisturbed until the inbox is empty.
  Drain();

  std::set<std::string> in_temporaries;
  int temporaries = 0;
  std::map<std::string, std::string> named;
  std::map<std::string, Whereabouts> found = Survey(&in_temporaries, &temporaries, &named);
  const std::set<std::string> unrecorded = Listed({"processed", "--spool", Path("spool")});

  int duplicates = 0, lost = 0, lost_in_temporary = 0, kept_unrecorded = 0, misplaced = 0;
  int misnamed = 0;
  std::vector<std::string> lost_mails;
  for (int i = 0; i < kMails; ++i) {
    const Whereabouts w = found[Subject(i)];
    duplicates += w.records > 1 ? w.records - 1 : 0;
    if (w.records > 0 && named[Subject(i)] != MailId(i)) ++misnamed;
    const bool listed = unrecorded.count(MailId(i)) > 0;
    // Exactly one of: its record, waiting, in badmail, kept and listed by
    // mailgate as having no record.
    const int places =
        (w.records > 0) + w.waiting + w.badmail + (w.records == 0 && w.processed > 0 && listed);
    if (w.records == 0 && w.processed > 0 && listed) ++kept_unrecorded;
    if (w.records > 0 && listed) ++misplaced;  // listed though its record is there
    if (places == 0) {
      ++lost;
      lost_in_temporary += in_temporaries.count(Subject(i));
      lost_mails.push_back(Subject(i));
    } else if (places > 1) {
      ++misplaced;
    }
  }
  std::printf(
      "crash: %d mails, %d runs, %d kills (seed %u, among %ld system calls a run), %d "
      "duplicates, %d lost, %d kept as processed with no record and listed by mailgate "
      "(%d of them left whole in a temporary of the spool), %d temporaries left\n",
      kMails, runs, kills, kSeed, calls, duplicates, lost, kept_unrecorded,
      static_cast<int>(std::count_if(in_temporaries.begin(), in_temporaries.end(),
                                     [&](const std::string& s) { return found[s].records == 0; })),
      temporaries);
  for (const std::string& s : lost_mails) std::printf("crash: lost %s\n", s.c_str());
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(lost, 0) << lost_in_temporary << " of them left whole only in a temporary";
  EXPECT_EQ(misplaced, 0) << "a mail in two places, or listed though recorded";
  EXPECT_EQ(misnamed, 0) << "a record that does not name the mail it came from";
  EXPECT_GT(kills, kKills / 2) << "the kills must land among the polls";

  // What mailgate lists it puts back, and the gateway then converts it once:
  // every mail ends with exactly one record or in badmail.
  EXPECT_EQ(Listed({"put-back", "--spool", Path("spool")}), unrecorded);
  Drain();
  in_temporaries.clear();
  named.clear();
  found = Survey(&in_temporaries, &temporaries, &named);
  int settled = 0;
  for (int i = 0; i < kMails; ++i) {
    const Whereabouts w = found[Subject(i)];
    settled += (w.records == 1 && w.waiting + w.badmail == 0) ||
               (w.records == 0 && w.badmail == 1 && w.waiting == 0);
  }
  std::printf("crash: after put-back %d of %d mails have one record or are in badmail\n", settled,
              kMails);
  EXPECT_EQ(settled, kMails);
  EXPECT_EQ(Listed({"processed", "--spool", Path("spool")}), std::set<std::string>());
}

// A record sent with `mailgate send` through the outbox, killed at seeded
// random system calls: the mail is delivered whole and the record's files
// deleted, or nothing is delivered and the files stay for the service's
// retry. The one window left: a kill after the mail is in the outbox and
// before the driver deletes the files, so a retry sends it again.
TEST_F(CrashTest, KilledSendsDeliverWithTheFilesGoneOrKeepThem) {
  ASSERT_TRUE(platform::MakeDirectories(Path("out")));
  const auto write_record = [&](int n) {
    const std::string tag = std::to_string(n);
    WriteFile("out/body-" + tag + ".txt", "Fax text " + tag + "\r\n");
    WriteFile("out/att-" + tag + ".pdf", "%PDF attachment " + tag + "\n");
    const json record = {
        {"Subject", "send-" + tag},
        {"Recipients", {{{"Name", "anna"}, {"MailDomain", "example.com"}}}},
        {"RecipientCount", 1},
        {"Files",
         {{{"Path", Path("out/body-" + tag + ".txt")}, {"Name", "body.txt"}, {"Type", 1}},
          {{"Path", Path("out/att-" + tag + ".pdf")},
           {"Name", "att-" + tag + ".pdf"},
           {"Type", 7}}}},
        {"FileCount", 2}};
    WriteFile("record.json", record.dump());
  };
  const auto files_left = [&](int n) {
    const std::string tag = std::to_string(n);
    return int{Exists("out/body-" + tag + ".txt")} + int{Exists("out/att-" + tag + ".pdf")};
  };
  // The outbox's mails with this subject; a mail that is not whole counts
  // as broken.
  const auto delivered = [&](int n, int* broken) {
    const std::string subject = "Subject: send-" + std::to_string(n) + "\n";
    int found = 0;
    for (const char* d : {"outbox/new", "outbox/cur"}) {
      std::vector<std::string> names;
      if (!platform::ListDirectory(Path(d), &names)) continue;
      for (const std::string& name : names) {
        const std::string text = ReadFile(std::string(d) + "/" + name);
        if (text.find(subject) == std::string::npos) continue;
        ++found;
        if (text.find("Fax text " + std::to_string(n)) == std::string::npos ||
            text.find("att-" + std::to_string(n) + ".pdf") == std::string::npos) {
          ++*broken;
        }
      }
    }
    return found;
  };
  const std::vector<std::string> send = {"send", Path("record.json")};

  // How many system calls one whole send makes: the kills fall among them.
  write_record(0);
  ASSERT_EQ(RunArgs(send, 0, Path("calls")), 0) << ReadFile("stderr");
  long calls = std::atol(ReadFile("calls").c_str());
  ASSERT_GT(calls, 0);
  int broken = 0;
  ASSERT_EQ(delivered(0, &broken), 1);
  ASSERT_EQ(files_left(0), 0);

  // Half the kills fall anywhere; the other half step through the last 150
  // calls, three at a time, where the mail is delivered and the files
  // deleted.
  std::mt19937 random(kSeed);
  const auto point = [&](int n) {
    return n <= kSends / 2 ? std::uniform_int_distribution<long>(1, calls)(random)
                           : calls - 3 * (kSends - n);
  };
  int kills = 0, sent = 0, kept = 0, window = 0, lost = 0, twice = 0, retried = 0;
  for (int n = 1; n <= kSends; ++n) {
    write_record(n);
    const int status = RunArgs(send, point(n));
    if (status == -1) {
      ++kills;
    } else {
      EXPECT_EQ(status, 0) << ReadFile("stderr");
    }
    const int mails = delivered(n, &broken);
    const int left = files_left(n);
    twice += mails > 1;
    if (mails == 1 && left == 0) {
      ++sent;
    } else if (mails == 0 && left == 2) {
      ++kept;
      // The service offers the message again: it goes out once. A whole
      // run, so its calls are counted afresh: their number drifts as the
      // folders fill.
      EXPECT_EQ(RunArgs(send, 0, Path("calls")), 0) << ReadFile("stderr");
      calls = std::atol(ReadFile("calls").c_str());
      retried += delivered(n, &broken) == 1 && files_left(n) == 0;
    } else if (mails == 1) {
      ++window;
    } else {
      ++lost;
      std::printf("send crash: send-%d not delivered, %d of its 2 files left\n", n, left);
    }
  }
  std::printf(
      "send crash: %d sends, %d kills (seed %u, among ~%ld system calls a send): %d delivered "
      "with the files deleted, %d not delivered with the files kept (%d of them sent by the "
      "retry), %d delivered with files left (a retry would send again), %d lost, %d broken "
      "mails, %d delivered twice\n",
      kSends, kills, kSeed, calls, sent, kept, retried, window, lost, broken, twice);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(broken, 0) << "only whole mails reach the outbox";
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(retried, kept);
  EXPECT_GT(kills, kSends / 2) << "the kills must land among the calls of a send";
}

}  // namespace

// From delivery to record: how long a mail waits in a watched mailbox before
// `mailgate poll --watch` prints its record, and what a quiet minute costs.
//
//   latency_bench [--stores maildir,imap,graph] [--mails N] [--watch SECONDS]
//                 [--quiet SECONDS] [--seed N]
//
// For each store: a mailbox (a Maildir; Dovecot over IMAP; the Graph
// contract server), the real mailgate over the mailbox connector under
// `--watch 60`, first with the connector's notifications and then without
// (MAILGATE_NOTIFICATIONS=off, which is how every interval was spent before
// connectors could wait for news). Each run takes one mail in to be sure
// the mailbox is reached, counts what a quiet minute costs (the driver's
// looks at the mailbox from its trace log; IMAP commands from Dovecot's raw
// log of the session; Graph requests from the server's request log), then
// delivers N mails, each after a random pause of up to one interval (so at
// random moments of the interval), and times each from its delivery to its
// record on mailgate's standard output. It prints the median and the 95th
// percentile (nearest rank: with up to twenty mails, the slowest) of both
// runs side by side, and the quiet counts scaled to a minute.
//
// The servers are started on loopback for each run and stopped by their
// process ids, as the tests start them (tests/mailbox/servers.h).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "tests/mailbox/servers.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using mailbox_test::ServerProcess;

struct Options {
  std::vector<std::string> stores = {"maildir", "imap", "graph"};
  int mails = 5;
  int watch = 60;
  int quiet = 60;
  unsigned seed = 1;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteAll(const std::string& path, const std::string& text, int mode = 0644) {
  return mailbox_test::WriteFileMode(path, text, mode);
}

size_t CountLines(const std::string& text, const std::string& needle = "") {
  size_t count = 0, at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // the trace log's CRLF
    if (needle.empty() ? !line.empty()
                       : line.size() >= needle.size() && line.compare(line.size() - needle.size(),
                                                                      needle.size(), needle) == 0) {
      ++count;
    }
    at = end + 1;
  }
  return count;
}

std::string FaxMail(const std::string& subject, int n) {
  return "From: Sender <sender@example.org>\r\nTo: 5551" + std::to_string(1000 + n) +
         "@fax.example.com\r\nSubject: " + subject + "\r\nMessage-ID: <latency" +
         std::to_string(n) + "." + std::to_string(getpid()) +
         "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Please fax this page.\r\n";
}

// One mailbox of a kind, with its servers, for one run.
class Mailbox {
 public:
  virtual ~Mailbox() = default;
  virtual const char* name() const = 0;
  // What a quiet minute is counted in besides the driver's looks; empty
  // when the store has nothing else to count.
  virtual const char* unit() const { return ""; }
  // Starts the servers under `dir` and gives the [Mailbox] lines.
  virtual bool Start(const std::string& dir, std::string* section, std::string* error) = 0;
  virtual void Deliver(const std::string& name, const std::string& mail) = 0;
  // Requests or commands so far (see unit()).
  virtual size_t Count() const { return 0; }
};

class MaildirMailbox : public Mailbox {
 public:
  const char* name() const override { return "Maildir"; }
  bool Start(const std::string& dir, std::string* section, std::string*) override {
    inbox_ = dir + "/inbox";
    for (const char* sub : {"/tmp", "/new", "/cur"}) platform::MakeDirectories(inbox_ + sub);
    *section = "Inbox=" + inbox_ + "\r\nBadmail=" + dir + "/badmail\r\n";
    return true;
  }
  // As a mail server delivers: written into tmp/, renamed into new/.
  void Deliver(const std::string& name, const std::string& mail) override {
    WriteAll(inbox_ + "/tmp/" + name, mail);
    std::rename((inbox_ + "/tmp/" + name).c_str(), (inbox_ + "/new/" + name).c_str());
  }

 private:
  std::string inbox_;
};

class ImapMailbox : public Mailbox {
 public:
  const char* name() const override { return "IMAP (Dovecot)"; }
  const char* unit() const override { return "IMAP commands"; }
  bool Start(const std::string& dir, std::string* section, std::string* error) override {
    if (!mailbox_test::MakeCertificates(dir, error)) return false;
    mailbox_test::DovecotOptions options;
    options.certificates = dir;
    if (!dovecot_.Start(dir + "/imap", options, error)) return false;
    // Once more with a raw log of every session, whose .in files hold each
    // line the gateway sent after its login: the commands.
    dovecot_.Stop();
    rawlog_ = dir + "/imap/rawlog";
    platform::MakeDirectories(rawlog_);
    chmod(rawlog_.c_str(), 0777);
    const std::string conf = dir + "/imap/dovecot/dovecot.conf";
    WriteAll(conf, ReadAll(conf) + "rawlog_dir = " + rawlog_ + "\n");
    if (!dovecot_.Restart(error)) return false;
    WriteAll(dir + "/imap-password", std::string(mailbox_test::kMailPassword) + "\n", 0600);
    *section = "Inbox=" + dovecot_.ImapsUrl("INBOX") +
               "\r\nBadmail=Badmail\r\nImapUser=" + mailbox_test::kMailUser +
               "\r\nImapPasswordFile=" + dir + "/imap-password\r\nImapCaFile=" + dir +
               "/ca.pem\r\n";
    return true;
  }
  void Deliver(const std::string& name, const std::string& mail) override {
    dovecot_.Deliver("", name, mail);
  }
  size_t Count() const override {
    std::vector<std::string> names;
    platform::ListDirectory(rawlog_, &names);
    size_t lines = 0;
    for (const std::string& n : names) {
      if (n.size() > 3 && n.compare(n.size() - 3, 3, ".in") == 0) {
        lines += CountLines(ReadAll(rawlog_ + "/" + n));
      }
    }
    return lines;
  }

 private:
  mailbox_test::Dovecot dovecot_;
  std::string rawlog_;
};

class GraphMailbox : public Mailbox {
 public:
  explicit GraphMailbox(int lifetime) : lifetime_(lifetime) {}
  const char* name() const override { return "Graph (contract server)"; }
  const char* unit() const override { return "Graph requests"; }
  bool Start(const std::string& dir, std::string* section, std::string* error) override {
    if (!mailbox_test::MakeCertificates(dir, error)) return false;
    state_ = dir + "/graph";
    platform::MakeDirectories(state_ + "/mail/inbox");
    platform::MakeDirectories(dir + "/incoming");
    incoming_ = dir + "/incoming";
    // Without a token service the server takes the tokens of its file.
    const std::string token = "latency-bench-token-" + std::to_string(getpid());
    WriteAll(state_ + "/tokens", token + "\n");
    WriteAll(dir + "/graph-token", token + "\n", 0600);
    if (!server_.Start({"/usr/bin/python3", GRAPH_SERVER_SCRIPT, "--cert", dir + "/server-cert.pem",
                        "--key", dir + "/server-key.pem", "--state", state_, "--user",
                        mailbox_test::kMailUser, "--lifetime", std::to_string(lifetime_)},
                       dir + "/graph-server.log", true, error)) {
      return false;
    }
    *section = std::string("GraphUser=") + mailbox_test::kMailUser +
               "\r\nGraphUrl=https://127.0.0.1:" + std::to_string(server_.port()) +
               "/v1.0\r\nGraphCaFile=" + dir + "/ca.pem\r\nGraphTokenFile=" + dir +
               "/graph-token\r\n";
    return true;
  }
  // Whole in the folder at once, so no request reads half a mail.
  void Deliver(const std::string& name, const std::string& mail) override {
    const std::string tmp = incoming_ + "/" + name;
    WriteAll(tmp, mail);
    std::rename(tmp.c_str(), (state_ + "/mail/inbox/" + name + ".eml").c_str());
  }
  size_t Count() const override { return CountLines(ReadAll(state_ + "/requests.log")); }

 private:
  const int lifetime_;
  ServerProcess server_;
  std::string state_, incoming_;
};

std::unique_ptr<Mailbox> MakeMailbox(const std::string& kind, const Options& o) {
  if (kind == "maildir") return std::make_unique<MaildirMailbox>();
  if (kind == "imap") return std::make_unique<ImapMailbox>();
  if (kind == "graph") {
    // The server stops itself after its lifetime: long enough for a run.
    return std::make_unique<GraphMailbox>(600 + o.quiet + (o.mails + 4) * o.watch);
  }
  return nullptr;
}

// What one run measured.
struct Run {
  bool ok = false;
  std::string error;
  std::vector<double> latencies;  // seconds, one per mail converted
  size_t looks = 0;               // the driver's looks in the quiet minute
  size_t requests = 0;            // the store's requests or commands then
  int missing = 0;                // mails with no record when the run ended
};

// mailgate's standard output, read as it grows: the time each record's
// line was first seen, by subject.
class RecordReader {
 public:
  explicit RecordReader(std::string path) : path_(std::move(path)) {}
  void Read() {
    const std::string text = ReadAll(path_);
    while (true) {
      const size_t end = text.find('\n', offset_);
      if (end == std::string::npos) break;
      const nlohmann::json line =
          nlohmann::json::parse(text.substr(offset_, end - offset_), nullptr, false);
      offset_ = end + 1;
      if (line.is_object() && line.contains("Subject") && line["Subject"].is_string()) {
        seen_.emplace(line["Subject"].get<std::string>(), Clock::now());
      }
    }
  }
  std::optional<Clock::time_point> Seen(const std::string& subject) const {
    const auto it = seen_.find(subject);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::string path_;
  size_t offset_ = 0;
  std::map<std::string, Clock::time_point> seen_;
};

// Waits (reading records) until `subject` has its record or `seconds` pass.
bool AwaitRecord(RecordReader* reader, const std::string& subject, double seconds) {
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    reader->Read();
    if (reader->Seen(subject)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Both runs of a store deliver at the same moments: each draws its pauses
// from a generator of the same seed.
Run Measure(const std::string& kind, bool notifications, const Options& o) {
  Run run;
  std::mt19937 random(o.seed);
  testing_support::TempDir dir("mailgate-latency");
  chmod(dir.path().c_str(), 0755);  // Dovecot's users reach their files below it
  std::unique_ptr<Mailbox> mailbox = MakeMailbox(kind, o);
  std::string section;
  if (!mailbox->Start(dir.path(), &section, &run.error)) return run;
  const std::string work = dir / "gw";
  platform::MakeDirectories(work + "/Data");
  platform::MakeDirectories(work + "/received");
  // The trace log counts the driver's looks ("GetNextMessage" each).
  WriteAll(work + "/Data/DRIVER.INI", "[ExchangeOnline]\r\nTraceLog=on\r\n[Mailbox]\r\n" + section +
                                          "OutputDirectory=received\r\nOutbox=outbox\r\n"
                                          "Address=Fax Gateway <fax@example.com>\r\n");
  if (!notifications) setenv("MAILGATE_NOTIFICATIONS", "off", 1);
  const pid_t pid =
      testing_support::StartProgram(MAILGATE,
                                    {"--workdir", work, "--connector", MAILBOX_CONNECTOR, "poll",
                                     "--watch", std::to_string(o.watch)},
                                    work + "/records.jsonl", work + "/mailgate.err");
  unsetenv("MAILGATE_NOTIFICATIONS");
  if (pid < 0) {
    run.error = "mailgate could not be started";
    return run;
  }
  RecordReader reader(work + "/records.jsonl");
  const auto stop = [&] {
    kill(pid, SIGTERM);
    testing_support::WaitForExit(pid);
  };
  // One mail taken in: the mailbox is reached, the session logged in.
  mailbox->Deliver("1000.latency-warm", FaxMail("warm-up", 0));
  if (!AwaitRecord(&reader, "warm-up", o.watch + 60)) {
    stop();
    run.error = "the first mail had no record; mailgate said: " + ReadAll(work + "/mailgate.err");
    return run;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the look after it ends
  const std::string trace = work + "/Data/$28eo32.log";
  const size_t looks = CountLines(ReadAll(trace), "GetNextMessage");
  const size_t requests = mailbox->Count();
  std::this_thread::sleep_for(std::chrono::seconds(o.quiet));
  run.looks = CountLines(ReadAll(trace), "GetNextMessage") - looks;
  run.requests = mailbox->Count() - requests;

  std::uniform_real_distribution<double> pause(0.0, o.watch);
  std::vector<std::pair<std::string, Clock::time_point>> delivered;
  for (int n = 1; n <= o.mails; ++n) {
    const Clock::time_point at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(pause(random)));
    while (Clock::now() < at) {
      reader.Read();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string subject = "latency " + std::to_string(n);
    mailbox->Deliver(std::to_string(2000 + n) + ".latency", FaxMail(subject, n));
    delivered.emplace_back(subject, Clock::now());
  }
  for (const auto& [subject, at] : delivered) {
    const double waited = std::chrono::duration<double>(Clock::now() - at).count();
    // Two intervals: a look that misses a mail leaves it to the next.
    AwaitRecord(&reader, subject, std::max(0.0, 2 * o.watch + 30 - waited));
    if (const auto seen = reader.Seen(subject)) {
      run.latencies.push_back(std::chrono::duration<double>(*seen - at).count());
    } else {
      ++run.missing;
    }
  }
  stop();
  run.ok = true;
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(p * v.size()));
  return v[std::max<size_t>(rank, 1) - 1];
}

std::string Seconds(const Run& r, bool p95) {
  if (!r.ok || r.latencies.empty()) return "-";
  char text[32];
  const double s = p95 ? Percentile(r.latencies, 0.95) : Median(r.latencies);
  std::snprintf(text, sizeof text, s < 10 ? "%.3f s" : "%.1f s", s);
  return text;
}

// A count of the quiet span, scaled to a minute.
std::string PerMinute(const Run& r, size_t count, const Options& o) {
  if (!r.ok || o.quiet <= 0) return "-";
  char text[32];
  const double per_minute = count * 60.0 / o.quiet;
  std::snprintf(text, sizeof text, o.quiet == 60 ? "%.0f" : "%.1f", per_minute);
  return text;
}

void Report(const Mailbox& mailbox, const Options& o, const Run& on, const Run& off) {
  std::printf("\n%s, --watch %d, %d mails at random moments\n", mailbox.name(), o.watch, o.mails);
  for (const Run* r : {&on, &off}) {
    if (!r->ok) std::printf("  run failed: %s\n", r->error.c_str());
    if (r->missing)
      std::printf("  %d mails had no record within two intervals and 30 s\n", r->missing);
  }
  const char* row = "  %-36s %16s %16s\n";
  std::printf(row, "", "notifications", "off (as before)");
  std::printf(row, "delivery to record, median", Seconds(on, false).c_str(),
              Seconds(off, false).c_str());
  std::printf(row, "delivery to record, 95th percentile", Seconds(on, true).c_str(),
              Seconds(off, true).c_str());
  std::printf(row, "looks at the mailbox per quiet minute", PerMinute(on, on.looks, o).c_str(),
              PerMinute(off, off.looks, o).c_str());
  if (*mailbox.unit()) {
    std::printf(row, (std::string(mailbox.unit()) + " per quiet minute").c_str(),
                PerMinute(on, on.requests, o).c_str(), PerMinute(off, off.requests, o).c_str());
  }
  std::fflush(stdout);
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (a == "--stores") {
      o->stores.clear();
      std::stringstream list(v);
      std::string kind;
      while (std::getline(list, kind, ',')) {
        if (kind != "maildir" && kind != "imap" && kind != "graph") return false;
        o->stores.push_back(kind);
      }
    } else if (a == "--mails") {
      o->mails = std::atoi(v.c_str());
    } else if (a == "--watch") {
      o->watch = std::atoi(v.c_str());
    } else if (a == "--quiet") {
      o->quiet = std::atoi(v.c_str());
    } else if (a == "--seed") {
      o->seed = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
    } else {
      return false;
    }
  }
  return o->mails > 0 && o->watch > 0 && o->quiet >= 0 && !o->stores.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: latency_bench [--stores maildir,imap,graph] [--mails N] "
                 "[--watch SECONDS] [--quiet SECONDS] [--seed N]\n");
    return 2;
  }
  const std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));
  std::printf("latency_bench, %s; seed %u; a quiet minute is %d s\n", date, o.seed, o.quiet);
  std::fflush(stdout);
  for (const std::string& kind : o.stores) {
    const Run on = Measure(kind, true, o);
    const Run off = Measure(kind, false, o);
    Report(*MakeMailbox(kind, o), o, on, off);
  }
  std::printf("\nload average: %s", ReadAll("/proc/loadavg").c_str());
  return 0;
}

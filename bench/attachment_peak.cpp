// attachment_peak [MEGABYTES]: the peak memory of a real `mailgate poll`
// taking in one mail with a huge attachment (200 MB by default) from a
// Maildir through the mailbox connector. The attachment is decoded from the
// mail's file straight into its own file, so the peak resident size should
// stay far below the attachment's size. Prints the time and the poll's peak
// resident size (getrusage of the child).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

// The mail, written a line at a time: a short text part and the attachment
// in base64. "TWFu" is "Man", so the decoded size is known without an
// encoder: 57 bytes to a 76-character line.
bool WriteMail(const std::string& path, long long megabytes) {
  std::ofstream out(path, std::ios::binary);
  out << "From: Jane <jane@example.com>\r\nTo: 5551234@fax.example.com\r\n"
         "Subject: a huge attachment\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"cut\"\r\n\r\n"
         "--cut\r\nContent-Type: text/plain\r\n\r\nPlease fax the scan.\r\n"
         "--cut\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename=\"scan.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n";
  std::string line;
  for (int i = 0; i < 19; ++i) line += "TWFu";
  line += "\r\n";
  const long long lines = megabytes * 1024 * 1024 / 57;
  for (long long i = 0; i < lines && out; ++i) out << line;
  out << "--cut--\r\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  const long long megabytes = argc > 1 ? std::atoll(argv[1]) : 200;
  if (megabytes <= 0) {
    std::fprintf(stderr, "usage: attachment_peak [MEGABYTES]\n");
    return 2;
  }
  testing_support::TempDir dir("attachment-peak");
  if (dir.path().empty()) {
    std::fprintf(stderr, "attachment_peak: cannot make a scratch folder\n");
    return 1;
  }
  for (const char* d : {"Data", "inbox/new", "inbox/cur", "inbox/tmp", "received"}) {
    platform::MakeDirectories(dir / d);
  }
  {
    std::ofstream ini(dir / "Data/DRIVER.INI", std::ios::binary);
    ini << "[ExchangeOnline]\r\nTraceLog=off\r\n\r\n[Mailbox]\r\nInbox=inbox\r\n"
           "Badmail=badmail\r\nOutputDirectory=received\r\nOutbox=outbox\r\n"
           "Address=fax@example.com\r\n";
  }
  if (!WriteMail(dir / "inbox/new/1767261600.M1P1.bench", megabytes)) {
    std::fprintf(stderr, "attachment_peak: cannot write the mail\n");
    return 1;
  }
  const long long mail_bytes = platform::FileSize(dir / "inbox/new/1767261600.M1P1.bench");

  const auto start = std::chrono::steady_clock::now();
  const testing_support::Outcome run = testing_support::RunProgram(
      MAILGATE, {"--workdir", dir.path(), "--connector", MAILBOX_CONNECTOR, "poll", "--max", "1"},
      "", dir / "stdout", dir / "stderr");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  if (run.status != 0 || run.out.find("scan.pdf") == std::string::npos) {
    std::fprintf(stderr, "attachment_peak: the poll failed (status %d): %s\n", run.status,
                 run.err.c_str());
    return 1;
  }
  std::printf(
      "attachment_peak: %lld MB attachment (%.0f MB mail): poll %.2f s wall, %.2f s "
      "processor, peak resident size %.1f MiB\n",
      megabytes, mail_bytes / 1048576.0, seconds,
      usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
      usage.ru_maxrss / 1024.0);
  return 0;
}

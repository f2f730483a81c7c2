// attachment_peak [--text-body | --html-body] [MEGABYTES]: the peak memory
// of a real `mailgate poll` taking in one huge mail from a Maildir through
// the mailbox connector: by default a 200 MB attachment; with --text-body a
// text/plain body of 100 MB, with --html-body a text/html one. Attachments
// and bodies alike are decoded from the mail's file straight into their own
// files, so the peak resident size should stay far below the mail's size.
// Prints the time and the poll's peak resident size (getrusage of the
// child).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

enum class Kind { kAttachment, kTextBody, kHtmlBody };

constexpr char kHead[] =
    "From: Jane <jane@example.com>\r\nTo: 5551234@fax.example.com\r\n"
    "Subject: a huge mail\r\nMIME-Version: 1.0\r\n";

// A short text part and the attachment in base64. "TWFu" is "Man", so the
// decoded size is known without an encoder: 57 bytes to a 76-character line.
bool WriteAttachmentMail(std::ofstream& out, long long megabytes) {
  out << kHead
      << "Content-Type: multipart/mixed; boundary=\"cut\"\r\n\r\n"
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

// A body alone, in quoted-printable Latin-1, with text to escape or to
// convert on every line: the whole path a body takes (transfer encoding,
// character set, text to HTML, the driver's conversion) is measured.
bool WriteBodyMail(std::ofstream& out, long long megabytes, bool html) {
  out << kHead << "Content-Type: text/" << (html ? "html" : "plain")
      << "; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  const std::string line = html ? "<p>Gr=FC=DFe &amp; 10 &lt; 12 from the <b>warehouse</b></p>\r\n"
                                : "Gr=FC=DFe & 10 < 12 from the warehouse, line after line\r\n";
  const long long lines = megabytes * 1024 * 1024 / static_cast<long long>(line.size());
  for (long long i = 0; i < lines && out; ++i) out << line;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  Kind kind = Kind::kAttachment;
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "--text-body") == 0) {
    kind = Kind::kTextBody;
    ++arg;
  } else if (arg < argc && std::strcmp(argv[arg], "--html-body") == 0) {
    kind = Kind::kHtmlBody;
    ++arg;
  }
  const long long megabytes =
      arg < argc ? std::atoll(argv[arg]) : (kind == Kind::kAttachment ? 200 : 100);
  if (megabytes <= 0 || arg + 1 < argc) {
    std::fprintf(stderr, "usage: attachment_peak [--text-body | --html-body] [MEGABYTES]\n");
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
  const std::string mail = dir / "inbox/new/1767261600.M1P1.bench";
  bool written = false;
  {
    std::ofstream out(mail, std::ios::binary);
    written = kind == Kind::kAttachment ? WriteAttachmentMail(out, megabytes)
                                        : WriteBodyMail(out, megabytes, kind == Kind::kHtmlBody);
  }
  if (!written) {
    std::fprintf(stderr, "attachment_peak: cannot write the mail\n");
    return 1;
  }
  const long long mail_bytes = platform::FileSize(mail);

  const auto start = std::chrono::steady_clock::now();
  const testing_support::Outcome run = testing_support::RunProgram(
      MAILGATE, {"--workdir", dir.path(), "--connector", MAILBOX_CONNECTOR, "poll", "--max", "1"},
      "", dir / "stdout", dir / "stderr");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  const char* expected = kind == Kind::kAttachment ? "scan.pdf" : "body.html";
  if (run.status != 0 || run.out.find(expected) == std::string::npos) {
    std::fprintf(stderr, "attachment_peak: the poll failed (status %d): %s%s\n", run.status,
                 run.out.c_str(), run.err.c_str());
    return 1;
  }
  std::printf(
      "attachment_peak: %lld MB %s (%.0f MB mail): poll %.2f s wall, %.2f s "
      "processor, peak resident size %.1f MiB\n",
      megabytes,
      kind == Kind::kAttachment ? "attachment"
      : kind == Kind::kTextBody ? "text/plain body"
                                : "text/html body",
      mail_bytes / 1048576.0, seconds,
      usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
      usage.ru_maxrss / 1024.0);
  return 0;
}

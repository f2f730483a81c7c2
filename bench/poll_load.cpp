// Load: polls ten thousand mails through the driver, each with an HTML body
// of about 20 KB and two attachments of 100 KB, with the trace log off and
// then on. Prints mails per second, peak memory and open descriptors, and
// beside them the same files of the same number of mails merely copied into
// the store and deleted, and merely renamed into it: the floor a poll that
// copies its files cannot go under, and the one a poll that renames them
// approaches.
//
//   poll_load [MAILS]        (default 10000)
//
// The driver is loaded with dlopen and fed by the in-process connector; the
// mails' files are written into the connector's folder before each poll, as
// a connector would, and only the polls (or the copies, or the renames) are
// timed.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "components/inprocess/inprocess_connector.h"
#include "hostkit/host_kit.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace {

int OpenDescriptors() {
  std::vector<std::string> names;
  platform::ListDirectory("/proc/self/fd", &names);
  return static_cast<int>(names.size()) - 1;  // the one the listing holds
}

long PeakKilobytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string MailHtml(int n) {
  std::string html = "<html><head><style>p{margin:0} td{font-family:Arial}</style></head><body>";
  int i = 0;
  while (html.size() < 20000) {
    html += "<p class=\"MsoNormal\">Dear customer&nbsp;" + std::to_string(n) +
            ", please find the figures for Q" + std::to_string(i % 4 + 1) +
            " attached &amp; confirm by fax.</p><div><table><tr><td>Item " + std::to_string(i) +
            "</td><td>&euro; 1,234.00</td></tr></table></div><br>\r\n";
    ++i;
  }
  return html + "</body></html>";
}

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Polls `mails` mails; returns the seconds spent inside the polls.
double Run(const hostkit::DriverLibrary& driver, CService* service, const std::string& dir,
           int mails) {
  const std::string attachment(100 * 1024, 'A');
  double seconds = 0;
  for (int n = 0; n < mails; ++n) {
    const std::string id = std::to_string(n);
    const std::string body = dir + "/in/body" + id + ".html";
    const std::string a = dir + "/in/a" + id + ".pdf", b = dir + "/in/b" + id + ".tif";
    Write(body, MailHtml(n));
    Write(a, attachment);
    Write(b, attachment);
    connector::InboundMail mail;
    mail.from_line = u"jane@example.com";
    mail.subject = platform::AnsiToWide("Mail " + id);
    mail.recipient_names = u"Bob Smith (Acme Ltd),Ann/Sales";
    mail.recipient_addresses = u"5551234@fax.example.com,5559876@fax.example.com";
    mail.attachment_paths = platform::AnsiToWide(a + "," + b);
    mail.body_path = platform::AnsiToWide(body);
    mail.priority = u"Urgent";
    mail.send_time = u"2026-12-24 08:00:00";
    mail.letterhead = mail.cover_sheet = u"default";
    mail.status = connector::StatusText(connector::kOk);
    mail.message_id = platform::AnsiToWide(id);
    mail.sender_name = u"Jane Doe";
    inprocess::TheMailbox().queue.push_back(inprocess::MakeMail(mail));
    CMessage record;
    const auto start = std::chrono::steady_clock::now();
    const int got = hostkit::PollOnce(driver, service, &record);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != 1 || record.FileCount != 3) {
      std::fprintf(stderr, "mail %d was not converted whole\n", n);
      std::exit(1);
    }
    // The service takes the stored files away.
    for (const auto& item : record.Files) {
      std::string path;
      item->GetItem(&path, nullptr, nullptr, nullptr, nullptr, nullptr);
      std::remove(path.c_str());
    }
  }
  return seconds;
}

// The same three files per mail, moved into the store without the driver:
// by copy and delete, or by rename. Returns the seconds spent moving.
double MoveOnly(const std::string& dir, int mails, bool rename) {
  const std::string attachment(100 * 1024, 'A');
  double seconds = 0;
  for (int n = 0; n < mails; ++n) {
    const std::string id = std::to_string(n);
    const std::string sources[] = {dir + "/in/body" + id + ".html", dir + "/in/a" + id + ".pdf",
                                   dir + "/in/b" + id + ".tif"};
    Write(sources[0], MailHtml(n));
    Write(sources[1], attachment);
    Write(sources[2], attachment);
    std::string stored[3];
    for (int i = 0; i < 3; ++i) stored[i] = dir + "/Data/store/M" + id + "-" + std::to_string(i);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      if (rename) {
        platform::RenameFile(sources[i], stored[i]);
      } else {
        platform::CopyFile(sources[i], stored[i], false);
        platform::RemoveFile(sources[i]);
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const std::string& path : stored) std::remove(path.c_str());
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int mails = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::string dir = testing_support::MakeTempDir("poll-load");
  if (dir.empty()) return 1;
  if (chdir(dir.c_str()) != 0) return 1;
  mkdir("Data", 0755);
  mkdir("Data/store", 0755);
  mkdir("in", 0755);
  CService service;
  hostkit::SetUpService(hostkit::PathsUnder(dir), &service);
  inprocess::Register();

  const int fds_start = OpenDescriptors();
  std::printf("%-16s %8s %10s %12s %14s %10s\n", "run", "mails", "seconds", "mails/s",
              "peak RSS (MB)", "fds");
  for (const char* trace : {"off", "on"}) {
    // A fresh library per run, so the start-up reads this run's switch.
    Write("Data/DRIVER.INI", std::string("[ExchangeOnline]\r\nTraceLog=") + trace + "\r\n");
    std::remove("Data/$28eo32.log");
    std::string error;
    std::unique_ptr<hostkit::DriverLibrary> driver =
        hostkit::DriverLibrary::Load(hostkit::DriverBesideProgram(), &error);
    if (!driver) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const double seconds = Run(*driver, &service, dir, mails);
    driver.reset();
    inprocess::TheMailbox().Reset();
    std::printf("%-16s %8d %10.2f %12.0f %14.1f %4d -> %d\n",
                (std::string("poll, trace ") + trace).c_str(), mails, seconds, mails / seconds,
                PeakKilobytes() / 1024.0, fds_start, OpenDescriptors());
  }
  for (const bool rename : {false, true}) {
    const double seconds = MoveOnly(dir, mails, rename);
    std::printf("%-16s %8d %10.2f %12.0f\n", rename ? "rename only" : "copy only", mails, seconds,
                mails / seconds);
  }
  std::vector<std::string> left;
  platform::ListDirectory(dir + "/in", &left);
  std::printf("files left in the connector's folder: %zu\n", left.size());
  testing_support::RemoveTree(dir);
  return 0;
}

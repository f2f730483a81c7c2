// html_convert IN OUT
//
// Converts one HTML body file to text the way the driver does and reports
// the wall time, the processor time, the throughput and the process's peak
// resident size, for bench/html_file_bench.sh and bench/compare_peers.sh.
// Trace lines go to standard error.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "driver/inbound/html_file.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
    return 2;
  }
  const int64_t size = platform::FileSize(argv[1]);
  const auto start = std::chrono::steady_clock::now();
  const int result = inbound::ConvertHtmlFile(argv[1], argv[2], [](std::string_view line) {
    std::fprintf(stderr, "trace: %.*s\n", static_cast<int>(line.size()), line.data());
  });
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double megabytes = size > 0 ? static_cast<double>(size) / 1e6 : 0.0;
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("result %d\nseconds %.6f\ncpu_seconds %.6f\nMB/s %.1f\npeak_rss_kb %ld\n", result,
              elapsed.count(), cpu, elapsed.count() > 0 ? megabytes / elapsed.count() : 0.0,
              usage.ru_maxrss);
  return result < 0 ? 1 : 0;
}

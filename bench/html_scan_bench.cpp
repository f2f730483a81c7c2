// Throughput of HtmlToText on generated bodies held in memory, from 1 KB
// to 1 GB for a mail, so that the time is seen to grow in step with the
// size (bytes_per_second stays flat), and up to 32 MB for the other kinds.
//
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target html_scan_bench
//   build-release/bin/html_scan_bench
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "bench/mail_html.h"
#include "driver/inbound/html_text.h"

namespace {

// Generating a large body takes longer than scanning it, so each document
// is made once per run. Only the last one is kept: the benchmarks run one
// size after another, and the gigabyte should not stay beside the rest.
const std::string& Document(bench::HtmlKind kind, size_t size) {
  static std::pair<bench::HtmlKind, size_t> made{bench::HtmlKind::kMail, 0};
  static std::string document;
  if (made != std::make_pair(kind, size)) {
    std::string().swap(document);
    document = bench::MakeHtml(kind, size);
    made = {kind, size};
  }
  return document;
}

void BM_HtmlToText(benchmark::State& state, bench::HtmlKind kind) {
  const std::string& html = Document(kind, static_cast<size_t>(state.range(0)));
  size_t text_size = 0;
  for (auto _ : state) {
    std::string text = inbound::HtmlToText(html);
    text_size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(html.size()));
  state.counters["text_share"] = static_cast<double>(text_size) / static_cast<double>(html.size());
}

// Every step 32 times the last, up to 1 GB for a mail.
void MailSizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(32 << 10)->Arg(1 << 20)->Arg(32 << 20)->Arg(1 << 30);
  b->Unit(benchmark::kMicrosecond);
}
void OtherSizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(BM_HtmlToText, mail, bench::HtmlKind::kMail)->Apply(MailSizes);
BENCHMARK_CAPTURE(BM_HtmlToText, few_tags, bench::HtmlKind::kFewTags)->Apply(OtherSizes);
BENCHMARK_CAPTURE(BM_HtmlToText, dense_tags, bench::HtmlKind::kDenseTags)->Apply(OtherSizes);

}  // namespace

BENCHMARK_MAIN();

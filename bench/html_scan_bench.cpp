// Throughput of HtmlToText on generated bodies held in memory.
//
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target html_scan_bench
//   build-release/bin/html_scan_bench
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>

#include "bench/mail_html.h"
#include "inbound/html_text.h"

namespace {

// Generating 50 MB takes longer than scanning it, so each document is made
// once per run.
const std::string& Document(bench::HtmlKind kind, size_t size) {
  static std::map<std::pair<bench::HtmlKind, size_t>, std::string> documents;
  auto [it, made] = documents.try_emplace({kind, size});
  if (made) it->second = bench::MakeHtml(kind, size);
  return it->second;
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

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(50 << 20)->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(BM_HtmlToText, mail, bench::HtmlKind::kMail)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_HtmlToText, few_tags, bench::HtmlKind::kFewTags)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_HtmlToText, dense_tags, bench::HtmlKind::kDenseTags)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();

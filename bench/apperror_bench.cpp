// Sanitising runs on every error text that reaches a log or an API client,
// including large answers of outside services: it must stay linear.
#include <string>

#include <benchmark/benchmark.h>

#include "apperror/apperror.hpp"

namespace {

void BM_SanitizeDetailText(benchmark::State& state) {
  std::string text;
  const std::string chunk =
      "GET https://api.example.test/v1/zones?token=abc&page=2 failed: Authorization: Bearer "
      "xyz.abc, password=hunter2 and {\"api_key\": \"k\"}\n";
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += chunk;
  for (auto _ : state) {
    benchmark::DoNotOptimize(brivel::apperror::SanitizeDetailText(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SanitizeDetailText)->RangeMultiplier(8)->Range(1 << 10, 1 << 20)->Complexity();

}  // namespace

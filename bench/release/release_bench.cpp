// Cost of the update path: proving a check reply (at start, every three to
// four hours and before each download) and verifying a release file as it
// streams in. The check keeps nothing of the file: "allocs" counts the heap
// allocations per piece, which must stay 0 whatever the size.
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "app/release/download_check.hpp"
#include "app/release/update_offer.hpp"
#include "bench/routes/allocation_counter.hpp"
#include "tests/support/release_test_keys.hpp"

namespace torvi::release {
namespace {

// A release file of `size` bytes in pieces of `piece_size` (libcurl hands
// over at most 16 KiB at a time).
void BM_DownloadCheck(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto piece_size = static_cast<std::size_t>(state.range(1));
  std::string file(size, '\0');
  for (std::size_t i = 0; i < size; ++i) file[i] = static_cast<char>(i * 131 % 251);
  const Artifact artifact{"0.1.3", BuildTarget::linux_x64, sha256_hex(file), size};
  const std::string_view bytes(file);
  std::size_t pieces = 0, allocations = 0;
  for (auto _ : state) {
    DownloadCheck check(artifact);
    const std::size_t before = bench::allocation_count();
    for (std::size_t at = 0; at < size; at += piece_size) {
      if (!check.accept(bytes.substr(at, piece_size))) std::abort();
      ++pieces;
    }
    allocations += bench::allocation_count() - before;
    if (!check.finish()) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["allocs"] = static_cast<double>(allocations) / static_cast<double>(pieces);
}
BENCHMARK(BM_DownloadCheck)
    ->Args({1 << 20, 16 << 10})
    ->Args({64 << 20, 16 << 10})
    ->Args({64 << 20, 4 << 10})
    ->Unit(benchmark::kMillisecond);

// Reading a 200 answer of the update check and proving its offer.
void BM_ReadAndProveOffer(benchmark::State& state) {
  const Artifact artifact{"0.1.3", BuildTarget::linux_x64, sha256_hex("bytes"), 5};
  const std::string body =
      R"({"artifact":{"version":"0.1.3","target":"linux-x64","digest":")" + artifact.digest +
      R"(","size":5},"proof":")" + test_release::sign_artifact(artifact) +
      R"(","url":"https://downloads.example.test/releases/v0.1.3/linux-x64/Torvi-linux-x64"})";
  const UpdatePolicy policy{"0.1.2", BuildTarget::linux_x64, test_release::keys(), "downloads.example.test"};
  for (auto _ : state) {
    auto response = read_update_check_response(body);
    if (!response) std::abort();
    auto offer = prove_update_offer(std::move(*response), policy);
    if (!offer) std::abort();
    benchmark::DoNotOptimize(offer);
  }
}
BENCHMARK(BM_ReadAndProveOffer)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace torvi::release

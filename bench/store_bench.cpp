// What a control session's check costs the relay at 10,000 joined nodras:
// the look-up of one fingerprint in the state, when the file is unchanged,
// right after another process rewrote it, and the parse that every check
// paid before parsed states were kept (see README.md).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "store/store.h"
#include "support.h"

namespace nodra {
namespace {

constexpr int kNodras = 10000;

// Spread like SHA-256 hex: two fingerprints differ in their first characters.
std::string fingerprintOf(int i) {
  uint64_t h = (static_cast<uint64_t>(i) + 1) * 0x9E3779B97F4A7C15ull;
  return fmt::format("{:016x}{:016x}{:016x}{:016x}", h, h ^ 1, h ^ 2, h ^ 3);
}

// A state directory with kNodras nodras, made once for every benchmark.
const Store& stateOf10k() {
  static test::TempDir* dir = new test::TempDir;
  static Store* store = [] {
    auto* s = new Store{dir->path(), nullptr};
    auto made = s->with([](State& st) -> Result<bool> {
      for (int i = 0; i < kNodras; i++) {
        st.Nodras.push_back(Nodra{fingerprintOf(i), fmt::format("n{}.home.test", i), i % 2 == 0,
                                  Time::fromUnix(1772704862 + i), "default", false});
      }
      st.Groups.push_back(Group{"default", "", Time::fromUnix(1772704800)});
      return true;
    });
    if (!made) std::abort();
    return s;
  }();
  return *store;
}

void BM_CheckUnchanged(benchmark::State& state) {
  const Store& store = stateOf10k();
  int i = 0;
  for (auto _ : state) {
    auto found = store.ByFingerprint(fingerprintOf(i++ % kNodras));
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_CheckUnchanged);

// The first check after a change parses the file once; the next ones do not.
void BM_CheckAfterAChange(benchmark::State& state) {
  const Store& store = stateOf10k();
  const std::string path = store.Dir + "/state.json";
  const std::string text = test::readFile(path);
  for (auto _ : state) {
    state.PauseTiming();
    test::writeFile(path + ".new", text);
    std::rename((path + ".new").c_str(), path.c_str());
    state.ResumeTiming();
    auto found = store.ByFingerprint(fingerprintOf(7));
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_CheckAfterAChange)->Unit(benchmark::kMillisecond);

void BM_ParseState(benchmark::State& state) {
  const std::string text = test::readFile(stateOf10k().Dir + "/state.json");
  for (auto _ : state) {
    auto parsed = decodeState(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseState)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nodra

BENCHMARK_MAIN();

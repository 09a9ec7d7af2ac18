// Update packages: verifying a 200 MB package (streamed BLAKE2b-512 and
// Ed25519) against `minisign -V`, and unpacking a 100 MB package against
// `tar -xzf`.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/base64.h"
#include "core/process.h"
#include "rss.h"
#include "updates/install.h"
#include "updates/minisign.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using bench::reset_peak;
using bench::status_kib;

// Secret key that signs the package in `Signed`. Its public half is taken from it with `minisign
// -R`, so both verify benchmarks check against a matching pair.
const std::string kKey = std::string(QV_SOURCE_DIR) + "/tests/fixtures/updater/dev-minisign.key";

// `mkdtemp` replaces the trailing XXXXXX with a unique suffix and creates the folder. On failure
// the run aborts, since no benchmark can go on without it.
fs::path make_dir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / name).string() + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Aborts the whole run when the command cannot be run or does not succeed, so a broken setup never
// yields figures.
void must(const std::vector<std::string>& argv) {
  auto r = run_process(argv);
  if (!r || !r->success()) std::abort();
}

// Semi-compressible content written in blocks.
void write_data(const fs::path& p, std::size_t size, std::uint64_t seed) {
  std::ofstream out(p, std::ios::binary);
  // A fixed seed gives the same bytes on every run. Each byte comes from 16 letters, so at about 4
  // bits per byte the data cannot compress much below half.
  std::mt19937_64 rng(seed);
  std::string block(1 << 20, '\0');
  // The last block is cut short. For 200 000 000 bytes there are 190 full 1 MiB blocks, then 770
  // 560 bytes.
  for (std::size_t done = 0; done < size; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + rng() % 16);
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
  }
}

// Members are set up in declaration order, `dir` before `file`, and then the constructor body
// writes the package, its signature with a trusted comment, and the public key file.
struct Signed {
  fs::path dir = make_dir("qvbench-verify");
  fs::path file = dir / "pkg";
  Signed() {
    write_data(file, 200 * 1000 * 1000, 1);
    must({"minisign", "-S", "-s", kKey, "-m", file.string(), "-x", (dir / "pkg.sig").string(), "-t",
          "version:1.0.0"});
    must({"minisign", "-R", "-s", kKey, "-p", (dir / "pub").string()});
  }
  ~Signed() { fs::remove_all(dir); }
};

// The static is built on the first call, before either verify loop starts. So the 200 MB write and
// the signing stay out of the timings, and both benchmarks share it until the program exits.
Signed& signed_package() {
  static Signed s;
  return s;
}

void BM_Verify200MB(benchmark::State& state) {
  auto& s = signed_package();
  std::ifstream pub_in(s.dir / "pub"), sig_in(s.dir / "pkg.sig");
  std::string pub((std::istreambuf_iterator<char>(pub_in)), {});
  std::string sig((std::istreambuf_iterator<char>(sig_in)), {});
  auto key = updates::parse_minisign_public_key(pub);
  auto signature = updates::parse_minisign_signature(sig);
  if (!key || !signature) std::abort();
  // This holds the largest peak above the resident size before the call, over all iterations.
  // `reset_peak` runs after the `before` reading so that VmHWM starts again from the current size.
  // The /proc reads run while timing is paused.
  long growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    long before = status_kib("VmRSS:");
    reset_peak();
    state.ResumeTiming();
    auto r = updates::verify_minisign_file(*key, *signature, s.file.string());
    if (!r) state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    growth = std::max(growth, status_kib("VmHWM:") - before);
    state.ResumeTiming();
  }
  // Reported as bytes verified: 200 MB for each iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200 * 1000 * 1000);
  state.counters["growth_MiB"] = static_cast<double>(growth) / 1024.0;
}
BENCHMARK(BM_Verify200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Verify200MBMinisign(benchmark::State& state) {
  auto& s = signed_package();
  for (auto _ : state) {
    must({"minisign", "-V", "-q", "-p", (s.dir / "pub").string(), "-m", s.file.string(), "-x",
          (s.dir / "pkg.sig").string()});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200 * 1000 * 1000);
}
BENCHMARK(BM_Verify200MBMinisign)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Ten 10 MB files, one of them under bin, make 100 MB before compression. The tree is deleted once
// packed, so only the archive stays.
struct Packed {
  fs::path dir = make_dir("qvbench-unpack");
  fs::path package = dir / "pkg.tar.gz";
  Packed() {
    fs::create_directories(dir / "tree" / "bin");
    write_data(dir / "tree" / "bin" / "quillovox", 10 * 1000 * 1000, 2);
    for (int i = 0; i < 9; ++i) {
      write_data(dir / "tree" / ("data" + std::to_string(i)), 10 * 1000 * 1000, 3 + i);
    }
    must({"tar", "-czf", package.string(), "-C", (dir / "tree").string(), "."});
    fs::remove_all(dir / "tree");
  }
  ~Packed() { fs::remove_all(dir); }
};

Packed& packed() {
  static Packed p;
  return p;
}

// Each round unpacks into a new numbered folder and deletes it with timing paused. `ours` picks
// between `unpack_package` and the system tar.
void unpack_rounds(benchmark::State& state, bool ours) {
  auto& p = packed();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dest = p.dir / ("out" + std::to_string(round++));
    fs::create_directories(dest);
    state.ResumeTiming();
    if (ours) {
      auto r = updates::unpack_package(p.package.string(), dest.string());
      if (!r) state.SkipWithError(r.error().c_str());
    } else {
      must({"tar", "-xzf", p.package.string(), "-C", dest.string()});
    }
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100 * 1000 * 1000);
}

void BM_Unpack100MB(benchmark::State& state) {
  unpack_rounds(state, true);
}
BENCHMARK(BM_Unpack100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Unpack100MBTar(benchmark::State& state) {
  unpack_rounds(state, false);
}
BENCHMARK(BM_Unpack100MBTar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

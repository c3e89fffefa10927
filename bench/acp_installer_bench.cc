// The agent binary installer against a plain streamed download of the same
// 128 MiB artifact from a loopback file host (tests/fakes/static_files.py):
// the install (download, SHA-256, copy into place, verify, record) should
// cost at most about twice the raw download, and never hold the artifact in
// memory (its peak resident growth stays far below the artifact's size).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/hash.h"
#include "base/http/client/client.h"
#include "base/log/log.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "bench/bench_report.h"
#include "providers/acp/catalog/binary_installer.h"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

// 134217728 bytes. It must stay a whole multiple of the 1 MiB block written below, because the
// block count comes from an integer division and a remainder would be dropped, failing the raw
// download's length check.
constexpr int64_t kArtifactBytes = 128LL << 20;

// The served artifact and its host, shared by every benchmark of the run.
struct Fixture {
  base::testing::TempDir served;
  std::unique_ptr<base::Subprocess> host;
  std::string url;
  std::string digest;

  Fixture() {
    {
      // The inner scope closes the stream, and so flushes the file, before the host starts to
      // serve it.
      std::ofstream out(served.File("agent"), std::ios::binary);
      std::string block(1 << 20, '\0');
      base::Sha256Stream h;
      for (int64_t i = 0; i < kArtifactBytes / static_cast<int64_t>(block.size()); ++i) {
        // Touches one byte in every 4096, 256 per block. As j is a multiple of 4096 its low byte
        // is zero, so block 5 gets the value 5 at each of those places and no two of the 128
        // blocks are alike.
        for (size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        // Hashes the bytes as they are written, so the digest needs no second pass over the file.
        h.Update(block);
      }
      digest = h.HexDigest();
    }
    auto proc = base::Subprocess::Start(
        {.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/static_files.py", served.path()},
         .pipe_stdin = true,
         .pipe_stdout = true});
    // Every early return from here on leaves url empty, which is how the benchmarks learn that
    // there is no host.
    if (!proc) return;
    host = std::move(*proc);
    std::string line;
    // The port line may arrive in pieces, so reads are joined until a newline is seen. The 10
    // second limit applies to each wait, not to the whole line.
    while (line.find('\n') == std::string::npos) {
      pollfd p{.fd = host->stdout_fd(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      char buf[128];
      ssize_t n = ::read(host->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return;
      line.append(buf, static_cast<size_t>(n));
    }
    if (line.starts_with("PORT ")) {
      // For "PORT 8123\n" the newline is at 9, so substr(5, 4) yields "8123".
      url = "http://127.0.0.1:" + line.substr(5, line.find('\n') - 5) + "/agent";
    }
  }
  ~Fixture() {
    if (!host) return;
    (void)host->KillGroup();
    (void)host->Wait(base::Context::Background());
  }
};

// Built on the first call and shared afterwards, so the artifact is written and hashed once
// however many benchmarks run.
Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// The baseline: each chunk goes to disk as it arrives, with no hashing and no second copy.
void BM_RawDownload(benchmark::State& state) {
  Fixture& f = fixture();
  if (f.url.empty()) return state.SkipWithError("file host did not start");
  http::Client client({.timeout = std::chrono::seconds(300)});
  base::testing::TempDir dir;
  for (auto _ : state) {
    int fd = ::open(dir.File("raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto resp = client.Do(base::Context::Background(), {.url = f.url});
    if (!resp || (*resp)->status() != 200) {
      ::close(fd);
      return state.SkipWithError("raw download failed");
    }
    int64_t got = 0;
    while (true) {
      auto chunk = (*resp)->Read();
      // A failed read and the end of the body both leave the loop; the total checked afterwards
      // exposes a body that was cut short.
      if (!chunk || chunk->empty()) break;
      got += static_cast<int64_t>(chunk->size());
      if (::write(fd, chunk->data(), chunk->size()) != static_cast<ssize_t>(chunk->size())) break;
    }
    ::close(fd);
    if (got != kArtifactBytes) return state.SkipWithError("short raw download");
  }
  // Items are bytes here and in the install benchmark, so the two rates can be divided by each
  // other.
  state.SetItemsProcessed(state.iterations() * kArtifactBytes);
}
BENCHMARK(BM_RawDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InstallSingleBinary(benchmark::State& state) {
  Fixture& f = fixture();
  if (f.url.empty()) return state.SkipWithError("file host did not start");
  base::testing::TempDir root;
  acp::BinaryInstaller installer({.layout = {.root = root.path()}});
  acp::Provider provider{.name = "bench-agent", .command = "bench-agent", .version = "1.0.0"};
  // Keyed by the platform the benchmark runs on, so the entry matches on whichever machine this
  // is. The digest is the one computed while the artifact was written.
  provider.distribution[std::string(acp::RunningPlatformKey())] = {
      .url = f.url, .sha256 = f.digest, .executable = "agent"};
  double growth_mib = 0;
  for (auto _ : state) {
    // The high-water mark starts again from the current resident set.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // Read after the reset, so that the peak and this baseline belong to the same iteration.
    const long before = bench::ProcStatusKB("VmRSS");
    auto got = installer.Install(base::Context::Background(), provider);
    const long peak = bench::ProcStatusKB("VmHWM");
    if (!got) return state.SkipWithError(got.error().message().c_str());
    // Keeps the worst iteration, not an average, so a single large peak shows. The readings are in
    // KB: a growth of 20480 is reported as 20 MiB.
    growth_mib = std::max(growth_mib, static_cast<double>(peak - before) / 1024.0);
  }
  state.SetItemsProcessed(state.iterations() * kArtifactBytes);
  state.counters["install_peak_rss_growth_mib"] = growth_mib;
}
BENCHMARK(BM_InstallSingleBinary)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    // The ratio is of byte rates, so 0.5 means an install taking twice as long as the raw
    // download.
    r.PrintRatio("BM_InstallSingleBinary", "BM_RawDownload", 0.5);
    if (auto g = r.Value("BM_InstallSingleBinary", "install_peak_rss_growth_mib")) {
      // The limit of 32 MiB is a quarter of the artifact, so holding all of it in memory would
      // exceed it.
      velmora::bench::PrintAtMost("install_peak_rss_growth_mib", *g, 32, 1);
    }
  });
}

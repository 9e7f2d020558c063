// A 1 GiB upload into the real host over loopback (inside the harness's network namespace, on the local
// listener): the rate, the growth of the host's resident memory during the upload (its peak, reset just
// before, against the resident size before), and the SHA-256 of the written file against the sent one.
// Fails when the memory grows by 32 MiB or more or the digests differ.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bench/host_harness.h"

namespace {

using mk::bench::memoryMiB;
using mk::test::ViewerSessionHarness;
namespace fs = std::filesystem;

constexpr int64_t kUploadBytes = 1ll << 30;

std::string hex(const unsigned char* d, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {kHex[d[i] >> 4], kHex[d[i] & 15]};
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void add(const void* d, size_t n) { EVP_DigestUpdate(ctx_, d, n); }
  std::string done() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return hex(out, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string fileDigest(const fs::path& p) {
  Sha256 sha;
  std::ifstream in(p, std::ios::binary);
  std::string buf(1 << 20, '\0');
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    sha.add(buf.data(), static_cast<size_t>(in.gcount()));
  return sha.done();
}

void BM_Upload1GiB(benchmark::State& state) {
  auto* h = mk::bench::hostHarness(state);
  if (!h) return;
  const pid_t pid = h->hostPid();
  const std::string name = "upload-" + std::to_string(::getpid()) + ".bin";
  const fs::path written = h->homeDirectory() / "Downloads" / name;

  for (auto _ : state) {
    fs::remove(written);
    const double before = memoryMiB(pid, "VmRSS");
    std::ofstream(fs::path("/proc") / std::to_string(pid) / "clear_refs") << "5";  // peak := current

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ViewerSessionHarness::kLocalPort);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      state.SkipWithError("cannot connect to the host");
      return;
    }
    const std::string local = "127.0.0.1:" + std::to_string(ViewerSessionHarness::kLocalPort);
    const std::string head = "POST /api/files/upload HTTP/1.1\r\nHost: " + local + "\r\nOrigin: http://" + local +
                             "\r\nX-Filename: " + name + "\r\nContent-Length: " + std::to_string(kUploadBytes) +
                             "\r\nConnection: close\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);

    // Bytes that do not repeat within a piece, so that a misplaced piece changes the digest.
    std::string piece(1 << 20, '\0');
    Sha256 sent;
    double peakSeen = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int64_t off = 0; off < kUploadBytes; off += static_cast<int64_t>(piece.size())) {
      for (size_t i = 0; i < piece.size(); i += 8) {
        const uint64_t v = (static_cast<uint64_t>(off) + i) * 0x9E3779B97F4A7C15ull;
        std::memcpy(piece.data() + i, &v, 8);
      }
      sent.add(piece.data(), piece.size());
      for (size_t done = 0; done < piece.size();) {
        const ssize_t n = ::send(fd, piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
          state.SkipWithError("the host stopped reading");
          ::close(fd);
          return;
        }
        done += static_cast<size_t>(n);
      }
      if ((off >> 20) % 64 == 0) peakSeen = std::max(peakSeen, memoryMiB(pid, "VmRSS"));
    }
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    state.SetIterationTime(seconds);

    const double peak = std::max(memoryMiB(pid, "VmHWM"), peakSeen);
    const std::string sentDigest = sent.done();
    const std::string writtenDigest = fileDigest(written);
    state.counters["MB_per_s"] = static_cast<double>(kUploadBytes) / 1e6 / seconds;
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_peak_MiB"] = peak;
    state.counters["rss_growth_MiB"] = peak - before;
    state.counters["digest_match"] = sentDigest == writtenDigest;
    state.SetLabel("sha256 " + writtenDigest.substr(0, 16));
    if (reply.rfind("HTTP/1.1 200", 0) != 0) state.SkipWithError(("the upload was refused: " + reply).c_str());
    else if (sentDigest != writtenDigest) state.SkipWithError("the written file differs from the sent bytes");
    else if (peak - before >= 32) state.SkipWithError("the host's resident memory grew by 32 MiB or more");
    fs::remove(written);
  }
  state.SetBytesProcessed(state.iterations() * kUploadBytes);
}
BENCHMARK(BM_Upload1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The real host under hostile load, inside a network namespace of its own (root), with a private Xvnc and
// software encoding: its resident memory after 100 Direct Network offers that never connect (25 addresses, four
// offers each, all at once) and after the host has ended them, and the latency of /api/status on the loopback
// listener while the Direct port is flooded by idle connections.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/host_harness.h"

namespace {

using mk::test::ViewerSessionHarness;
using SteadyTime = std::chrono::steady_clock;
using mk::bench::memoryMiB;

// One harness for the whole run; offers come from addresses of the namespace's LAN, and this side holds
// thousands of connections itself.
ViewerSessionHarness* harness(benchmark::State& state) {
  return mk::bench::hostHarness(state, {}, [](ViewerSessionHarness&) {
    for (int i = 100; i < 140; ++i)
      mk::test::runProgram({"ip", "addr", "add", "10.99.0." + std::to_string(i) + "/24", "dev", "mkv0"});
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    setrlimit(RLIMIT_NOFILE, &own);
  });
}

// A connection from `source` to `address`:`port`, or -1.
int connectFrom(const std::string& source, const char* address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// POST `body` to `path` on the Direct listener from `source`, as the admitted viewer; gives the status.
int directPost(ViewerSessionHarness& h, const std::string& source, const std::string& path, const std::string& body) {
  const std::string host = std::string(ViewerSessionHarness::kNamespaceAddress) + ":" + std::to_string(h.directPort());
  int fd = connectFrom(source, ViewerSessionHarness::kNamespaceAddress, h.directPort());
  if (fd < 0) return 0;
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                          "\r\nCookie: mk_direct=" + h.directToken() +
                          "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[16384];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, size_t(n));
  close(fd);
  return in.size() >= 12 ? std::atoi(in.substr(9, 3).c_str()) : 0;
}

size_t listedSessions(ViewerSessionHarness& h) {
  auto doc = h.api("GET", "/api/status").json();
  return doc.is_object() && doc.contains("sessions") && doc["sessions"].is_array() ? doc["sessions"].size() : 0;
}

std::string recordedOffer() {
  std::ifstream in(std::string(MK_RTC_FIXTURES) + "/chromium_offer.sdp", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_ResidentMemoryAfterOffersThatNeverConnect(benchmark::State& state) {
  auto* h = harness(state);
  if (!h) return;
  const nlohmann::json body = {{"sdp", recordedOffer()}, {"displayID", "main"}, {"fps", 30}, {"audio", true}};
  for (auto _ : state) {
    const double before = memoryMiB(h->hostPid(), "VmRSS");
    std::vector<int> statuses(100);
    const auto t0 = SteadyTime::now();
    std::vector<std::thread> senders;
    for (int a = 0; a < 25; ++a)
      senders.emplace_back([&, a] {
        for (int i = 0; i < 4; ++i)
          statuses[a * 4 + i] = directPost(*h, "10.99.0." + std::to_string(100 + a), "/api/offer", body.dump());
      });
    for (auto& t : senders) t.join();
    const double offersSeconds = std::chrono::duration<double>(SteadyTime::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the started sessions prepare their capture
    const double afterOffers = memoryMiB(h->hostPid(), "VmRSS");
    const double peak = memoryMiB(h->hostPid(), "VmHWM");
    const size_t live = listedSessions(*h);
    // The host ends sessions that never connect by itself.
    const auto end = SteadyTime::now() + std::chrono::seconds(60);
    while (listedSessions(*h) > 0 && SteadyTime::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double afterEnd = memoryMiB(h->hostPid(), "VmRSS");

    state.counters["rss_before_MiB"] = before;
    state.counters["rss_after_offers_MiB"] = afterOffers;
    state.counters["rss_peak_MiB"] = peak;
    state.counters["rss_after_end_MiB"] = afterEnd;
    state.counters["offers_s"] = offersSeconds;
    state.counters["accepted"] = double(std::count(statuses.begin(), statuses.end(), 200));
    state.counters["refused_429"] = double(std::count(statuses.begin(), statuses.end(), 429));
    state.counters["sessions_after_offers"] = double(live);
    state.counters["sessions_after_end"] = double(listedSessions(*h));
  }
}
BENCHMARK(BM_ResidentMemoryAfterOffersThatNeverConnect)->Iterations(1)->Unit(benchmark::kSecond);

// Arg: the flood's shape. 0: none; 1: 2,000 from one address and 200 from each of ten more (64 held per
// address); 32: 2,000 spread over 32 addresses, all held.
void BM_StatusLatencyDuringDirectFlood(benchmark::State& state) {
  auto* h = harness(state);
  if (!h) return;
  std::vector<std::pair<std::string, int>> shape;
  if (state.range(0) == 1) {
    shape.push_back({"10.99.0.100", 2000});
    for (int i = 1; i <= 10; ++i) shape.push_back({"10.99.0." + std::to_string(100 + i), 200});
  } else if (state.range(0) == 32) {
    for (int i = 0; i < 32; ++i) shape.push_back({"10.99.0." + std::to_string(100 + i), i < 16 ? 63 : 62});
  }
  std::vector<int> flood;
  for (const auto& [source, n] : shape)
    for (int i = 0; i < n; ++i)
      if (int fd = connectFrom(source, ViewerSessionHarness::kNamespaceAddress, h->directPort()); fd >= 0)
        flood.push_back(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the host has accepted or refused them all
  const size_t held = size_t(std::count_if(flood.begin(), flood.end(), [](int fd) {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }));
  std::vector<double> ms;
  int failures = 0;
  for (auto _ : state) {
    const auto t0 = SteadyTime::now();
    const bool ok = h->api("GET", "/api/status").status == 200;
    const double d = std::chrono::duration<double, std::milli>(SteadyTime::now() - t0).count();
    failures += !ok;
    ms.push_back(d);
    state.SetIterationTime(d / 1000.0);
  }
  for (int fd : flood) close(fd);
  std::sort(ms.begin(), ms.end());
  state.counters["flood_opened"] = double(flood.size());
  state.counters["flood_held"] = double(held);
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
  state.counters["failures"] = failures;
  state.counters["host_rss_MiB"] = memoryMiB(h->hostPid(), "VmRSS");
}
BENCHMARK(BM_StatusLatencyDuringDirectFlood)
    ->Arg(0)
    ->Arg(1)
    ->Arg(32)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

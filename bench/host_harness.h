#pragma once
// The benchmarks that measure the built host: one viewer-session harness per process (the network namespace
// belongs to the process), and the host's memory as /proc reports it.
#include <benchmark/benchmark.h>

#include <sys/types.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/test_process.h"
#include "tests/support/viewer_session_harness.h"

namespace mk::bench {

// The harness, started at the first call with `options` (then `prepare` runs once with it); null after telling
// the benchmark why there is none. Later calls get the harness of the first whatever they pass.
inline test::ViewerSessionHarness* hostHarness(benchmark::State& state, const test::ViewerSessionOptions& options = {},
                                               const std::function<void(test::ViewerSessionHarness&)>& prepare = {}) {
  static std::unique_ptr<test::ViewerSessionHarness> h;
  static std::string failure;
  if (!h && failure.empty()) {
    if (auto why = test::ViewerSessionHarness::unavailableReason()) {
      failure = *why;
    } else {
      h = std::make_unique<test::ViewerSessionHarness>();
      if (!h->start(options, &failure)) {
        h.reset();
        if (failure.empty()) failure = "the viewer session harness did not start";
      }
    }
    if (h && prepare) prepare(*h);
  }
  if (!h) state.SkipWithError(failure.c_str());
  return h.get();
}

// Closes the viewer's tab and ends its session, so the next benchmark has the host to itself.
inline void endViewer(test::ViewerSessionHarness& h, const test::Browser::Page& page) {
  const std::string id = h.onlySessionID();
  h.browser().close(page);
  if (!id.empty()) h.api("DELETE", "/api/sessions/" + id);
}

// A field of /proc/PID/status in MiB ("VmRSS", "VmHWM").
inline double memoryMiB(pid_t pid, const std::string& field) {
  return static_cast<double>(test::statusBytes(pid, field)) / (1024.0 * 1024.0);
}

}  // namespace mk::bench

#pragma once
// A private PulseAudio server for tests: one null sink ("marrowkite_test", the default sink), its socket and
// runtime folders inside the test's own folder, anonymous access. Stopped by its pid.
#include <map>
#include <string>

#include "test_process.h"
#include "test_support.h"

namespace mk::test {

class PulseServer {
 public:
  static constexpr const char* kSink = "marrowkite_test";

  explicit PulseServer(const TempDir& dir);
  // "unix:<socket>", the value for PULSE_SERVER.
  std::string server() const { return "unix:" + socket_; }
  // The environment a client of this server runs with.
  std::map<std::string, std::string> clientEnv() const;
  bool running() { return proc_.running(); }

  // Plays `path` (float32 stereo, 48 kHz, raw) into the null sink; the player ends at the file's end.
  ChildProcess play(const std::string& path, const std::string& logPath) const;

 private:
  std::string socket_;
  std::map<std::string, std::string> env_;
  ChildProcess proc_;
};

// Whether an executable of that name is on PATH.
bool onPath(const char* tool);

// A sine tone, float32 little-endian, interleaved stereo, 48 kHz.
void writeToneFile(const std::string& path, double seconds, double hz, double level);

}  // namespace mk::test

#include "pulse_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace mk::test {

PulseServer::PulseServer(const TempDir& dir) : socket_((dir / "native").string()) {
  auto rt = dir / "rt";
  mkdir(rt.c_str(), 0700);
  env_ = {{"HOME", dir.path().string()}, {"XDG_RUNTIME_DIR", rt.string()}, {"PULSE_RUNTIME_PATH", rt.string()}};
  proc_ = ChildProcess({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "-L",
                        std::string("module-null-sink sink_name=") + kSink, "-L",
                        "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1"},
                       env_, (dir / "pulseaudio.log").string());
}

std::map<std::string, std::string> PulseServer::clientEnv() const {
  auto e = env_;
  e["PULSE_SERVER"] = server();
  return e;
}

ChildProcess PulseServer::play(const std::string& path, const std::string& logPath) const {
  return ChildProcess({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                       std::string("--device=") + kSink, path},
                      clientEnv(), logPath);
}

bool onPath(const char* tool) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

void writeToneFile(const std::string& path, double seconds, double hz, double level) {
  std::ofstream out(path, std::ios::binary);
  const size_t frames = static_cast<size_t>(seconds * 48000);
  for (size_t i = 0; i < frames; ++i) {
    float v = static_cast<float>(level * std::sin(2 * M_PI * hz * double(i) / 48000.0));
    out.write(reinterpret_cast<const char*>(&v), 4);
    out.write(reinterpret_cast<const char*>(&v), 4);
  }
}

}  // namespace mk::test

#include "sys/log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace mk {
namespace {
std::mutex gLogMutex;
LogSink gSink = nullptr;
void* gSinkUser = nullptr;

bool echoToStderr() {
  static const bool echo = isatty(STDERR_FILENO) || std::getenv("MARROWKITE_TEST") != nullptr;
  return echo;
}
}  // namespace

void logLine(std::string_view area, std::string_view message) {
  std::string line = "Marrowkite ";
  line.append(area).append(": ").append(message);
  // One event is one line, whatever the message carried.
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  std::lock_guard lock(gLogMutex);
  syslog(LOG_NOTICE, "%s", line.c_str());
  if (echoToStderr()) std::fprintf(stderr, "%s\n", line.c_str());
  if (gSink) gSink(line, gSinkUser);
}

void setLogSink(LogSink sink, void* user) {
  std::lock_guard lock(gLogMutex);
  gSink = sink;
  gSinkUser = user;
}

}  // namespace mk

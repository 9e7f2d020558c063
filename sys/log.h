#pragma once
// One line per event: "Marrowkite <area>: <message>" to syslog and, when stderr is a terminal or a test runs,
// to stderr as well.
#include <string>
#include <string_view>

namespace mk {

void logLine(std::string_view area, std::string_view message);

// Where lines also go in tests: a sink that sees every formatted line (for asserting that a secret never
// appears in the log). Pass nullptr to remove it.
using LogSink = void (*)(const std::string& line, void* user);
void setLogSink(LogSink sink, void* user);

}  // namespace mk

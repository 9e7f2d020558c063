#include "app/entry_points.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace mk {

bool isCLIInvocation(const std::vector<std::string>& args) {
  if (args.size() < 2) return false;
  const std::string& word = args[1];
  if (word == "--daemon" || word == "--headless" || word.starts_with("-psn_")) return false;
  static constexpr std::array<std::string_view, 9> kCommandWords = {"start",   "stop",    "status", "url", "update",
                                                                     "display", "direct", "wake",   "help"};
  for (auto w : kCommandWords)
    if (word == w) return true;
  return false;
}

void runCLI(const std::vector<std::string>& args) {
  std::fprintf(stderr, "Marrowkite: the command-line client is not available in this build.\n");
  std::exit(1);
}

void runInputDaemon() {
  std::fprintf(stderr, "Marrowkite: the input daemon is not available in this build.\n");
  std::exit(1);
}

}  // namespace mk

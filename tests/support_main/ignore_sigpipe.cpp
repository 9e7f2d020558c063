// Linked into every test executable: a test that tears down an X server or a peer while a socket write is
// under way must see EPIPE, as the host does, instead of being killed by SIGPIPE.
#include <csignal>

namespace {
const bool sigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

#include "app/entry_points.h"

#include "app/launch.h"
#include "platform/input_daemon.h"
#include "ui/cli/cli.h"
#include "ui/cli/tailnet_peers.h"

#include <cstdlib>

namespace mk {

bool isCLIInvocation(const std::vector<std::string>& args) { return cli::isCLIInvocation(args); }

void runCLI(const std::vector<std::string>& args) {
  static cli::TailnetPeerServices peers;
  cli::runCLI(args, installedAppURL(), peers);
}

void runInputDaemon() { std::exit(runInputDaemon(InputDaemon::Options{})); }

}  // namespace mk

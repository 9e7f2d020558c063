#pragma once
// The roles of the executable other than the host itself. Each is entered from the mode dispatch with the
// whole argument list and ends the process.
#include <string>
#include <vector>

namespace mk {

// True when the second argument is one of the command-line client's command words (and so not "--daemon",
// "--headless" or a "-psn_" process serial number).
bool isCLIInvocation(const std::vector<std::string>& args);

// The command-line client; ends the process with the client's exit status.
[[noreturn]] void runCLI(const std::vector<std::string>& args);

// The privileged input daemon; ends the process when its run loop ends.
[[noreturn]] void runInputDaemon();

}  // namespace mk

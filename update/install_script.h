#pragma once
// The script that swaps the application bundle once the host has ended, and its start.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace mk {

// Run as: /bin/sh -c <script> marrowkite-updater PID NEW_APP TARGET_APP STAGE_DIR RELAUNCH_BIN. It waits for
// PID to end (at most about 30 s), checks both bundles, puts a checked copy of NEW_APP next to TARGET_APP,
// swaps the two by renaming, and starts the bundle's executable as "RELAUNCH_BIN -f <executable>" (setsid by
// default). A failed swap or relaunch puts the old bundle back and relaunches it. The staging folder is
// removed at the end of every path.
extern const char* const kInstallScript;

// Starts the script detached in a session of its own (argument vector, no shell text built from outside
// input) and gives its pid. Throws std::system_error when the shell cannot be started.
pid_t launchInstallScript(const std::filesystem::path& newApp, const std::filesystem::path& targetApp,
                          const std::filesystem::path& stagingFolder, pid_t hostPID, const std::string& relaunchBin);

// Ends a script started by launchInstallScript (and the commands it is running) before it has done anything.
void endInstallScript(pid_t scriptPID);

}  // namespace mk

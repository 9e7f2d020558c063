#pragma once
// The command-line client of a running host: the executable with one of eleven command words as its first
// argument runs one command against the local API on 127.0.0.1:17581, prints, and exits 0 or 1.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/cli/peer_services.h"

namespace mk::cli {

inline constexpr const char* kLocalAPIBase = "http://127.0.0.1:17581";
inline constexpr const char* kNotRunningMessage = "Marrowkite is not running. Run `marrowkite start` first.";

// The command words, in order; matched exactly.
const std::vector<std::string>& commandWords();

// The usage text, without a newline at its end.
std::string usageText();

struct LocalAPIResult {
  enum class Kind { response, failure, notRunning };
  Kind kind = Kind::failure;
  long status = 0;                  // response
  std::optional<std::string> body;  // response; none when the reply had no body
  std::string message;              // failure

  bool isOK() const { return kind == Kind::response && status == 200; }
  // The body as a JSON object, or none.
  std::optional<nlohmann::json> object() const;
};

// One blocking request to kLocalAPIBase + path. State-changing methods carry the host's own Origin; a body
// goes out as JSON. No proxy is ever used. A refused connection is notRunning at once.
LocalAPIResult localAPIRequest(const std::string& method, const std::string& path,
                               const std::optional<nlohmann::json>& body, double timeoutSeconds);

// The "error" text of an API error reply, unchanged, or none.
std::optional<std::string> apiErrorMessage(const std::optional<std::string>& body);

// The first `name` argument's successor as a base-10 signed 64-bit integer ("+"/"-" allowed), or none.
std::optional<int64_t> intOption(std::string_view name, const std::vector<std::string>& args);
// Why the first `name` argument's value cannot be read as that integer ("Missing number after --width.",
// "Invalid number for --width: abc"), or none when it can or the option is not given at all.
std::optional<std::string> intOptionError(std::string_view name, const std::vector<std::string>& args);
// A text value trimmed at both ends; none when missing, not text or empty after trimming.
std::optional<std::string> stringField(const nlohmann::json& object, std::string_view key);
// An integer value; a floating-point one rounded half away from zero; otherwise 0.
int64_t intField(const nlohmann::json& object, std::string_view key);

// Where the client writes, and what it uses beyond the local API.
struct Context {
  std::ostream& out;
  std::ostream& err;
  // The application bundle that "start" launches.
  std::filesystem::path appBundle;
  PeerServices& peers;

  void printLine(const std::string& text) const;
  void printError(const std::string& text) const;
  void printBlock(const std::string& title, const std::vector<std::string>& items, std::ostream& stream) const;
};

// True when the first argument after the program path is a command word.
bool isCLIInvocation(const std::vector<std::string>& args);

// Runs the command of args (program path first) and gives its exit status.
int runCommand(const std::vector<std::string>& args, const Context& context);

// Runs the command with standard output and error and ends the process with its status.
[[noreturn]] void runCLI(const std::vector<std::string>& args, const std::filesystem::path& appBundle,
                         PeerServices& peers);

// The commands; args are the arguments after the command word.
// start launches the host with its status menu where an X display is reachable, with "--headless" without.
int runStartCommand(const std::vector<std::string>& args, const Context& c);
int runStopCommand(const Context& c);
int runURLCommand(const Context& c);
int runUpdateCommand(const Context& c);
int runDisplayCommand(const std::vector<std::string>& args, const Context& c);
int runDirectCommand(const std::vector<std::string>& args, const Context& c);
int runWakeCommand(const std::vector<std::string>& args, const Context& c);
int runStatusCommandLine(const Context& c);

// The report of a status document on c.out; with peers, the tailnet's desktops are listed too.
void runStatusCommand(const nlohmann::json& status, bool includePeers, const Context& c);

// The peer lines of the report, or the error that stopped the listing.
struct PeerLines {
  std::vector<std::string> lines;
  std::optional<std::string> error;
};
PeerLines listPeerLines(PeerServices& peers);
std::string peerStatusLine(const DesktopPeer& peer, const std::map<std::string, TSAccess::Node>& nodes);

}  // namespace mk::cli

/*
 * Installs, checks and removes the systemd unit of the input daemon. The constructor settles the
 * executable and environment once, unitText() renders them into a unit file, and setEnabled() puts
 * that file in place and drives systemctl. Nothing about the registration is cached: status() asks
 * the unit folder and systemctl anew on each call. Order matters in both directions: systemd must
 * reload after the file is written and before the unit is enabled, and the unit must be disabled
 * while its file still exists.
 */
#include "platform/privileged_daemon_service.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "sys/errors.h"
#include "sys/paths.h"
#include "sys/socket_peer.h"
#include "sys/text.h"

namespace mk {
namespace {

bool endsSentence(char c) { return c == '.' || c == '!' || c == '?'; }

// A message of the system as one text: its lines joined as sentences, ending in a full stop.
std::string sentence(const std::string& text, const std::string& fallback) {
  // "Failed to enable unit\nAccess denied.\n" becomes "Failed to enable unit. Access denied.": the
  // first line has no end mark and gets ". ", the second keeps its own.
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto t = trim(line);
    if (t.empty()) continue;
    if (!out.empty()) out += endsSentence(out.back()) ? " " : ". ";
    out += t;
  }
  // `fallback` must not be empty, since back() is called on the result next.
  if (out.empty()) out = fallback;
  if (!endsSentence(out.back())) out += '.';
  return out;
}

// One value of a unit file line, double-quoted: backslash and quote escaped, specifiers ("%") doubled, and for
// command lines "$" doubled so that systemd expands nothing.
std::string quoted(const std::string& value, bool commandLine) {
  std::string out = "\"";
  for (char c : value) {
    // Without the cast, UTF-8 bytes above 0x7F would be negative where char is signed and would be
    // taken for control characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      throw PlatformError("The daemon's executable path or environment contains a control character.", 400);
    }
    // The prefix goes in before the character itself, so on a command line a"b%c$ comes out as
    // "a\"b%%c$$".
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && commandLine) out += '$';
    out += c;
  }
  return out + "\"";
}

std::map<std::string, std::string> defaultEnvironment() {
  std::map<std::string, std::string> env;
  if (const char* d = std::getenv("DISPLAY"); d && *d) env["DISPLAY"] = d;
  if (const char* x = std::getenv("XAUTHORITY"); x && *x) {
    env["XAUTHORITY"] = x;
  } else {
    // With an error code exists() does not throw; a file that cannot be examined counts as absent.
    std::error_code ec;
    auto file = homeDirectory() / ".Xauthority";
    if (std::filesystem::exists(file, ec)) env["XAUTHORITY"] = file.string();
  }
  env[PrivilegedDaemonService::kUserVariable] = std::to_string(::getuid());
  return env;
}

}  // namespace

// A given environment replaces the defaults as a whole and is not merged with them, so it has to
// carry kUserVariable itself if the daemon is to get it.
PrivilegedDaemonService::PrivilegedDaemonService(Options options)
    : units_(options.units ? std::move(options.units) : sys::makeSystemdServiceUnits()),
      executable_(std::move(options.executable)),
      environment_(options.environment.empty() ? defaultEnvironment() : std::move(options.environment)) {
  // If the lookup fails the path stays empty, and setEnabled(true) refuses to write a unit.
  if (executable_.empty()) {
    if (auto self = processExecutable(::getpid())) executable_ = self->path;
  }
}

std::string PrivilegedDaemonService::unitText(const std::filesystem::path& executable,
                                              const std::map<std::string, std::string>& environment) {
  std::string text =
      "[Unit]\n"
      "Description=Marrowkite privileged input daemon\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User=root\n"
      "ExecStart=" + quoted(executable.string(), true) + " --daemon\n"
      "Restart=on-failure\n";
  // These lines still belong to [Service], so they must come before [Install]. The quotes enclose
  // name and value together, and "$" stays single because systemd expands no variables in
  // Environment=.
  for (const auto& [name, value] : environment) text += "Environment=" + quoted(name + "=" + value, false) + "\n";
  text +=
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return text;
}

PrivilegedDaemonService::Status PrivilegedDaemonService::status() const {
  if (!units_->readUnit(kUnitName)) return Status::notRegistered;
  // Exit status 0 alone is not enough, as systemctl also gives it for states such as "static"; the
  // printed word must be "enabled" once its newline is cut off.
  auto r = units_->systemctl({"is-enabled", kUnitName});
  std::string state = r.out;
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
  return r.exitStatus == 0 && state == "enabled" ? Status::enabled : Status::notRegistered;
}

bool PrivilegedDaemonService::isEnabled() const { return status() == Status::enabled; }

void PrivilegedDaemonService::setEnabled(bool enabled) {
  // `args` must not be empty: its first word names the command when systemctl prints no error, as
  // in "systemctl enable failed."
  auto run = [this](const std::vector<std::string>& args) {
    auto r = units_->systemctl(args);
    if (r.exitStatus != 0) throw PlatformError(sentence(r.err, "systemctl " + args[0] + " failed"), 500);
  };
  auto fileError = [](const std::system_error& e) { return PlatformError(sentence(e.what(), "Unit file error"), 500); };

  if (enabled) {
    if (executable_.empty()) throw PlatformError("The application's executable could not be found.", 500);
    // Built before anything is written, so a control character in a value throws while the unit
    // folder is still untouched.
    const std::string text = unitText(executable_, environment_);
    const auto previous = units_->readUnit(kUnitName);
    try {
      units_->writeUnit(kUnitName, text);
    } catch (const std::system_error& e) {
      throw fileError(e);
    }
    try {
      run({"daemon-reload"});
      run({"enable", "--now", kUnitName});
    } catch (const PlatformError&) {
      // Put the unit folder back as it was, so that a failed registration leaves nothing half made.
      try {
        if (previous) {
          units_->writeUnit(kUnitName, *previous);
        } else {
          units_->removeUnit(kUnitName);
        }
        // Called directly and not through run(), so a failing reload cannot replace the error that
        // is rethrown below.
        units_->systemctl({"daemon-reload"});
      } catch (const std::system_error&) {
      }
      throw;
    }
    return;
  }

  if (!units_->readUnit(kUnitName)) return;  // nothing is registered
  // Disabling reads the [Install] section to find the links to remove, so it comes before the file
  // goes. If it fails, the unit file stays and the call can be repeated.
  run({"disable", "--now", kUnitName});
  try {
    units_->removeUnit(kUnitName);
  } catch (const std::system_error& e) {
    throw fileError(e);
  }
  run({"daemon-reload"});
}

}  // namespace mk

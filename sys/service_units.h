#pragma once
// The system's service manager as the privileged daemon's registration sees it: unit files in one folder and
// the systemctl tool. The real form runs systemctl from an argument vector (never through a shell).
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mk::sys {

struct SystemctlOutcome {
  int exitStatus = -1;  // -1 when systemctl could not be run at all
  std::string out, err;
};

class ServiceUnits {
 public:
  virtual ~ServiceUnits() = default;
  // The unit file's text; nothing when there is no such file.
  virtual std::optional<std::string> readUnit(const std::string& unit) = 0;
  // Writes the unit file (mode 0644, replaced atomically). Throws std::system_error.
  virtual void writeUnit(const std::string& unit, const std::string& text) = 0;
  // Removes the unit file; a missing one is fine. Throws std::system_error.
  virtual void removeUnit(const std::string& unit) = 0;
  virtual SystemctlOutcome systemctl(const std::vector<std::string>& args) = 0;
};

// Unit files in `unitDirectory`, systemctl found as `systemctl` (a path, or a name looked up in PATH).
std::shared_ptr<ServiceUnits> makeSystemdServiceUnits(std::filesystem::path unitDirectory = "/etc/systemd/system",
                                                      std::string systemctl = "systemctl");

// An in-memory service manager: unit files in a map, and the few systemctl commands the registration uses
// ("daemon-reload", "enable [--now] UNIT", "disable [--now] UNIT", "is-enabled UNIT"). With `running` false
// every command but "is-enabled" fails as systemctl does where systemd is not the init system.
class FakeServiceUnits final : public ServiceUnits {
 public:
  static constexpr const char* kNotBootedMessage =
      "System has not been booted with systemd as init system (PID 1). Can't operate.";

  explicit FakeServiceUnits(bool running = true) : running_(running) {}

  std::optional<std::string> readUnit(const std::string& unit) override;
  void writeUnit(const std::string& unit, const std::string& text) override;
  void removeUnit(const std::string& unit) override;
  SystemctlOutcome systemctl(const std::vector<std::string>& args) override;

  void setRunning(bool running);
  // The next systemctl command whose first argument is `verb` fails with `message`.
  void failNext(const std::string& verb, const std::string& message);
  // The next writeUnit fails with EACCES.
  void failNextWrite();

  bool enabled(const std::string& unit) const;
  bool active(const std::string& unit) const;
  // Whether the manager has loaded the unit file's current text (a daemon-reload after the last change).
  bool loaded(const std::string& unit) const;
  std::vector<std::vector<std::string>> commands() const;

 private:
  mutable std::mutex mutex_;
  bool running_;
  bool failWrite_ = false;
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> loaded_;
  std::set<std::string> enabled_, active_;
  std::vector<std::vector<std::string>> commands_;
};

}  // namespace mk::sys

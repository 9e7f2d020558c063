#pragma once
// The privileged input daemon as a system service: the systemd unit "marrowkite-input.service", which runs the
// installed executable with "--daemon" as root and restarts it when it fails. Enabling writes the unit and
// enables and starts it with systemctl; disabling stops and disables it and removes the unit. Every failure is
// the system's own message (systemctl's, or the file system's) as a PlatformError.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "sys/service_units.h"

namespace mk {

class PrivilegedDaemonService {
 public:
  static constexpr const char* kUnitName = "marrowkite-input.service";
  // The uid of the user whose desktop the daemon serves, besides root the only one it accepts.
  static constexpr const char* kUserVariable = "MARROWKITE_INPUT_USER";

  enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

  struct Options {
    std::shared_ptr<sys::ServiceUnits> units;  // systemd's unit folder /etc/systemd/system when null
    std::filesystem::path executable;          // this process's own executable when empty
    // The daemon's environment in the unit. Empty: this process's DISPLAY and XAUTHORITY (else
    // ~/.Xauthority when it exists) and its uid as the daemon's user.
    std::map<std::string, std::string> environment;
  };

  explicit PrivilegedDaemonService(Options options = {});

  Status status() const;
  // The service is registered and enabled ("lock-screen access" in the hub).
  bool isEnabled() const;
  // Registers (writes, enables and starts the unit) or unregisters it. Throws PlatformError.
  void setEnabled(bool enabled);

  // The unit file's text for `executable` and `environment`. Throws PlatformError when a value holds a
  // control character (it would end the unit's line).
  static std::string unitText(const std::filesystem::path& executable,
                              const std::map<std::string, std::string>& environment);

 private:
  std::shared_ptr<sys::ServiceUnits> units_;
  std::filesystem::path executable_;
  std::map<std::string, std::string> environment_;
};

}  // namespace mk

#pragma once
// The display service: each display's size options for the viewer, the choice and application of a mode
// for a requested size, a stable key per display, the one virtual display, and the saved state in the
// settings file ("virtualDisplay", "originalModes", "appliedModes") from which the host puts displays back
// into the modes they had before it first changed them. Main actor only.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/clock.h"
#include "sys/display_system.h"

namespace mk {

struct PlatformDisplayMode {
  int32_t id = 0;
  int width = 0, height = 0;
  int pixelWidth = 0, pixelHeight = 0;
  double refreshRate = 0;

  static PlatformDisplayMode from(const SystemDisplayMode& mode);
  // Same sizes and a refresh rate less than 0.01 Hz apart; the id is not compared.
  bool matches(const SystemDisplayMode& mode) const;
  nlohmann::json toJSON() const;
  // The saved form: an object with "id" in the signed 32-bit range, integer sizes and a number (not a
  // Boolean) as "refreshRate"; anything else gives nothing.
  static std::optional<PlatformDisplayMode> fromJSON(const nlohmann::json& value);
  bool operator==(const PlatformDisplayMode&) const = default;
};

struct VirtualDisplayConfig {
  int64_t width = 0, height = 0;  // points
  bool hiDPI = false;
  bool operator==(const VirtualDisplayConfig&) const = default;
};

using DisplayModeMap = std::map<std::string, PlatformDisplayMode>;

struct DisplaySettings {
  std::optional<VirtualDisplayConfig> virtualDisplay;
  std::optional<DisplayModeMap> originalModes;  // the mode each display had before the host first changed it
  std::optional<DisplayModeMap> appliedModes;   // the mode the host last applied
};

// A size option for the viewer: width and height in points as the display is shown, and the scale (1, or 2
// when each point has two pixels per side).
struct SizeOption {
  int width = 0, height = 0, scale = 1;
  bool operator==(const SizeOption&) const = default;
};

class PlatformDisplays : public std::enable_shared_from_this<PlatformDisplays> {
 public:
  // The virtual display's name on the system.
  static constexpr const char* kVirtualName = "Marrowkite Display";

  static std::shared_ptr<PlatformDisplays> create(std::filesystem::path file, std::shared_ptr<DisplaySystem> system,
                                                  Clock& clock);
  ~PlatformDisplays();

  const std::filesystem::path& file() const { return file_; }
  const DisplaySettings& settings() const { return settings_; }
  bool configuringVirtual() const { return configuringVirtual_; }
  // The virtual display's id while it exists.
  std::optional<uint32_t> virtualDisplayID() const;

  // --- screens
  std::vector<SystemScreen> screens() { return system_->screens(); }
  // The primary display; else the one at the desktop's origin; else the first.
  std::optional<uint32_t> mainDisplayID();
  // The connected display whose key is `key` exactly.
  std::optional<uint32_t> displayWithKey(const std::string& key);
  std::optional<SystemDisplayMode> currentMode(uint32_t display) { return system_->currentMode(display); }

  // --- modes
  // "virtual" for the virtual display, else the system's stable id of the display; nothing without one.
  std::optional<std::string> displayKey(uint32_t display);
  // The display's bounds are the mode's pixel size turned by a quarter (never for a square mode).
  bool isRotated(uint32_t display, const SystemDisplayMode& mode);
  // The current mode first, then every usable mode whose rate suits the current one; duplicates dropped.
  std::vector<SizeOption> sizeOptions(uint32_t display, const SystemDisplayMode& current);
  // The size options as the display document's "modes": [width, height, scale] each.
  nlohmann::json modes(uint32_t display, const SystemDisplayMode& current);
  std::optional<SystemDisplayMode> bestMode(uint32_t display, const SystemDisplayMode& current, int64_t width,
                                            int64_t height, bool hiDPI);
  std::vector<SystemDisplayMode> allModes(uint32_t display) { return system_->allModes(display); }
  // The mode of `modes` that matches `saved`: the one with its id, else the first; nothing when none does.
  static std::optional<SystemDisplayMode> matchingModes(const std::vector<SystemDisplayMode>& modes,
                                                        const PlatformDisplayMode& saved);
  // Applies `mode` in one configuration step; throws PlatformError 500 and leaves the display as it was.
  void apply(const SystemDisplayMode& mode, uint32_t display);

  // --- saved state
  // Reads the saved state; gives the virtual display to recreate. A missing file changes nothing; a file
  // that is not a JSON object throws PlatformError 400 "Invalid JSON object."; read errors are thrown.
  std::optional<VirtualDisplayConfig> loadSettings();
  // Writes the three keys by read-modify-write, keeping every other key; `settings` follows only on success.
  void saveSettings(const DisplaySettings& next);
  // `settings` with the key's original mode set unless one is saved and its applied mode set when given.
  DisplaySettings modesByDisplay(const SystemDisplayMode& original, const std::optional<SystemDisplayMode>& applied,
                                 const std::string& key) const;

  // --- operations of the display routes and the restore task
  // The display document, or nothing when the display has no key or no current mode.
  std::optional<nlohmann::json> displayJSON(uint32_t display, const std::optional<std::string>& name);
  asio::awaitable<void> setDisplayMode(uint32_t display, int64_t width, int64_t height, bool hiDPI);
  asio::awaitable<void> restoreDisplay(uint32_t display, bool onlyIfUnchanged);
  // Puts every real display back into its original mode unless its mode was changed by someone else since;
  // never fails.
  asio::awaitable<void> restoreSavedModes();
  asio::awaitable<void> createVirtualDisplay(int64_t width, int64_t height, bool hiDPI);
  // PlatformError 409 while a virtual display change runs.
  void removeVirtualDisplay();

  // --- the virtual display
  // Creates the virtual display, or resizes it in place, and waits until its mode is in force.
  asio::awaitable<void> setVirtualDisplay(int64_t width, int64_t height, bool hiDPI);
  // Ends the virtual display with the process; the saved state stays for the next start.
  void releaseVirtualDisplay() { monitor_.reset(); }
  // A virtual display an earlier process left on the system is removed.
  void removeLeftoverVirtualDisplay();

 private:
  struct Plan;
  PlatformDisplays(std::filesystem::path file, std::shared_ptr<DisplaySystem> system, Clock& clock);
  Plan prepareVirtualDisplay(int64_t width, int64_t height, bool hiDPI);
  void extendDesktop(SystemVirtualMonitor& monitor, int x, int y);
  // setVirtualDisplay, then saving `record()`. When the record cannot be saved the display is put back as it
  // was (one made for the change is removed), so that the screen and the record agree; the save error is
  // thrown.
  asio::awaitable<void> setVirtualDisplayAndSave(int64_t width, int64_t height, bool hiDPI,
                                                 std::function<DisplaySettings()> record);
  asio::awaitable<SystemDisplayMode> waitForMode(int64_t width, int64_t height, bool hiDPI, uint32_t display);
  std::optional<SystemDisplayMode> publishedMode(uint32_t display, int64_t width, int64_t height, int scale);
  void restoreModes(const std::map<uint32_t, SystemDisplayMode>& saved);
  // `settings` without any saved mode for `key`.
  DisplaySettings forgetting(const std::string& key) const;

  std::filesystem::path file_;
  std::shared_ptr<DisplaySystem> system_;
  Clock& clock_;
  std::unique_ptr<SystemVirtualMonitor> monitor_;
  bool configuringVirtual_ = false;
  DisplaySettings settings_;
};

}  // namespace mk

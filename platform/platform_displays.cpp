/*
 * Turns a requested display size into a system mode, applies it, and keeps enough on disk to undo
 * it. For a real display the path is displayKey, currentMode, bestMode, saveSettings, apply; a
 * request for the virtual display goes through setVirtualDisplayAndSave, which changes the monitor
 * first and records it afterwards. Both paths work out the next DisplaySettings on a copy, and
 * settings_ takes it over once the file is written. The flag configuringVirtual_ spans the
 * suspensions of a virtual display change, so that a second change or a removal is refused
 * meanwhile.
 */
#include "platform/platform_displays.h"

#include <cmath>
#include <exception>
#include <functional>
#include <limits>

#include "sys/errors.h"
#include "sys/json_readers.h"
#include "sys/platform_description.h"
#include "sys/settings_store.h"

namespace mk {

namespace {

using nlohmann::json;

constexpr double kMatchTolerance = 0.01;
constexpr double kSameRate = 0.1;
// With a look each 50 ms, a mode gets about 60 looks to appear before waitForMode gives up.
constexpr auto kPublishTimeout = std::chrono::seconds(3);
constexpr auto kPublishPoll = std::chrono::milliseconds(50);
constexpr auto kActivateRetry = std::chrono::milliseconds(100);
constexpr int kActivateAttempts = 5;

// 2 when each point has two pixels per side, 1 when pixels are points, 0 otherwise.
int scaleOf(const SystemDisplayMode& m) {
  // A mode of 1920 by 1080 points with 3840 by 2160 pixels gives 2. A mode with unequal or
  // fractional scaling gives 0, and sizeOptions then leaves it out.
  if (m.pixelWidth == 2 * m.width && m.pixelHeight == 2 * m.height) return 2;
  if (m.pixelWidth == m.width && m.pixelHeight == m.height) return 1;
  return 0;
}

// Whether a mode of rate t is offered beside a current rate u: the same rate, or at least 59.9 Hz when u is
// unknown or high, or not below u otherwise.
bool rateQualifies(double t, double u) {
  // Beside a current 144 Hz, a 60 Hz mode qualifies and a 50 Hz one does not. Beside 50 Hz, both
  // 49.95 and 60 Hz qualify, while 30 Hz does not.
  if (std::fabs(t - u) < kSameRate) return true;
  if (u <= 0 || u > 60) return t >= 59.9;
  return t >= u - kSameRate;
}

// The range is checked before the cast, since narrowing a number such as 4294967297 to an int
// would quietly give 1.
std::optional<int> intMember(const json& o, const char* key) {
  auto v = jsonInt(o, key);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

// A missing key or a value that is not an object gives nothing. One unreadable entry is skipped
// without losing the others, but it is then gone from the file at the next save, which writes the
// map anew.
std::optional<DisplayModeMap> modeMapFromJSON(const json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_object()) return std::nullopt;
  DisplayModeMap out;
  for (auto e = it->begin(); e != it->end(); ++e)
    if (auto mode = PlatformDisplayMode::fromJSON(e.value())) out[e.key()] = *mode;
  return out;
}

// All three members are needed, or there is no configuration. The size is not checked here;
// prepareVirtualDisplay does that when the display is made.
std::optional<VirtualDisplayConfig> virtualFromJSON(const json& settings) {
  auto it = settings.find("virtualDisplay");
  if (it == settings.end() || !it->is_object()) return std::nullopt;
  auto w = jsonInt(*it, "width");
  auto h = jsonInt(*it, "height");
  auto hi = jsonBool(*it, "hiDPI");
  if (!w || !h || !hi) return std::nullopt;
  return VirtualDisplayConfig{*w, *h, *hi};
}

json modeMapToJSON(const DisplayModeMap& map) {
  json out = json::object();
  for (const auto& [key, mode] : map) out[key] = mode.toJSON();
  return out;
}

// An empty map is saved as no map at all.
void putModes(json& settings, const char* key, const std::optional<DisplayModeMap>& map) {
  if (map && !map->empty())
    settings[key] = modeMapToJSON(*map);
  else
    settings.erase(key);
}

// The map may stay behind empty; putModes then removes its key from the file.
void eraseKey(std::optional<DisplayModeMap>& map, const std::string& key) {
  if (map) map->erase(key);
}

[[noreturn]] void unavailable() { throw PlatformError("This display is unavailable.", 404); }

// No X screen is wider or taller (RandR sizes are 16-bit); checked before any size is multiplied.
constexpr int64_t kLargestSide = 32767;

// The virtual display's size limits, checked before any arithmetic on the size.
void checkVirtualSize(int64_t width, int64_t height, bool hiDPI) {
  // Either way a side has at most 8192 pixels: 4096 points at two pixels each, or 8192 at one. The
  // bound also lets prepareVirtualDisplay cast the size to int without loss.
  const int64_t limit = hiDPI ? 4096 : 8192;
  if (width < 1 || height < 1 || width > limit || height > limit)
    throw PlatformError("Display dimensions must be between 1 and " + std::to_string(limit) + " pixels per side.",
                        500);
}

}  // namespace

// ---- PlatformDisplayMode

PlatformDisplayMode PlatformDisplayMode::from(const SystemDisplayMode& m) {
  // The id is narrowed to a signed 32-bit number, the range fromJSON accepts. matchingModes casts
  // a system id the same way before comparing, so both sides agree for large ids too.
  return {static_cast<int32_t>(m.id), m.width, m.height, m.pixelWidth, m.pixelHeight, m.refreshRate};
}

bool PlatformDisplayMode::matches(const SystemDisplayMode& m) const {
  return width == m.width && height == m.height && pixelWidth == m.pixelWidth && pixelHeight == m.pixelHeight &&
         std::fabs(refreshRate - m.refreshRate) < kMatchTolerance;
}

json PlatformDisplayMode::toJSON() const {
  return {{"id", id},
          {"width", width},
          {"height", height},
          {"pixelWidth", pixelWidth},
          {"pixelHeight", pixelHeight},
          {"refreshRate", refreshRate}};
}

std::optional<PlatformDisplayMode> PlatformDisplayMode::fromJSON(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto id = jsonInt(v, "id");
  auto w = intMember(v, "width"), h = intMember(v, "height");
  auto pw = intMember(v, "pixelWidth"), ph = intMember(v, "pixelHeight");
  auto rate = jsonDouble(v, "refreshRate");
  // An id out of range discards the whole mode, as a narrowed id could point at a different one.
  if (!id || *id < std::numeric_limits<int32_t>::min() || *id > std::numeric_limits<int32_t>::max()) return std::nullopt;
  if (!w || !h || !pw || !ph || !rate) return std::nullopt;
  return PlatformDisplayMode{static_cast<int32_t>(*id), *w, *h, *pw, *ph, *rate};
}

// ---- construction and screens

struct PlatformDisplays::Plan {
  // What one change of the virtual display works on. This pointer refers either to the monitor in
  // monitor_ or to the one in made, so monitor_ must not be reset while a plan is in use.
  SystemVirtualMonitor* monitor = nullptr;
  std::unique_ptr<SystemVirtualMonitor> made;  // a new monitor; dropped again (removing it) on failure
  // The modes of the other displays before the change, by display id, for restoreModes.
  std::map<uint32_t, SystemDisplayMode> savedModes;
  int x = 0, y = 0;
};

// The constructor is private, so make_shared cannot reach it. Shared ownership is required,
// because the coroutines call shared_from_this.
std::shared_ptr<PlatformDisplays> PlatformDisplays::create(std::filesystem::path file,
                                                           std::shared_ptr<DisplaySystem> system, Clock& clock) {
  return std::shared_ptr<PlatformDisplays>(new PlatformDisplays(std::move(file), std::move(system), clock));
}

PlatformDisplays::PlatformDisplays(std::filesystem::path file, std::shared_ptr<DisplaySystem> system, Clock& clock)
    : file_(std::move(file)), system_(std::move(system)), clock_(clock) {}

PlatformDisplays::~PlatformDisplays() = default;

std::optional<uint32_t> PlatformDisplays::virtualDisplayID() const {
  if (!monitor_) return std::nullopt;
  return monitor_->displayID();
}

std::optional<uint32_t> PlatformDisplays::mainDisplayID() {
  // One snapshot serves all three passes, so each fallback judges the same list of screens.
  const auto list = screens();
  for (const auto& s : list)
    if (s.primary) return s.id;
  for (const auto& s : list)
    if (s.x == 0 && s.y == 0) return s.id;
  if (!list.empty()) return list.front().id;
  return std::nullopt;
}

// The key "virtual" finds the own virtual display. A screen without a stable id has no key and so
// matches nothing, not even an empty string.
std::optional<uint32_t> PlatformDisplays::displayWithKey(const std::string& key) {
  for (const auto& s : screens())
    if (displayKey(s.id) == key) return s.id;
  return std::nullopt;
}

// ---- modes

std::optional<std::string> PlatformDisplays::displayKey(uint32_t display) {
  // The virtual display is tested first, so that its key is "virtual" whatever stable id the
  // system gives it.
  if (monitor_ && monitor_->displayID() == display) return "virtual";
  for (const auto& s : screens())
    if (s.id == display) return s.stableID.empty() ? std::nullopt : std::optional<std::string>(s.stableID);
  return std::nullopt;
}

bool PlatformDisplays::isRotated(uint32_t display, const SystemDisplayMode& mode) {
  // The bounds are in pixels on this system, so the pixel size is what turns with the display.
  if (mode.pixelWidth == mode.pixelHeight) return false;
  // A mode of 1920 by 1080 pixels on a screen with bounds of 1080 by 1920 counts as rotated. A
  // display that is not in the list counts as upright.
  for (const auto& s : screens())
    if (s.id == display) return s.width == mode.pixelHeight && s.height == mode.pixelWidth;
  return false;
}

std::vector<SizeOption> PlatformDisplays::sizeOptions(uint32_t display, const SystemDisplayMode& current) {
  const double u = current.refreshRate;
  const bool rotated = isRotated(display, current);
  std::vector<SizeOption> out;
  // Sizes are turned to the way the display is seen, so a 1920 by 1080 mode on a rotated display
  // is offered as 1080 by 1920.
  auto add = [&](const SystemDisplayMode& m) {
    const int scale = scaleOf(m);
    if (scale == 0) return;
    SizeOption o = rotated ? SizeOption{m.height, m.width, scale} : SizeOption{m.width, m.height, scale};
    // Modes that differ just in rate give the same option; the first one keeps its place in the
    // order.
    for (const auto& e : out)
      if (e == o) return;
    out.push_back(o);
  };
  // The current mode skips the usability and rate checks, so the size now shown is offered unless
  // its scale is 0.
  add(current);
  for (const auto& m : allModes(display))
    if (m.usableForDesktop && rateQualifies(m.refreshRate, u)) add(m);
  return out;
}

json PlatformDisplays::modes(uint32_t display, const SystemDisplayMode& current) {
  json out = json::array();
  for (const auto& o : sizeOptions(display, current)) out.push_back({o.width, o.height, o.scale});
  return out;
}

// Picks in this order: the current mode if it already has the size, the first usable mode of the
// same rate, then the qualifying mode with the nearest rate. Nothing is returned when no mode
// fits.
std::optional<SystemDisplayMode> PlatformDisplays::bestMode(uint32_t display, const SystemDisplayMode& current,
                                                            int64_t width, int64_t height, bool hiDPI) {
  if (width < 1 || height < 1 || width > kLargestSide || height > kLargestSide) return std::nullopt;
  const int64_t s = hiDPI ? 2 : 1;
  const bool rotated = isRotated(display, current);
  // The request is in the orientation the viewer sees, while modes are listed unrotated. A request
  // for 1080 by 1920 on a rotated display therefore looks for a mode of 1920 by 1080.
  const int64_t ww = rotated ? height : width, wh = rotated ? width : height;
  auto fits = [&](const SystemDisplayMode& m) {
    return m.width == ww && m.height == wh && m.pixelWidth == s * ww && m.pixelHeight == s * wh;
  };
  // Returning the current mode itself lets setDisplayMode see the equal id and stop without saving
  // or applying.
  if (fits(current)) return current;
  std::vector<SystemDisplayMode> candidates;
  for (const auto& m : allModes(display))
    if (m.usableForDesktop && fits(m)) candidates.push_back(m);
  const double u = current.refreshRate;
  for (const auto& m : candidates)
    if (std::fabs(m.refreshRate - u) < kSameRate) return m;
  // An unknown rate aims at 60 Hz. With a current 144 Hz and candidates at 60 and 120, both
  // qualify and 120 wins, being 24 away instead of 84. On a tie the earlier mode stays.
  const double target = u > 0 ? u : 60;
  std::optional<SystemDisplayMode> best;
  for (const auto& m : candidates) {
    if (!rateQualifies(m.refreshRate, u)) continue;
    if (!best || std::fabs(m.refreshRate - target) < std::fabs(best->refreshRate - target)) best = m;
  }
  return best;
}

std::optional<SystemDisplayMode> PlatformDisplays::matchingModes(const std::vector<SystemDisplayMode>& modes,
                                                                 const PlatformDisplayMode& saved) {
  std::optional<SystemDisplayMode> first;
  for (const auto& m : modes) {
    if (!saved.matches(m)) continue;
    // The id merely decides between modes alike in size and rate. An id that now belongs to a mode
    // of another size is not taken, because matches is tested first.
    if (static_cast<int32_t>(m.id) == saved.id) return m;
    if (!first) first = m;
  }
  return first;
}

void PlatformDisplays::apply(const SystemDisplayMode& mode, uint32_t display) {
  const DisplayConfigResult r = system_->apply(display, mode);
  switch (r.stage) {
    case DisplayConfigResult::Stage::done:
      return;
    case DisplayConfigResult::Stage::begin:
      throw PlatformError("Cannot configure displays.", 500);
    case DisplayConfigResult::Stage::configure:
      throw PlatformError(std::string(platform::kDisplayServer) + " could not set this display mode (" +
                              std::to_string(r.code) + ").",
                          500);
    case DisplayConfigResult::Stage::complete:
      throw PlatformError(std::string(platform::kDisplayServer) + " could not apply this display mode (" +
                              std::to_string(r.code) + ").",
                          500);
  }
}

// ---- saved state

std::optional<VirtualDisplayConfig> PlatformDisplays::loadSettings() {
  // No value leaves settings_ as it was, whereas a readable object replaces it as a whole, after
  // all three parts are parsed. The virtual display is returned for the caller to create; nothing
  // is applied here.
  auto value = readSettingsValue(file_);
  if (!value) return std::nullopt;
  if (!value->is_object()) throw PlatformError("Invalid JSON object.", 400);
  DisplaySettings s;
  s.virtualDisplay = virtualFromJSON(*value);
  s.originalModes = modeMapFromJSON(*value, "originalModes");
  s.appliedModes = modeMapFromJSON(*value, "appliedModes");
  settings_ = s;
  return s.virtualDisplay;
}

void PlatformDisplays::saveSettings(const DisplaySettings& next) {
  modifySettings(file_, [&](json& settings) {
    // An absent configuration erases the key, so that a removed virtual display does not come back
    // from the next load.
    if (next.virtualDisplay)
      settings["virtualDisplay"] = {{"width", next.virtualDisplay->width},
                                    {"height", next.virtualDisplay->height},
                                    {"hiDPI", next.virtualDisplay->hiDPI}};
    else
      settings.erase("virtualDisplay");
    putModes(settings, "originalModes", next.originalModes);
    putModes(settings, "appliedModes", next.appliedModes);
  });
  settings_ = next;
}

DisplaySettings PlatformDisplays::modesByDisplay(const SystemDisplayMode& original,
                                                 const std::optional<SystemDisplayMode>& applied,
                                                 const std::string& key) const {
  // Works on a copy; settings_ changes when the caller hands the result to saveSettings.
  DisplaySettings next = settings_;
  if (!next.originalModes) next.originalModes.emplace();
  if (!next.appliedModes) next.appliedModes.emplace();
  // An original already saved is kept. After changes from mode A to B and then to C, the original
  // is still A and the applied mode is C, so a restore goes back to A.
  next.originalModes->try_emplace(key, PlatformDisplayMode::from(original));
  if (applied) (*next.appliedModes)[key] = PlatformDisplayMode::from(*applied);
  return next;
}

DisplaySettings PlatformDisplays::forgetting(const std::string& key) const {
  // The virtualDisplay part is carried over unchanged; callers that replace or remove it do so on
  // the result.
  DisplaySettings next = settings_;
  eraseKey(next.originalModes, key);
  eraseKey(next.appliedModes, key);
  return next;
}

// ---- the display document and the operations

std::optional<json> PlatformDisplays::displayJSON(uint32_t display, const std::optional<std::string>& name) {
  // The id in the document is the stable key, not the system's number for the display.
  auto key = displayKey(display);
  if (!key) return std::nullopt;
  auto mode = currentMode(display);
  if (!mode) return std::nullopt;
  const bool isVirtual = monitor_ && monitor_->displayID() == display;
  std::string shown;
  if (name) {
    shown = *name;
  } else {
    for (const auto& s : screens())
      if (s.id == display) shown = s.name;
    if (shown.empty()) shown = isVirtual ? kVirtualName : "Display";
  }
  // Sizes are swapped for a rotated display, so they agree with the options listed under "modes".
  const bool rotated = isRotated(display, *mode);
  bool canRestore = false;
  // A restore is offered when an original mode is saved and the display is not already in it.
  if (settings_.originalModes)
    if (auto it = settings_.originalModes->find(*key); it != settings_.originalModes->end())
      canRestore = !it->second.matches(*mode);
  json doc{{"id", *key},
           {"name", shown},
           {"width", rotated ? mode->height : mode->width},
           {"height", rotated ? mode->width : mode->height},
           {"pixelWidth", rotated ? mode->pixelHeight : mode->pixelWidth},
           {"pixelHeight", rotated ? mode->pixelWidth : mode->pixelHeight},
           {"refreshRate", mode->refreshRate},
           {"primary", mainDisplayID() == display},
           {"isVirtual", isVirtual},
           {"canRestore", canRestore}};
  // The virtual display has no list to choose from: setDisplayMode accepts any size for it within
  // the limits of checkVirtualSize.
  if (!isVirtual) doc["modes"] = modes(display, *mode);
  return doc;
}

asio::awaitable<void> PlatformDisplays::setDisplayMode(uint32_t display, int64_t width, int64_t height, bool hiDPI) {
  // Holds the object until the coroutine ends; the record callback below captures a bare this and
  // runs after a suspension.
  auto self = shared_from_this();
  // A size that can never be shown is refused before the display is asked anything.
  if (width <= 0 || height <= 0) throw PlatformError("The display size must be positive.", 400);
  auto key = displayKey(display);
  auto current = currentMode(display);
  if (!key || !current) unavailable();

  if (monitor_ && monitor_->displayID() == display) {
    checkVirtualSize(width, height, hiDPI);
    const int64_t s = hiDPI ? 2 : 1;
    if (current->width == width && current->height == height && current->pixelWidth == width * s &&
        current->pixelHeight == height * s)
      co_return;
    // Copied now, because the callback runs after the display has changed and could no longer ask
    // for the earlier mode.
    const SystemDisplayMode original = *current;
    const std::string k = *key;
    // No applied mode is recorded for the virtual display. restoreSavedModes, which compares
    // against it, skips that display.
    std::function<DisplaySettings()> record = [this, original, k, width, height, hiDPI] {
      DisplaySettings next = modesByDisplay(original, std::nullopt, k);
      next.virtualDisplay = VirtualDisplayConfig{width, height, hiDPI};
      return next;
    };
    auto change = setVirtualDisplayAndSave(width, height, hiDPI, std::move(record));
    co_await std::move(change);
    co_return;
  }

  auto target = bestMode(display, *current, width, height, hiDPI);
  if (!target) throw PlatformError("Unsupported display mode", 422);
  if (target->id == current->id) co_return;
  // Saved before applying: if the file cannot be written the display is not touched, and a process
  // that ends between the two steps still leaves the original mode on record.
  saveSettings(modesByDisplay(*current, *target, *key));
  apply(*target, display);
}

asio::awaitable<void> PlatformDisplays::restoreDisplay(uint32_t display, bool onlyIfUnchanged) {
  auto self = shared_from_this();
  auto key = displayKey(display);
  auto current = currentMode(display);
  if (!key || !current) unavailable();
  if (!settings_.originalModes) co_return;
  auto it = settings_.originalModes->find(*key);
  if (it == settings_.originalModes->end()) co_return;
  // Copied, since the iterator points into settings_, which a save replaces.
  const PlatformDisplayMode original = it->second;

  // If the host applied 1280 by 720 and the display now runs 1024 by 768, someone else chose that
  // mode. It is then left alone and the record dropped. Without a recorded applied mode, no such
  // change is assumed.
  bool changedElsewhere = false;
  if (onlyIfUnchanged && settings_.appliedModes)
    if (auto a = settings_.appliedModes->find(*key); a != settings_.appliedModes->end())
      changedElsewhere = !a->second.matches(*current);
  if (changedElsewhere || original.matches(*current)) {
    saveSettings(forgetting(*key));
    co_return;
  }

  if (monitor_ && monitor_->displayID() == display) {
    // The scale is not saved as such but derived: 1280 points over 2560 pixels means hiDPI.
    const bool hiDPI = original.width < original.pixelWidth;
    const std::string k = *key;
    std::function<DisplaySettings()> record = [this, original, k, hiDPI] {
      DisplaySettings next = forgetting(k);
      next.virtualDisplay = VirtualDisplayConfig{original.width, original.height, hiDPI};
      return next;
    };
    auto change = setVirtualDisplayAndSave(original.width, original.height, hiDPI, std::move(record));
    co_await std::move(change);
    co_return;
  }

  auto mode = matchingModes(allModes(display), original);
  if (!mode) {
    // Nothing can bring that mode back: it is forgotten first, so that "canRestore" goes and no later
    // restore tries again. A record that cannot be written is forgotten here all the same.
    const DisplaySettings next = forgetting(*key);
    try {
      saveSettings(next);
    } catch (const std::exception&) {
      settings_ = next;
    }
    throw PlatformError("This display no longer offers its original mode.", 422);
  }
  // Here the order is the reverse of setDisplayMode: the original is forgotten after it is back in
  // force, so a failed apply leaves it saved for another try.
  apply(*mode, display);
  saveSettings(forgetting(*key));
}

asio::awaitable<void> PlatformDisplays::restoreSavedModes() {
  auto self = shared_from_this();
  if (!settings_.originalModes) co_return;
  // The keys are copied first, because restoreDisplay changes the map during the loop.
  std::vector<std::string> keys;
  for (const auto& [key, mode] : *settings_.originalModes) keys.push_back(key);
  for (const auto& key : keys) {
    if (key == "virtual") continue;
    auto display = displayWithKey(key);
    // A display that is not connected keeps its record, so it can be restored at a later run.
    if (!display || display == virtualDisplayID()) continue;
    try {
      co_await restoreDisplay(*display, true);
    } catch (const std::exception&) {
      // One display's failure does not keep the others in their changed modes.
    }
  }
}

asio::awaitable<void> PlatformDisplays::createVirtualDisplay(int64_t width, int64_t height, bool hiDPI) {
  auto self = shared_from_this();
  // The new size becomes the baseline: an original mode saved for an earlier virtual display is
  // dropped, and a restore will not go back to it.
  std::function<DisplaySettings()> record = [this, width, height, hiDPI] {
    DisplaySettings next = forgetting("virtual");
    next.virtualDisplay = VirtualDisplayConfig{width, height, hiDPI};
    return next;
  };
  auto change = setVirtualDisplayAndSave(width, height, hiDPI, std::move(record));
  co_await std::move(change);
}

asio::awaitable<void> PlatformDisplays::setVirtualDisplayAndSave(int64_t width, int64_t height, bool hiDPI,
                                                                 std::function<DisplaySettings()> record) {
  auto self = shared_from_this();
  // Both are read before the change, which sets monitor_ and replaces the mode. If the change
  // itself throws, nothing is saved.
  const bool existed = monitor_ != nullptr;
  const std::optional<SystemDisplayMode> before = existed ? currentMode(monitor_->displayID()) : std::nullopt;
  auto change = setVirtualDisplay(width, height, hiDPI);
  co_await std::move(change);
  // The error is carried out of the handler, because co_await is not allowed inside a catch block
  // and undoing a resize needs one.
  std::exception_ptr unsaved;
  try {
    saveSettings(record());
  } catch (...) {
    unsaved = std::current_exception();
  }
  if (!unsaved) co_return;
  // The record could not follow: the screen goes back to what the record says.
  if (!existed) {
    monitor_.reset();
  } else if (before) {
    try {
      // The scale is taken from the earlier mode: more pixels than points per side means hiDPI.
      auto back = setVirtualDisplay(before->width, before->height, before->pixelWidth > before->width);
      co_await std::move(back);
    } catch (const std::exception&) {
      // The save error is what the caller needs to hear.
    }
  }
  std::rethrow_exception(unsaved);
}

void PlatformDisplays::removeVirtualDisplay() {
  // A running change holds a plain pointer to the monitor across its suspensions, so removing the
  // monitor now would leave that pointer dangling.
  if (configuringVirtual_) throw PlatformError("A virtual display change is in progress.", 409);
  DisplaySettings next = forgetting("virtual");
  next.virtualDisplay.reset();
  // Saved before the monitor goes: if the save throws, the display stays and still matches its
  // record.
  saveSettings(next);
  monitor_.reset();
}

// ---- the virtual display

void PlatformDisplays::removeLeftoverVirtualDisplay() {
  // The own monitor bears the same name, so the search by name must not run while it exists.
  if (!monitor_) system_->removeLeftoverMonitors(kVirtualName);
}

PlatformDisplays::Plan PlatformDisplays::prepareVirtualDisplay(int64_t width, int64_t height, bool hiDPI) {
  // The refusals come first, so a bad size or a change already running leaves the system
  // untouched.
  checkVirtualSize(width, height, hiDPI);
  if (configuringVirtual_) throw PlatformError("A virtual display change is in progress.", 409);
  // A virtual display that an earlier process left behind would be taken for a display of the user's own.
  removeLeftoverVirtualDisplay();

  Plan plan;
  const auto own = virtualDisplayID();
  const auto list = screens();
  // A new display goes to the right of the others: screens at 0 and 1920 with widths 1920 and 1280
  // give x = 3200. The own display is left out of this, and with no other screen x is 0.
  int right = 0;
  for (const auto& s : list) {
    if (own && s.id == *own) continue;
    if (auto m = system_->currentMode(s.id)) plan.savedModes[s.id] = *m;
    right = std::max(right, s.x + s.width);
  }
  plan.x = right, plan.y = 0;
  if (monitor_) {
    // An existing virtual display stays where it is.
    for (const auto& s : list)
      if (s.id == *own) plan.x = s.x, plan.y = s.y;
    plan.monitor = monitor_.get();
  } else {
    plan.made = system_->makeMonitor(kVirtualName);
    plan.monitor = plan.made.get();
  }
  if (!plan.monitor || !plan.monitor->setSize(static_cast<int>(width), static_cast<int>(height), hiDPI))
    throw PlatformError(std::string(platform::kDisplayServer) + " could not activate the requested virtual display mode.",
                        500);
  return plan;
}

void PlatformDisplays::extendDesktop(SystemVirtualMonitor& monitor, int x, int y) {
  const DisplayConfigResult r = system_->extendDesktop(monitor, x, y);
  if (r.stage == DisplayConfigResult::Stage::begin) throw PlatformError("Cannot configure displays.", 500);
  if (!r.ok()) throw PlatformError("Could not extend the desktop onto the virtual display.", 500);
}

// Usability and rate are ignored here, unlike in bestMode; the size in points and pixels is
// enough.
std::optional<SystemDisplayMode> PlatformDisplays::publishedMode(uint32_t display, int64_t width, int64_t height,
                                                                 int scale) {
  for (const auto& m : allModes(display))
    if (m.width == width && m.height == height && m.pixelWidth == width * scale && m.pixelHeight == height * scale)
      return m;
  return std::nullopt;
}

asio::awaitable<SystemDisplayMode> PlatformDisplays::waitForMode(int64_t width, int64_t height, bool hiDPI,
                                                                 uint32_t display) {
  const int scale = hiDPI ? 2 : 1;
  const uint64_t deadline = clock_.nowNs() + static_cast<uint64_t>(Nanos(kPublishTimeout).count());
  for (;;) {
    // The look comes before the deadline test, so there is at least one look and another after the
    // last sleep.
    if (auto m = publishedMode(display, width, height, scale)) co_return *m;
    if (clock_.nowNs() >= deadline) break;
    // The system announces nothing this service can wait on, so it looks again in short steps.
    co_await clock_.sleep(kPublishPoll);
  }
  std::string list;
  for (const auto& m : allModes(display)) {
    if (!list.empty()) list += ", ";
    // The number after "@" is the width in pixels, not a rate: 1920 by 1080 points at double scale
    // ends in "@3840".
    list += std::to_string(m.width) + "\u00d7" + std::to_string(m.height) + "@" + std::to_string(m.pixelWidth);
  }
  throw PlatformError(std::string(platform::kDisplayServer) + " did not publish " + std::to_string(width) + " \u00d7 " + std::to_string(height) +
                          " at " + std::to_string(scale) + "\u00d7. Available modes: " + list,
                      500);
}

void PlatformDisplays::restoreModes(const std::map<uint32_t, SystemDisplayMode>& saved) {
  for (const auto& [display, mode] : saved) {
    // Displays still in their saved mode are left alone, and so are those without a current mode,
    // such as one unplugged meanwhile.
    auto now = system_->currentMode(display);
    if (now && now->id != mode.id) system_->apply(display, mode);  // errors are ignored
  }
}

asio::awaitable<void> PlatformDisplays::setVirtualDisplay(int64_t width, int64_t height, bool hiDPI) {
  auto self = shared_from_this();
  // Runs before the flag is set and outside the try block. When it refuses because another change
  // is running, the flag of that change must stay set.
  Plan plan = prepareVirtualDisplay(width, height, hiDPI);
  configuringVirtual_ = true;
  try {
    extendDesktop(*plan.monitor, plan.x, plan.y);
    const uint32_t id = plan.monitor->displayID();
    SystemDisplayMode mode = co_await waitForMode(width, height, hiDPI, id);
    // Ends when the mode is in force or an apply succeeds. The fifth failed apply throws, so there
    // are at most four pauses of 100 ms, apart from the waits for the mode.
    for (int failures = 0;;) {
      auto now = system_->currentMode(id);
      if (now && now->id == mode.id) break;
      const DisplayConfigResult r = system_->apply(id, mode);
      if (r.ok()) break;
      if (++failures >= kActivateAttempts)
        throw PlatformError(std::string(platform::kDisplayServer) + " could not activate virtual display mode " +
                                std::to_string(mode.id) + " (" +
                                std::to_string(r.code) + ").",
                            500);
      co_await clock_.sleep(kActivateRetry);
      // The mode is looked up again after a failure, so the next try uses what the system lists
      // now.
      mode = co_await waitForMode(width, height, hiDPI, id);
    }
    restoreModes(plan.savedModes);
    // A new monitor is taken over at the very end. Until then virtualDisplayID does not report it
    // and displayKey does not call it "virtual".
    if (plan.made) monitor_ = std::move(plan.made);
  } catch (...) {
    configuringVirtual_ = false;
    throw;  // a monitor made for this change goes with the plan, which removes it
  }
  configuringVirtual_ = false;
}

}  // namespace mk

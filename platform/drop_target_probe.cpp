/*
 * Works out what lies under a point of the remote screen and can click and paste there. targetAt
 * turns a normalised point into global coordinates and takes the first window that passes
 * eligibleAt; a "Finder" window goes on through finderFolder and its cache to the folder script,
 * and the printed path must pass validatedFolderURL. clickAndPaste uses the same mapping and
 * window test to find a process, then leaves the order of click, activation, wait and paste to
 * activateAppAndWait. Window lookup for a paste and the script run through runBlocking, while the
 * folder cache and the input sink are touched only by the coroutines themselves.
 */
#include "platform/drop_target_probe.h"

#include <asio/this_coro.hpp>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include "platform/platform_transfer.h"
#include "platform/x11_display_bounds.h"
#include "sys/process.h"
#include "sys/text.h"
#include "sys/text_checks.h"
#include "sys/utf8.h"
#include "sys/x11/x11_input_sink.h"

namespace mk {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 6> kExcludedOwnerNames = {"Window Server", "Dock", "Control Center",
                                                            "Notification Center", "SystemUIServer", "Spotlight"};
constexpr std::array<const char*, 5> kExcludedBundleIdentifiers = {
    "com.apple.dock", "com.apple.controlcenter", "com.apple.notificationcenterui", "com.apple.systemuiserver",
    "com.apple.Spotlight"};

// Host key codes of the paste keystroke: Control and V.
constexpr uint16_t kControlKey = 59;
constexpr uint16_t kVKey = 9;

std::string trimmedName(const std::string& s) { return std::string(trim(s, kWhitespace)); }

// The right and bottom edges are outside, so two windows side by side do not both hold a point on
// their border: with one from 0 to 100 and the next from 100, x = 100 belongs to the second.
bool contains(const InputRect& r, InputPoint p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

// An ordinary application window of another process, visible and at least 2 by 2, holding the point.
bool eligibleAt(const WindowDescription& w, InputPoint p, int64_t ownPID) {
  // A window whose owner process is unknown is not ruled out here; appPIDAtPoint asks for one
  // separately.
  if (w.desktopElement || (w.ownerPID && *w.ownerPID == ownPID)) return false;
  if (!w.layer || *w.layer != 0) return false;
  // An unknown alpha counts as visible, whereas an unknown layer or unknown bounds disqualify. The
  // negated comparisons also turn away NaN.
  if (w.alpha && !(*w.alpha > 0.01)) return false;
  // windowListTarget dereferences the bounds of a window that passed, relying on this check.
  if (!w.bounds || !(w.bounds->width >= 2) || !(w.bounds->height >= 2) || !contains(*w.bounds, p)) return false;
  const std::string name = trimmedName(w.ownerName);
  return !name.empty() && !isExcludedOwnerName(name);
}

asio::awaitable<void> sleepMs(Clock& clock, int64_t ms) {
  try {
    co_await clock.sleep(std::chrono::milliseconds(ms));
  } catch (const std::system_error&) {
    // A cancelled sleep ends early; the caller goes on.
  }
}

}  // namespace

bool isExcludedOwnerName(const std::string& name) {
  // The comparison is exact and case-sensitive, so eligibleAt trims the name first.
  return std::find(kExcludedOwnerNames.begin(), kExcludedOwnerNames.end(), name) != kExcludedOwnerNames.end();
}

bool isExcludedBundleIdentifier(const std::string& identifier) {
  return std::find(kExcludedBundleIdentifiers.begin(), kExcludedBundleIdentifiers.end(), identifier) !=
         kExcludedBundleIdentifiers.end();
}

DropTargetResult DropTargetResult::folder(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty()) name = path.string();
  return {"folder", name, path.string()};
}

// The constructor is private, which std::make_shared could not reach. The coroutines call
// shared_from_this, so a probe has to be owned by a shared_ptr.
std::shared_ptr<DropTargetProbe> DropTargetProbe::create(Options options) {
  return std::shared_ptr<DropTargetProbe>(new DropTargetProbe(std::move(options)));
}

// An X11 default is built only where the option was left empty. The clock is kept as a plain
// pointer and must outlive the probe.
DropTargetProbe::DropTargetProbe(Options o)
    : windows_(o.windows ? std::move(o.windows) : makeX11WindowList()),
      displayBounds_(o.displayBounds ? std::move(o.displayBounds) : std::make_shared<X11DisplayBounds>()),
      makeSink_(o.inputSink ? std::move(o.inputSink)
                            : std::function<std::shared_ptr<InputEventSink>()>(
                                  [] { return std::make_shared<X11InputSink>(); })),
      hasPostEventAccess_(o.hasPostEventAccess ? std::move(o.hasPostEventAccess) : [] { return true; }),
      folderScript_(std::move(o.folderScript)),
      clock_(o.clock ? o.clock : &Clock::steady()),
      ownPID_(o.ownPID.value_or(static_cast<int64_t>(getpid()))) {}

InputPoint DropTargetProbe::point(uint32_t display, double x, double y) {
  auto bounds = displayBounds_->displayBounds(display);
  if (!bounds || bounds->empty()) return {0, 0};
  // NaN clamps to 0 rather than running through.
  const double cx = x >= 0 ? std::min(x, 1.0) : 0.0;
  const double cy = y >= 0 ? std::min(y, 1.0) : 0.0;
  // On a display at x = 1920 with a width of 1280, 0.25 gives 1920 + 320 = 2240.
  return {bounds->x + cx * bounds->width, bounds->y + cy * bounds->height};
}

asio::awaitable<std::optional<DropTargetResult>> DropTargetProbe::probe(InputPoint) {
  co_return std::nullopt;
}

// The outer optional tells whether the list could be read, the inner one whether a window was
// found. windowListTarget answers Downloads for the first kind of nothing and Desktop for the
// second.
std::optional<std::optional<WindowDescription>> DropTargetProbe::firstEligibleWindow(InputPoint p) {
  auto list = windows_->onScreenWindows();
  if (!list) return std::nullopt;
  for (const auto& w : *list)
    if (eligibleAt(w, p, ownPID_)) return std::optional<WindowDescription>(w);
  // The type is spelled out because a bare std::nullopt would empty the outer optional and report
  // an unreadable list.
  return std::optional<WindowDescription>();
}

asio::awaitable<DropTargetResult> DropTargetProbe::windowListTarget(InputPoint p) {
  // Holds the probe alive while the coroutine is suspended, even if the caller lets go of it.
  auto self = shared_from_this();
  auto found = firstEligibleWindow(p);
  if (!found) co_return DropTargetResult::downloads();
  if (!*found) co_return DropTargetResult::desktop();
  // The reference points into `found`, which lives in the coroutine frame and so survives the wait
  // for the folder.
  const WindowDescription& w = **found;
  const std::string name = trimmedName(w.ownerName);
  if (name != "Finder") co_return DropTargetResult::app(name);
  // Without a window number the script cannot be asked about this window.
  if (w.number == 0) co_return DropTargetResult::downloads();
  auto path = co_await finderFolder(w.number, *w.bounds);
  if (!path) co_return DropTargetResult::downloads();
  // The result carries the resolved path, which can differ from the one the script printed, for
  // example behind a symbolic link.
  if (auto folder = validatedFolderURL(fileURLOf(*path), false)) co_return DropTargetResult::folder(*folder);
  co_return DropTargetResult::downloads();
}

asio::awaitable<std::optional<DropTargetResult>> DropTargetProbe::targetAt(uint32_t display, double x, double y) {
  auto self = shared_from_this();
  const InputPoint p = point(display, x, y);
  if (auto r = co_await probe(p)) co_return r;
  co_return co_await windowListTarget(p);
}

asio::awaitable<std::optional<std::string>> DropTargetProbe::finderFolder(uint64_t number, InputRect bounds) {
  auto self = shared_from_this();
  const uint64_t now = clock_->nowNs();
  // The bounds are not compared, so a window that was moved keeps its cached answer until it
  // expires. A cached failure is returned in the same way.
  for (const auto& e : finderCache_)
    if (e.windowNumber == number && e.expiryNs > now) co_return e.path;

  // The worker owns a reference to the probe and copies of the arguments. It reads only
  // folderScript_ and leaves the cache alone.
  std::function<std::optional<std::string>(const ProcessCanceller&)> work =
      [self, number, bounds](const ProcessCanceller&) { return self->runFolderScript(number, bounds); };
  std::optional<std::string> answer = co_await runBlocking<std::optional<std::string>>(std::move(work));

  // Another call may have stored an answer for this window during the wait. Removing it first
  // keeps one entry per window, and expired entries go along with it.
  std::erase_if(finderCache_,
                [&](const FinderCacheEntry& e) { return e.windowNumber == number || e.expiryNs <= now; });
  // Dropping the oldest entry before adding one keeps the size at or below the limit.
  if (finderCache_.size() >= kFinderCacheLimit) finderCache_.pop_front();
  // The clock is read again so that the script's run time does not shorten the entry's life: asked
  // at 10.0 s and answered at 10.5 s, it holds until 13.0 s.
  finderCache_.push_back(
      {number, answer, clock_->nowNs() + static_cast<uint64_t>(kFinderCacheSeconds * 1e9)});
  co_return answer;
}

std::optional<std::string> DropTargetProbe::runFolderScript(uint64_t number, InputRect b) const {
  if (!folderScript_) return std::nullopt;
  // Edges are added up first and rounded afterwards: x = 10.4 with a width of 20.4 gives a right
  // edge of 30.8 and so 31, where rounding each part would give 30.
  auto edge = [](double v) { return std::to_string(std::llround(v)); };
  ProcessOptions o;
  // By the usual convention "--" ends the options, so a negative edge, as on a monitor left of the
  // origin, is read as an argument.
  o.argv = {folderScript_->string(), "--", std::to_string(number), edge(b.x), edge(b.y), edge(b.x + b.width),
            edge(b.y + b.height)};
  o.timeout = kFolderScriptTimeout;
  ProcessResult r;
  try {
    r = runProcess(o);
  } catch (const std::exception&) {
    return std::nullopt;  // it could not be started
  }
  // Output of a run that timed out or failed is discarded, since it may be incomplete.
  if (r.timedOut || !r.succeeded() || !isValidUTF8(r.out)) return std::nullopt;
  std::string out(trim(r.out, kWhitespace));
  if (out.empty()) return std::nullopt;
  // One trailing slash is dropped, but the size check keeps the root folder "/" whole.
  if (out.size() >= 2 && out.back() == '/') out.pop_back();
  return out;
}

std::optional<fs::path> DropTargetProbe::validatedFolderURL(const std::string& url, bool) {
  auto path = pathOfFileURL(url);
  if (!path) return std::nullopt;
  std::error_code ec;
  // canonical follows symbolic links and fails for a path that does not exist, so the checks below
  // apply to the real folder.
  const fs::path resolved = fs::canonical(*path, ec);
  if (ec || !fs::is_directory(resolved, ec) || ec) return std::nullopt;
  // This tells only the state at this moment; a later write can still fail and needs its own error
  // handling.
  if (::access(resolved.c_str(), W_OK) != 0) return std::nullopt;
  return resolved;
}

std::optional<int64_t> DropTargetProbe::appPIDAtPoint(InputPoint p) {
  auto list = windows_->onScreenWindows();
  if (!list) return std::nullopt;
  // A positive process id is required because the activation and the check for the front window
  // both work with it.
  for (const auto& w : *list)
    if (w.ownerPID && *w.ownerPID > 0 && eligibleAt(w, p, ownPID_)) return w.ownerPID;
  return std::nullopt;
}

asio::awaitable<bool> DropTargetProbe::clickAndPaste(uint32_t display, double x, double y) {
  auto self = shared_from_this();
  if (!hasPostEventAccess_()) co_return false;
  const InputPoint p = point(display, x, y);
  std::function<std::optional<int64_t>(const ProcessCanceller&)> work = [self, p](const ProcessCanceller&) {
    return self->appPIDAtPoint(p);
  };
  // The process is looked up before the click, which may itself change the order of the windows.
  // The lookup blocks, hence the worker.
  const std::optional<int64_t> pid = co_await runBlocking<std::optional<int64_t>>(std::move(work));
  // The sink is made once and reused. A failed attempt leaves sink_ empty, so the next paste tries
  // again.
  if (!sink_) {
    try {
      sink_ = makeSink_();
    } catch (const std::exception&) {
      co_return false;  // no display to post to
    }
    if (!sink_) co_return false;
  }
  std::shared_ptr<InputEventSink> sink = sink_;
  std::shared_ptr<WindowList> windows = windows_;
  Clock* clock = clock_;
  // Named, not temporaries: they must outlive every suspension of the wait.
  const std::function<void(int64_t)> activate = [windows](int64_t target) { windows->activate(target); };
  const std::function<bool()> click = [sink, p] { return postClick(*sink, p); };
  const std::function<std::optional<int64_t>()> frontmost = [windows] { return windows->frontmostPID(); };
  const std::function<asio::awaitable<bool>()> paste = [sink, clock] { return pasteWithCommandV(*clock, *sink); };
  const bool pasted = co_await activateAppAndWait(*clock, pid, activate, click, frontmost, paste, 0.2, 50, 15);
  co_return pasted;
}

asio::awaitable<bool> activateAppAndWait(Clock& clock, std::optional<int64_t> pid,
                                         const std::function<void(int64_t)>& activate,
                                         const std::function<bool()>& click,
                                         const std::function<std::optional<int64_t>()>& frontmost,
                                         const std::function<asio::awaitable<bool>()>& paste,
                                         double timeoutSeconds, int initialDelayMs, int pollIntervalMs) {
  // Comes before the click, so nothing is pressed where no application was found.
  if (!pid) co_return false;
  if (!click()) co_return false;
  // Asked after the click, which may already have brought the target forward. An unknown front
  // process counts as a different one.
  if (frontmost() != pid) activate(*pid);
  // The deadline is set before the first wait, which therefore counts against it: with 0.2 s, 50
  // ms and 15 ms, 150 ms remain, about ten polls. A negative timeout becomes 0, as converting a
  // negative value to unsigned would be undefined.
  const uint64_t deadline = clock.nowNs() + static_cast<uint64_t>(std::max(0.0, timeoutSeconds) * 1e9);
  if (initialDelayMs > 0) co_await sleepMs(clock, initialDelayMs);
  while (frontmost() != pid && clock.nowNs() < deadline) co_await sleepMs(clock, std::max(1, pollIntervalMs));
  // The loop also ends at the deadline, so the front process is checked once more; otherwise the
  // keystroke could go to another application.
  if (frontmost() != pid) co_return false;
  co_return co_await paste();
}

bool postClick(InputEventSink& sink, InputPoint p) {
  InputEvent move = inputEvent(InputEventType::MouseMoved, p);
  InputEvent down = inputEvent(InputEventType::LeftMouseDown, p);
  down.clickState = 1;
  InputEvent up = inputEvent(InputEventType::LeftMouseUp, p);
  up.clickState = 1;
  // All three or none: a press without its move would land wherever the pointer happens to be.
  if (!sink.canPost(move) || !sink.canPost(down) || !sink.canPost(up)) return false;
  bool ok = sink.post(move);
  // Calling post before testing `ok` sends each event even after a failure. The other way round, a
  // failed press would skip the release and could leave the button held.
  ok = sink.post(down) && ok;
  return sink.post(up) && ok;
}

asio::awaitable<bool> postCommandV(Clock& clock, InputEventSink& sink, int pauseMs) {
  InputEvent modifierDown = inputEvent(InputEventType::FlagsChanged);
  modifierDown.keyCode = kControlKey;
  modifierDown.keyDown = true;
  modifierDown.flags = input_flags::kControl;
  InputEvent vDown = inputEvent(InputEventType::KeyDown);
  vDown.keyCode = kVKey;
  vDown.keyDown = true;
  vDown.flags = input_flags::kControl;
  // Copied from the press because Control is still down when V is released; only the Control
  // release clears the flags.
  InputEvent vUp = vDown;
  vUp.type = InputEventType::KeyUp;
  vUp.keyDown = false;
  InputEvent modifierUp = modifierDown;
  modifierUp.keyDown = false;
  modifierUp.flags = 0;

  // All four events are checked before the first is posted, so a refusal does not leave half a
  // keystroke behind.
  for (const InputEvent* e : {&modifierDown, &vDown, &vUp, &modifierUp})
    if (!sink.canPost(*e)) co_return false;
  bool ok = sink.post(modifierDown);
  ok = sink.post(vDown) && ok;
  // sleepMs swallows a cancellation, so the releases below are still posted when the pause is cut
  // short.
  if (pauseMs > 0) co_await sleepMs(clock, pauseMs);
  ok = sink.post(vUp) && ok;
  // Control is let go even when V failed, so no key stays held.
  ok = sink.post(modifierUp) && ok;
  co_return ok;
}

asio::awaitable<bool> pasteWithCommandV(Clock& clock, InputEventSink& sink) {
  co_return co_await postCommandV(clock, sink, 8);
}

}  // namespace mk

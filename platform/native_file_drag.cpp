/*
 * Drops files at a point of a display by acting out a real mouse drag, and turns to the caller's
 * fallback when the drag fails or cannot be tried. A drop first takes a single slot, so drags
 * queue up rather than fight over one pointer. It then works out the path, puts a small drag
 * source near the target and posts press, moves and release while the source's callbacks report
 * start and end. If the session outlives the call, the slot stays taken until the session ends or
 * a guard calls it off. The slot, its queue and the drag state have no lock, which is why source
 * callbacks are posted to the coroutine's executor instead of touching them directly.
 */
#include "platform/native_file_drag.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "platform/platform_transfer.h"
#include "sys/log.h"
#include "sys/runtime.h"
#include "sys/x11/x11_input_sink.h"

namespace mk {

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kEscapeKey = 53;

asio::awaitable<bool> isCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> sleepMs(Clock& clock, int ms) {
  try {
    co_await clock.sleep(std::chrono::milliseconds(ms));
  } catch (const std::system_error&) {
    // Cut short by cancellation; the check that follows handles it.
  }
}

// Negative times become zero and fractions of a nanosecond are cut off: 0.35 gives 350000000.
Nanos seconds(double s) { return Nanos(static_cast<int64_t>(std::max(s, 0.0) * 1e9)); }

// One drag session as the main actor sees it: whether it began, how it ended, and who waits for either.
struct DragSessionState {
  explicit DragSessionState(Clock& clock) : clock(clock) {}

  // There is room for one waiter; a second call during the wait would replace the first one's
  // slot. On a timeout the flag is read again, so a start that arrives just as time runs out still
  // counts.
  asio::awaitable<bool> waitForStart(double timeoutSeconds) {
    if (started) co_return true;
    auto slot = OnceSlot<bool>::make();
    startWaiter = slot;
    auto startWait = slot->wait();
    auto r = co_await withTimeout<bool>(clock, seconds(std::max(timeoutSeconds, 0.01)), std::move(startWait));
    startWaiter.reset();
    co_return r ? *r : started;
  }

  asio::awaitable<std::optional<DragOperation>> waitForEnd(double timeoutSeconds) {
    if (endedOperation) co_return endedOperation;
    auto slot = OnceSlot<DragOperation>::make();
    endWaiter = slot;
    auto endWait = slot->wait();
    auto r = co_await withTimeout<DragOperation>(clock, seconds(std::max(timeoutSeconds, 0.01)), std::move(endWait));
    endWaiter.reset();
    if (r) co_return r;
    co_return endedOperation;
  }

  void markStarted() {
    if (started) return;
    started = true;
    if (auto w = std::exchange(startWaiter, nullptr)) w->resume(true);
  }

  // The first result wins, so a forced end after a real one changes nothing. The result is stored
  // before anyone is woken, and the handlers are moved out before they run, so one that calls
  // whenEnded again is served at once and does not alter the list being walked.
  void markEnded(DragOperation op) {
    if (endedOperation) return;
    endedOperation = op;
    if (auto w = std::exchange(endWaiter, nullptr)) w->resume(op);
    auto handlers = std::exchange(lateEndHandlers, {});
    for (auto& h : handlers) h();
  }

  // An end that came before registration is not missed: the handler then runs inside this call.
  // Either way the panel is closed before the handler, which may let the next drag begin.
  void whenEnded(std::function<void()> handler) {
    if (endedOperation) {
      closePanel();
      handler();
      return;
    }
    lateEndHandlers.push_back([this, handler = std::move(handler)] {
      closePanel();
      handler();
    });
  }

  // Taking the pointer out first makes a repeated call harmless, and it tells the Escape path that
  // there is no session left to cancel.
  void closePanel() {
    if (auto s = std::exchange(session, nullptr)) s->close();
  }

  Clock& clock;
  bool started = false;
  std::shared_ptr<OnceSlot<bool>> startWaiter;
  std::optional<DragOperation> endedOperation;
  std::shared_ptr<OnceSlot<DragOperation>> endWaiter;
  std::vector<std::function<void()>> lateEndHandlers;
  std::shared_ptr<FileDragSession> session;
};

using MousePoster = std::function<bool(InputEventType, InputPoint)>;

// The synthetic sequence: move to the start, press, wait for the session, drag along the path, release on the
// target and wait for the end. A cancelled drag is called off with Escape and released where it started, so it
// never drops onto the target.
asio::awaitable<DragOutcome> runDragSequence(Clock& clock, const DragGeometry& g, const MousePoster& mouse,
                                             const std::function<void()>& escape,
                                             const std::function<asio::awaitable<bool>()>& startWait,
                                             const std::function<asio::awaitable<std::optional<DragOperation>>()>& endWait,
                                             int stepMs, int holdMs, int pauseMs) {
  // Escape has to come before the release, or the release could count as a drop at the start
  // point.
  auto callOff = [&] {
    escape();
    mouse(InputEventType::LeftMouseUp, g.start);
    return DragOutcome::cancelled;
  };
  // Until the press there is no button to let go, so these early exits post nothing more.
  if (const bool stop = co_await isCancelled(); stop) co_return DragOutcome::cancelled;
  if (!mouse(InputEventType::MouseMoved, g.start)) co_return DragOutcome::failed;
  co_await sleepMs(clock, holdMs);
  if (const bool stop = co_await isCancelled(); stop) co_return DragOutcome::cancelled;
  if (!mouse(InputEventType::LeftMouseDown, g.start)) co_return DragOutcome::failed;
  const bool began = co_await startWait();
  // Cancellation is looked at before the start result, because a session may have begun and then
  // needs Escape, not just a release.
  if (const bool stop = co_await isCancelled(); stop) co_return callOff();
  // The button is already down here, so it must come up even though no drag began.
  if (!began) {
    mouse(InputEventType::LeftMouseUp, g.start);
    co_return DragOutcome::failed;
  }
  // A move that cannot be posted is ignored; the later points and the release still lead to the
  // target.
  for (const auto& p : g.points) {
    if (const bool stop = co_await isCancelled(); stop) co_return callOff();
    mouse(InputEventType::LeftMouseDragged, p);
    co_await sleepMs(clock, stepMs);
  }
  co_await sleepMs(clock, pauseMs);
  // Last chance to call off. After the release on the target the files may already be landing, so
  // from there the outcome rests on the session's end.
  if (const bool stop = co_await isCancelled(); stop) co_return callOff();
  if (!mouse(InputEventType::LeftMouseUp, g.target)) {
    mouse(InputEventType::LeftMouseUp, g.start);
    co_return DragOutcome::pending;
  }
  auto op = co_await endWait();
  // No answer in time is not a failure: the target may still take the files. An end with no
  // operation is one, and lets drop try the fallback.
  if (!op) co_return DragOutcome::pending;
  co_return *op == DragOperation::none ? DragOutcome::failed : DragOutcome::dropped;
}

void postEscape(InputEventSink& sink) {
  InputEvent down = inputEvent(InputEventType::KeyDown);
  down.keyCode = kEscapeKey;
  down.keyDown = true;
  InputEvent up = inputEvent(InputEventType::KeyUp);
  up.keyCode = kEscapeKey;
  sink.post(down);
  sink.post(up);
}

bool postMouse(InputEventSink& sink, InputEventType type, InputPoint p) {
  InputEvent e = inputEvent(type, p);
  if (type == InputEventType::LeftMouseDown || type == InputEventType::LeftMouseUp) e.clickState = 1;
  if (sink.post(e)) return true;
  // A release is tried once more: a button left down would hold the desktop's pointer.
  if (type == InputEventType::LeftMouseUp) {
    sink.post(e);
    return true;
  }
  return false;
}

}  // namespace

// Instances must be owned by a shared_ptr, since the coroutines call shared_from_this to stay
// alive across suspensions.
std::shared_ptr<NativeFileDrag> NativeFileDrag::create(Options options) {
  return std::shared_ptr<NativeFileDrag>(new NativeFileDrag(std::move(options)));
}

// Fills in defaults so later code can call these without checking. The clock is picked from
// options_, so options_ must stay declared before clock_ in the class. The default sink is a
// factory and opens nothing until the first drag asks for it.
NativeFileDrag::NativeFileDrag(Options o) : options_(std::move(o)), clock_(options_.clock ? options_.clock : &Clock::steady()) {
  if (!options_.hasPostEventAccess) options_.hasPostEventAccess = [] { return true; };
  if (!options_.inputSink) options_.inputSink = [] { return std::make_shared<X11InputSink>(); };
  if (!options_.dragSource) options_.dragSource = makeX11FileDragSource();
}

std::shared_ptr<InputEventSink> NativeFileDrag::sink() {
  if (!sink_) {
    try {
      sink_ = options_.inputSink();
    } catch (const std::exception&) {
      return nullptr;  // no display to post to; the next drag tries again
    }
  }
  return sink_;
}

// True means the caller owns the slot and must give it back on each way out, through releaseSlot
// or holdSlotUntilEnd. False means it owns nothing. Waiters are served in order of arrival.
asio::awaitable<bool> NativeFileDrag::acquireSlot() {
  auto self = shared_from_this();
  if (const bool stop = co_await isCancelled(); stop) co_return false;
  if (!inFlight_) {
    inFlight_ = true;
    co_return true;
  }
  const int64_t id = ++nextWaiterID_;
  auto slot = OnceSlot<bool>::make();
  waiters_.emplace_back(id, slot);
  try {
    co_await slot->wait();
  } catch (const std::system_error&) {
    // Found by id, because other waiters may have joined or left the queue during the wait.
    std::erase_if(waiters_, [id](const auto& w) { return w.first == id; });
    co_return false;
  }
  // The slot was already handed over when this waiter woke, so a cancelled one has to pass it on
  // or the queue would stall.
  if (const bool stop = co_await isCancelled(); stop) {
    releaseSlot();  // handed on at once
    co_return false;
  }
  co_return true;
}

// Leaving inFlight_ set during a handover keeps a newcomer from slipping in before the woken
// waiter runs. Waiters that can no longer be resumed are skipped.
void NativeFileDrag::releaseSlot() {
  while (!waiters_.empty()) {
    auto next = waiters_.front().second;
    waiters_.pop_front();
    if (next->resume(true)) return;  // the slot passes straight on; inFlight_ stays set
  }
  inFlight_ = false;
}

// Keeps the slot after drop has returned, so the next drag cannot start while this session is
// live. Without a registrar there is no session to wait for and the slot is freed at once.
void NativeFileDrag::holdSlotUntilEnd(const ExecutorResult& r, asio::any_io_executor ex) {
  if (!r.registrar) {
    releaseSlot();
    return;
  }
  // Shared by the session's end and the guard: whichever comes first frees the slot, and the other
  // must not, as it may belong to the next drag by then.
  auto released = std::make_shared<bool>(false);
  std::weak_ptr<NativeFileDrag> weak = weak_from_this();
  std::function<void()> release = [weak, released] {
    if (std::exchange(*released, true)) return;
    if (auto self = weak.lock()) self->releaseSlot();
  };
  r.registrar(release);
  // The guard gets everything as parameters, since captures would vanish with the lambda when this
  // function returns. For performDrag's result, its copy of forceEnd also keeps the drag state
  // alive, because the source's handlers hold that weakly.
  auto guard = [](Clock* clock, std::function<void()> forceEnd, std::function<void()> release,
                  std::shared_ptr<bool> released) -> asio::awaitable<void> {
    co_await clock->sleep(seconds(kStuckDragSeconds));
    if (*released) co_return;
    logLine("Native drag", "the drag session did not end in time; it is called off");
    if (forceEnd) forceEnd();
    release();
  };
  spawnTask(ex, guard(clock_, r.forceEnd, release, released), "native drag");
}

// Of the four result flags, the first marks a native drop, the second that the files were
// delivered either way, the third a cancellation and the fourth a drag still undecided. No files
// or a non-finite position gives the default result, without taking the slot or running the
// fallback.
asio::awaitable<NativeDropResult> NativeFileDrag::drop(std::vector<fs::path> files, double x, double y,
                                                       uint32_t display, std::function<asio::awaitable<bool>()> fallback) {
  auto self = shared_from_this();
  const NativeDropResult cancelled{false, false, true, false};
  if (files.empty() || !std::isfinite(x) || !std::isfinite(y)) co_return NativeDropResult{};
  if (const bool held = co_await acquireSlot(); !held) co_return cancelled;
  auto ex = co_await asio::this_coro::executor;

  auto bounds = options_.displayBounds(display);
  // Without permission to post events, or with unknown or empty bounds, control goes straight to
  // the fallback.
  if (options_.hasPostEventAccess() && bounds && bounds->width > 0 && bounds->height > 0) {
    DragGeometry g = geometry(x, y, *bounds, options_.primaryDisplayHeight(), 6, 24, 12);
    if (const bool stop = co_await isCancelled(); stop) {
      releaseSlot();
      co_return cancelled;
    }
    ExecutorResult r;
    try {
      if (options_.executor) r = co_await options_.executor(files, g, options_.timeoutSeconds);
      else r = co_await performDrag(files, g, options_.timeoutSeconds);
    } catch (const std::exception& e) {
      logLine("Native drag", std::string("the drag failed: ") + e.what());
      r = ExecutorResult{};
    }
    switch (r.outcome) {
      case DragOutcome::dropped:
        releaseSlot();
        co_return NativeDropResult{true, true, false, false};
      // The one outcome that goes on to the fallback, with the slot still held so no other drag
      // runs beside it.
      case DragOutcome::failed:
        break;
      case DragOutcome::cancelled:
        holdSlotUntilEnd(r, ex);
        co_return cancelled;
      // No fallback here: the target may yet accept the drag, and the files would then arrive
      // twice.
      case DragOutcome::pending:
        holdSlotUntilEnd(r, ex);
        co_return NativeDropResult{false, false, false, true};
    }
  }

  if (const bool stop = co_await isCancelled(); stop) {
    releaseSlot();
    co_return cancelled;
  }
  bool pasted = false;
  try {
    pasted = co_await fallback();
  } catch (...) {
    releaseSlot();
    throw;
  }
  releaseSlot();
  co_return NativeDropResult{false, pasted, false, false};
}

// Positions are in desktop coordinates with y growing downwards, except panelOrigin, which counts
// from the primary display's bottom. On a 1000 by 800 display at 0,0, position 0.5, 0.5 with 6
// steps, panel 24 and offset 12 gives target 500,400 and start 488,388; the first point is 490,390
// and the last is the target itself.
DragGeometry NativeFileDrag::geometry(double x, double y, const InputRect& b, double primaryHeight, int steps,
                                      double panelSize, double offset) {
  if (b.empty()) return {};
  auto clamp01 = [](double v) { return v >= 0 ? std::min(v, 1.0) : 0.0; };
  const double cx = clamp01(x), cy = clamp01(y);
  const double minX = b.x, maxX = b.x + b.width, minY = b.y, maxY = b.y + b.height;
  // Keeps the target at least one unit inside the edges: 0 on a width of 1000 gives 1, and 1 gives
  // 999. A side of 2 or less uses its middle.
  auto targetOn = [](double min, double max, double size, double c) {
    if (!(size > 2)) return min + size / 2;
    return std::max(std::min(min + c * size, max - 1), min + 1);
  };
  const double half = std::max(panelSize / 2, 2.0);
  // The start lies before the target if the panel fits there, otherwise after it. With half 12 and
  // offset 12, a target at 500 starts from 488, but one at 20 starts from 32. The clamp keeps the
  // whole panel on the display, which may bring the two closer together.
  auto startOn = [&](double min, double max, double size, double t) {
    if (size <= 2 * half) return min + size / 2;
    double s = t - min >= offset + half ? t - offset : t + offset;
    return std::max(std::min(s, max - half), min + half);
  };
  DragGeometry g;
  g.target = {targetOn(minX, maxX, b.width, cx), targetOn(minY, maxY, b.height, cy)};
  g.start = {startOn(minX, maxX, b.width, g.target.x), startOn(minY, maxY, b.height, g.target.y)};
  const int m = std::max(steps, 1);
  for (int k = 1; k <= m; ++k) {
    if (k == m) {
      g.points.push_back(g.target);
      break;
    }
    g.points.push_back({g.start.x + (g.target.x - g.start.x) * k / m, g.start.y + (g.target.y - g.start.y) * k / m});
  }
  g.panelOrigin = {g.start.x - panelSize / 2, primaryHeight - g.start.y - panelSize / 2};
  g.panelWidth = g.panelHeight = panelSize;
  return g;
}

asio::awaitable<NativeFileDrag::ExecutorResult> NativeFileDrag::performDrag(std::vector<fs::path> files,
                                                                            DragGeometry g, double timeoutSeconds) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto sink = this->sink();
  if (!sink) co_return ExecutorResult{};

  auto state = std::make_shared<DragSessionState>(*clock_);
  std::weak_ptr<DragSessionState> weak = state;
  FileDragHandlers handlers;
  // The handlers hold the state weakly, as the state owns the session they are given to.
  handlers.started = [weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->markStarted();
    });
  };
  handlers.ended = [weak, ex](DragOperation op) {
    asio::post(ex, [weak, op] {
      if (auto s = weak.lock()) s->markEnded(op);
    });
  };
  std::vector<std::string> uris;
  for (const auto& f : files) uris.push_back(fileURLOf(f));
  // Back from the primary display's bottom-left origin to the desktop's top-left one.
  const double height = options_.primaryDisplayHeight();
  // Undoes the flip made in geometry, which needs the same primary height in both places. With
  // height 1080 and start y 388, the origin is 1080 - 388 - 12 = 680, and 1080 - 680 - 24 = 376
  // puts the panel's centre back on 388.
  const InputRect frame{g.panelOrigin.x, height - g.panelOrigin.y - g.panelHeight, g.panelWidth, g.panelHeight};
  state->session = std::shared_ptr<FileDragSession>(options_.dragSource->prepare(std::move(uris), frame, handlers));
  if (!state->session) co_return ExecutorResult{};

  MousePoster mouse = [sink](InputEventType type, InputPoint p) { return postMouse(*sink, type, p); };
  // Named std::functions: a temporary made for a reference parameter would not outlive the suspensions.
  const std::function<void()> escape = [sink, state] {
    postEscape(*sink);
    // Escape reaches the session through its keyboard grab; should the grab have failed, it is told directly.
    if (state->session) state->session->cancel();
  };
  std::function<asio::awaitable<bool>()> startWait = [state, timeoutSeconds] {
    // The wait for a start is kept between 0.1 and 0.35 seconds whatever the timeout, so a press
    // that starts no drag soon reaches the fallback.
    return state->waitForStart(std::clamp(timeoutSeconds, 0.1, 0.35));
  };
  std::function<asio::awaitable<std::optional<DragOperation>>()> endWait = [state, timeoutSeconds] {
    return state->waitForEnd(timeoutSeconds);
  };
  // With 6 points the pauses add up to 15 + 6 * 12 + 40 = 127 ms, on top of the waits for start
  // and end.
  DragOutcome outcome = co_await runDragSequence(*clock_, g, mouse, escape, startWait, endWait, 12, 15, 40);

  // The session is still live, so the panel stays open and the caller gets the means to follow or
  // force its end. Anything but a cancellation is reported as pending, since a failure would set
  // off the fallback beside a running drag.
  if (state->started && !state->endedOperation) {
    ExecutorResult r;
    r.outcome = outcome == DragOutcome::cancelled ? DragOutcome::cancelled : DragOutcome::pending;
    r.registrar = [state](std::function<void()> h) { state->whenEnded(std::move(h)); };
    const InputPoint start = g.start;
    // Escape goes first, because markEnded runs the handlers that close the session, and after
    // that there is nothing left to cancel.
    r.forceEnd = [state, sink, start, escape] {
      escape();
      postMouse(*sink, InputEventType::LeftMouseUp, start);
      state->markEnded(DragOperation::none);
    };
    co_return r;
  }
  // The drag never started or has already ended, so no later handler will close the panel.
  state->closePanel();
  ExecutorResult r;
  r.outcome = outcome;
  co_return r;
}

}  // namespace mk

// Drop targets, the paste at a point and the native drag on a real X server. Windows of other processes come
// from the helper program, so the pids the server reports through XRes are known; the tests write the window
// manager's stacking list on the root themselves, as Xvnc runs none.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/drop_target_probe.h"
#include "platform/native_file_drag.h"
#include "platform/platform_transfer.h"
#include "platform/x11_display_bounds.h"
#include "sys/x11/x11_display.h"
#include "sys/x11/x11_input_sink.h"
#include "test_process.h"
#include "test_support.h"
#include "x_input_recorder.h"
#include "xdnd_test_target.h"
#include "x11_drag.h"
#include "xvnc_server.h"

namespace mk {
namespace {

using namespace mk::test;
namespace fs = std::filesystem;

// Owns one connection and closes it with the scope. A failed open leaves `d` null, so the fixture
// asserts on it before a test makes any Xlib call through it.
class XDisplay {
 public:
  explicit XDisplay(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
  ~XDisplay() {
    if (d) XCloseDisplay(d);
  }
  Display* d;
};

// The top-level window of class `cls`, waiting for its owner to map it.
Window waitForWindow(Display* d, const std::string& cls) {
  // The helper creates and maps its window in its own time and this connection selects no events
  // for it, so the tree is polled every 20 ms for up to 20 s. On timeout the result is None, which
  // spawnWindow reports as a failure.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < limit) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window found = None;
    // Only direct children of the root are looked at. That is enough while no window manager
    // reparents the windows into frames.
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && found == None; ++i) {
        XClassHint hint{};
        XWindowAttributes wa;
        // Both strings are allocated by Xlib and have to be freed for each window, matching or
        // not. A window of the right class that is not yet viewable is passed over and picked up
        // in a later round.
        if (XGetClassHint(d, children[i], &hint)) {
          if (hint.res_class && cls == hint.res_class && XGetWindowAttributes(d, children[i], &wa) &&
              wa.map_state == IsViewable)
            found = children[i];
          if (hint.res_name) XFree(hint.res_name);
          if (hint.res_class) XFree(hint.res_class);
        }
      }
    }
    if (children) XFree(children);
    if (found != None) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return None;
}

// Xlib takes format 32 data as an array of C longs, even where a long has 64 bits, hence `unsigned
// long` items. The XSync makes sure the server has handled the change before a reader on another
// connection looks.
void setAtoms(Display* d, Window w, const char* property, Atom type, const std::vector<unsigned long>& items) {
  XChangeProperty(d, w, XInternAtom(d, property, False), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
  XSync(d, False);
}

// What a window manager keeps: the managed windows, bottom to top.
void setStacking(Display* d, const std::vector<Window>& bottomToTop) {
  // Both lists get the same order, with the last id topmost. {editor, finder} therefore means
  // finder lies above editor.
  std::vector<unsigned long> ids(bottomToTop.begin(), bottomToTop.end());
  setAtoms(d, DefaultRootWindow(d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, ids);
  setAtoms(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW, ids);
}

Window focusWindow(Display* d) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  return focus;
}

// Each test gets a server of its own. Members are destroyed in reverse order, so `server` has to
// stay declared before the connection and the helpers that depend on it.
class DropDragX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server.name().empty()) << server.error();
    x = std::make_unique<XDisplay>(server.name());
    ASSERT_TRUE(x->d);
    auto monitors = x11::Displays(server.name()).monitors();
    ASSERT_FALSE(monitors.empty());
    // Probe and drag take a point as fractions of a monitor, and this id names that monitor.
    monitor = monitors.front().id;
  }

  // A helper window of another process; gives its pid and window.
  std::pair<pid_t, Window> spawnWindow(const std::string& cls, int wx, int wy, int w, int h,
                                       std::vector<std::string> extra = {}) {
    // The order is fixed by the helper: display, position, size and class are required, and
    // options may only follow them.
    std::vector<std::string> argv = {MK_X_WINDOW_OWNER, server.name(), std::to_string(wx), std::to_string(wy),
                                      std::to_string(w), std::to_string(h), cls};
    argv.insert(argv.end(), extra.begin(), extra.end());
    owners.emplace_back(argv, std::map<std::string, std::string>{}, (dir.path() / "owner.log").string());
    // The window is found by class alone, so windows alive in the same test need different
    // classes; with a repeated class the earlier window could be returned.
    Window win = waitForWindow(x->d, cls);
    EXPECT_NE(win, None) << cls;
    return {owners.back().pid(), win};
  }

  XvncServer server{"1280x720"};
  std::unique_ptr<XDisplay> x;
  uint32_t monitor = 0;
  TempDir dir;
  std::vector<ChildProcess> owners;
  asio::io_context ctx;
};

TEST_F(DropDragX11Test, TheWindowListNamesOwnersByTheirProcessAndFindsTheTarget) {
  fs::create_directories(dir.path() / "Shown");
  // The expected folder is compared as a string, so symbolic links in the temporary directory's
  // path are resolved first.
  const std::string shown = fs::canonical(dir.path() / "Shown").string();
  const fs::path script = dir.path() / "folder-script";
  // The script prints the folder only when its second argument is a number above zero. Otherwise
  // it prints nothing and ends with a failing status.
  std::ofstream(script) << "#!/bin/sh\n[ \"$2\" -gt 0 ] && echo '" << shown << "'\n";
  ::chmod(script.c_str(), 0700);

  // The four rectangles do not overlap, so each point probed below lies in one window at most.
  // Gedit covers x 100 to 400 and y 100 to 300, Finder starts at x 500, the panel ends at y 40 and
  // Liar starts at (900, 400).
  auto [editorPID, editor] = spawnWindow("Gedit", 100, 100, 300, 200);
  auto [finderPID, finder] = spawnWindow("Finder", 500, 100, 300, 200);
  auto [panelPID, panel] = spawnWindow("Panel", 0, 0, 1280, 40, {"--dock"});
  // Its _NET_WM_PID says 1; the server knows better.
  auto [liarPID, liar] = spawnWindow("Liar", 900, 400, 200, 200, {"--net-wm-pid", "1"});
  // This needs the ids of windows that are already mapped, so it comes after every spawnWindow
  // call.
  setStacking(x->d, {editor, finder, panel, liar});

  auto list = makeX11WindowList(server.name());
  auto windows = list->onScreenWindows();
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 4u);
  // Listed from top to bottom, the reverse of the order given to setStacking. The dock is expected
  // on layer 20, ordinary windows on layer 0, and Liar under its real pid instead of the 1 it
  // claims.
  const struct {
    Window window;
    pid_t pid;
    const char* owner;
    int layer;
    InputRect bounds;
  } want[] = {
      {liar, liarPID, "Liar", 0, {900, 400, 200, 200}},
      {panel, panelPID, "Panel", 20, {0, 0, 1280, 40}},
      {finder, finderPID, "Finder", 0, {500, 100, 300, 200}},
      {editor, editorPID, "Gedit", 0, {100, 100, 300, 200}},
  };
  for (size_t i = 0; i < 4; ++i) {
    const auto& w = (*windows)[i];
    EXPECT_EQ(w.number, want[i].window) << i;
    EXPECT_EQ(w.ownerPID, std::optional<int64_t>(want[i].pid)) << want[i].owner;
    EXPECT_EQ(w.ownerName, want[i].owner);
    EXPECT_EQ(w.layer, want[i].layer) << want[i].owner;
    EXPECT_EQ(w.bounds, want[i].bounds) << want[i].owner;
  }

  DropTargetProbe::Options o;
  o.windows = list;
  o.displayBounds = std::make_shared<X11DisplayBounds>(server.name());
  o.folderScript = script;
  auto probe = DropTargetProbe::create(std::move(o));
  // Turns pixels into the fractions targetAt expects: (200, 200) becomes 200/1280 = 0.15625 and
  // 200/720 = 0.278.
  auto at = [&](double px, double py) { return runAwaitable(ctx, probe->targetAt(monitor, px / 1280, py / 720)); };
  EXPECT_EQ(at(200, 200), DropTargetResult::app("Gedit"));
  // The point lies in the Finder window, so the answer is the folder printed by the script and not
  // an application.
  EXPECT_EQ(at(600, 200), DropTargetResult::folder(shown));
  EXPECT_EQ(at(1000, 500), DropTargetResult::app("Liar"));
  EXPECT_EQ(at(200, 20), DropTargetResult::desktop());  // the panel is looked past: nothing below it
  EXPECT_EQ(at(640, 600), DropTargetResult::desktop());
  // Unlike targetAt, this call takes pixels. The panel at (200, 20) yields no pid, just as it
  // yields no drop target.
  EXPECT_EQ(probe->appPIDAtPoint({200, 200}), std::optional<int64_t>(editorPID));
  EXPECT_EQ(probe->appPIDAtPoint({200, 20}), std::nullopt);

  // A minimised window is not on screen.
  setAtoms(x->d, editor, "_NET_WM_STATE", XA_ATOM, {XInternAtom(x->d, "_NET_WM_STATE_HIDDEN", False)});
  // The same point gave Gedit above. With that window hidden nothing else covers it, which leaves
  // the desktop.
  EXPECT_EQ(at(200, 200), DropTargetResult::desktop());
  // The host's own windows are looked past.
  DropTargetProbe::Options own;
  // Only the window list and the own pid are set, as windowListTarget is asked directly with
  // pixels. (1000, 500) lies in Liar, whose pid now counts as the host's own.
  own.windows = list;
  own.ownPID = liarPID;
  EXPECT_EQ(runAwaitable(ctx, DropTargetProbe::create(std::move(own))->windowListTarget({1000, 500})),
            DropTargetResult::desktop());
}

TEST_F(DropDragX11Test, PasteAtAPointFocusesTheWindowThereAndTypesControlV) {
  XInputRecorder recorder(server.name(), 1280, 720);
  ASSERT_EQ(recorder.error(), "");
  // The recorder's window id is learned from the input focus, so this must run before the helper
  // below takes the focus away.
  const Window recorderWindow = focusWindow(x->d);
  XClassHint hint{const_cast<char*>("recorder"), const_cast<char*>("Recorder")};
  XSetClassHint(x->d, recorderWindow, &hint);
  // Another process's window takes the focus away from the recorder.
  auto [otherPID, other] = spawnWindow("Other", 100, 100, 200, 200, {"--focus"});
  // Other lies above the recorder, so it wins inside its 200 by 200 square at (100, 100), and the
  // recorder is hit elsewhere.
  setStacking(x->d, {recorderWindow, other});
  ASSERT_TRUE(XSync(x->d, False) || true);
  // spawnWindow returns once the window is viewable, but the helper sets the focus only after
  // that. The wait lasts at most 200 rounds of 10 ms, about 2 s.
  for (int i = 0; i < 200 && focusWindow(x->d) != other; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(focusWindow(x->d), other);

  auto list = makeX11WindowList(server.name());
  auto sink = std::make_shared<X11InputSink>(server.name().c_str());
  DropTargetProbe::Options o;
  o.windows = list;
  o.displayBounds = std::make_shared<X11DisplayBounds>(server.name());
  // The probe gets the same sink on each call, so clicks and keys go through one object.
  o.inputSink = [sink] { return sink; };
  o.ownPID = -1;  // the recorder is this test's own window; here it stands for another application
  auto probe = DropTargetProbe::create(std::move(o));

  // Drops what was recorded during the setup, so the checks below see only events from
  // clickAndPaste on.
  recorder.take();
  EXPECT_TRUE(runAwaitable(ctx, probe->clickAndPaste(monitor, 0.75, 0.75)));
  EXPECT_EQ(focusWindow(x->d), recorderWindow);
  // The recorder's window was opened by this process, so the frontmost pid has to be the test's
  // own.
  EXPECT_EQ(list->frontmostPID(), std::optional<int64_t>(getpid()));
  // Events reach the recorder asynchronously, hence the wait. Testing the Control bit in the V
  // press itself proves the modifier was down at that moment, not merely pressed at some time.
  const bool pasted = recorder.waitFor([](const std::vector<XInputRecord>& events) {
    for (const auto& e : events)
      if (e.type == KeyPress && e.keysym == XK_v && (e.state & ControlMask)) return true;
    return false;
  });
  std::string seen;
  for (const auto& e : recorder.events()) seen += XInputRecorder::describe(e) + "; ";
  EXPECT_TRUE(pasted) << seen;
  // The click must land on the pixel of the requested fraction: 0.75 * 1280 = 960 and 0.75 * 720 =
  // 540.
  bool clicked = false;
  for (const auto& e : recorder.events())
    if (e.type == ButtonPress && e.detail == 1 && e.x == 960 && e.y == 540) clicked = true;
  EXPECT_TRUE(clicked) << seen;
  // Key releases may arrive after the V press that ended the wait above. They get 5 s, so that no
  // key is still held when the second paste starts.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (recorder.anyKeyDown() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(recorder.anyKeyDown());

  // Over the other process's window the paste goes there: it is brought forward and the recorder hears
  // no keystroke.
  EXPECT_EQ(probe->appPIDAtPoint({128, 144}), std::optional<int64_t>(otherPID));
  recorder.take();
  // The fractions 0.1 and 0.2 give pixel (128, 144), the point just checked to belong to Other.
  EXPECT_TRUE(runAwaitable(ctx, probe->clickAndPaste(monitor, 0.1, 0.2)));
  EXPECT_EQ(focusWindow(x->d), other);
  for (const auto& e : recorder.take()) EXPECT_NE(e.type, KeyPress) << XInputRecorder::describe(e);
}

class NativeDragX11Test : public DropDragX11Test {
 protected:
  std::shared_ptr<NativeFileDrag> makeDrag() { return makeX11Drag(server.name(), 720); }
  // Drops at a pixel of the 1280x720 screen and runs the coroutine to its end, so the fallback's
  // captured `this` stays valid. The fallback pastes nothing: it counts its calls and reports
  // success, which lets a test tell a real drop from a paste.
  NativeDropResult drop(std::shared_ptr<NativeFileDrag> drag, std::vector<fs::path> files, double px, double py) {
    std::function<asio::awaitable<bool>()> fallback = [this]() -> asio::awaitable<bool> {
      ++fallbacks;
      co_return true;
    };
    return runAwaitable(ctx, drag->drop(std::move(files), px / 1280, py / 720, monitor, std::move(fallback)));
  }
  // Asks the server for the button state, so a press that the drag left without a release shows up
  // here.
  bool buttonHeld() {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned state = 0;
    XQueryPointer(x->d, DefaultRootWindow(x->d), &root, &child, &rx, &ry, &wx, &wy, &state);
    return state & Button1Mask;
  }
  int fallbacks = 0;
};

TEST_F(NativeDragX11Test, ADropOntoAnXdndWindowDeliversTheFileURIs) {
  XdndTestTarget target(server.name(), 300, 200, 400, 300);
  ASSERT_EQ(target.error(), "");
  // The space in the first name makes the URI escaping visible: it has to arrive as %20.
  const fs::path a = dir.path() / "a b.txt", c = dir.path() / "c.txt";
  std::ofstream(a) << "a";
  std::ofstream(c) << "c";

  auto drag = makeDrag();
  // (500, 350) is the centre of the target, which spans x 300 to 700 and y 200 to 500.
  EXPECT_EQ(drop(drag, {a, c}, 500, 350), (NativeDropResult{true, true, false, false}));
  // Every URI ends in CR LF, the last one included. Waiting here also ensures that the target has
  // noted "drop" before its messages are read.
  EXPECT_EQ(target.waitForDrop(), fileURLOf(a) + "\r\n" + fileURLOf(c) + "\r\n");
  EXPECT_NE(fileURLOf(a).find("a%20b.txt"), std::string::npos);
  auto messages = target.messages();
  // The number of positions is not fixed, so only the first two messages and the last are pinned
  // down.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(), "enter");
  EXPECT_EQ(messages.back(), "drop");
  EXPECT_EQ(messages[1], "position");
  EXPECT_EQ(fallbacks, 0);
  EXPECT_FALSE(buttonHeld());
  EXPECT_FALSE(drag->inFlight());
}

TEST_F(NativeDragX11Test, WhereNoWindowTakesTheDropThePasteTakesOver) {
  // The final `false` makes this target answer each position with a refusal.
  XdndTestTarget refusing(server.name(), 300, 200, 400, 300, false);
  ASSERT_EQ(refusing.error(), "");
  const fs::path a = dir.path() / "a.txt";
  std::ofstream(a) << "a";
  auto drag = makeDrag();
  // The bare root: nothing is XDND-aware there.
  EXPECT_EQ(drop(drag, {a}, 100, 650), (NativeDropResult{false, true, false, false}));
  // The point (100, 650) is outside the refusing window, so the paste ran once without that window
  // being involved.
  EXPECT_EQ(fallbacks, 1);
  // A receiver that refuses is left and never gets a drop.
  EXPECT_EQ(drop(drag, {a}, 500, 350), (NativeDropResult{false, true, false, false}));
  EXPECT_EQ(fallbacks, 2);
  auto messages = refusing.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "enter");
  EXPECT_EQ(messages.back(), "leave");
  EXPECT_FALSE(buttonHeld());
}

}  // namespace
}  // namespace mk

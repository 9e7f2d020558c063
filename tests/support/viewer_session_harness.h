#pragma once
// A whole viewer session with nothing faked, for end-to-end suites: this process moves into a network
// namespace of its own (lo up, a veth pair with 10.99.0.1/24 and a default route on it), starts a private
// Xvnc there with a window of known colours over the whole screen, starts the built `marrowkite --headless`
// (or has `marrowkite start` launch it) on it with private HOME, XDG folders and settings file, switches the Direct Network on through the local
// API, and opens a browser (headless Chromium, or Firefox) at the share link on 10.99.0.1. Nothing leaves the
// namespace.
//
// One harness per test process (the namespace is the process's). Needs root, the browser and Xvnc.
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser.h"
#include "cdp_browser.h"
#include "test_support.h"
#include "xvnc_server.h"

namespace mk::test {

struct ViewerSessionOptions {
  std::string geometry = "1280x720";
  // `marrowkite start` launches the host, as a user would (it runs detached, its log is not kept); otherwise
  // the test starts `marrowkite --headless` itself.
  bool launchedByStartCommand = false;
  // More environment for the host, "NAME=value".
  std::vector<std::string> hostEnvironment;
  // More Xvnc arguments.
  std::vector<std::string> xvncArgs;
  BrowserKind browser = BrowserKind::Chromium;
  // Firefox only: preferences of its profile over the usual ones.
  std::map<std::string, nlohmann::json> browserPreferences;
};

struct HttpReply {
  int status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

using Rgb = std::array<int, 3>;

class ViewerSessionHarness {
 public:
  static constexpr uint16_t kLocalPort = 17581;
  static constexpr const char* kNamespaceAddress = "10.99.0.1";

  ViewerSessionHarness();
  ~ViewerSessionHarness();
  ViewerSessionHarness(const ViewerSessionHarness&) = delete;
  ViewerSessionHarness& operator=(const ViewerSessionHarness&) = delete;

  // Why this machine cannot run the harness with that browser (not root, no browser, no Xvnc), or nothing.
  static std::optional<std::string> unavailableReason(BrowserKind browser = BrowserKind::Chromium);

  // Namespace, Xvnc with the picture, host, Direct Network on, the browser started. False with *error.
  bool start(const ViewerSessionOptions& options, std::string* error);

  // --- the X server
  const std::string& display() const { return xvnc_->name(); }
  // Paints the screen in four quadrants: top-left, top-right, bottom-left, bottom-right.
  void paintQuadrants(const std::array<Rgb, 4>& colors);
  // Paints the rectangle (x, y, w, h) of the screen in one colour, over what is there.
  void paintRect(int x, int y, int w, int h, const Rgb& color);
  // Runs `xrandr -display <display> args...`; gives its exit status.
  int xrandr(const std::vector<std::string>& args);

  // --- the host
  // A request to the local API (Host and Origin http://127.0.0.1:17581).
  HttpReply api(const std::string& method, const std::string& path, const std::string& body = "");
  // A request on the Direct Network listener as a browser there would send it (cookie or token given).
  HttpReply direct(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& cookie);
  // The host's settings file.
  std::filesystem::path settingsPath() const { return home_->path() / "settings.json"; }
  // Ends the host with SIGTERM, as a shutdown would; gives the exit status of the host the harness started
  // (128 + the signal that ended it, SIGKILL when it did not end within 30 s; a detached host's is not known).
  int stopHost();
  // Starts the host again with the same options (ending it first when it still runs).
  bool restartHost(std::string* error);
  const std::string& shareURL() const { return shareURL_; }
  const std::string& directToken() const { return directToken_; }
  uint16_t directPort() const { return directPort_; }
  // Everything the host wrote to stderr so far.
  std::string hostLog() const;
  // How often `text` occurs in the host's log.
  size_t hostLogCount(const std::string& text) const;
  pid_t hostPid() const { return detachedHost_ > 0 ? detachedHost_ : host_.pid(); }
  // The host's HOME (its Downloads, Desktop and XDG folders are below it).
  std::filesystem::path homeDirectory() const { return home_ ? home_->path() : std::filesystem::path(); }

  // --- the browser
  Browser& browser() { return *browser_; }
  // Chromium's own protocol, for what only it can do; a std::logic_error with another browser.
  CdpBrowser& cdp();
  // A tab at the share link (or `url`), with every RTCPeerConnection of the page kept in window.__mkPCs.
  // `screen` (width, height) is the screen size the page sees; the viewer asks for no larger picture.
  Browser::Page openViewer(const std::string& url = "", std::optional<std::pair<int, int>> screen = std::nullopt);
  nlohmann::json evaluate(const Browser::Page& page, const std::string& js,
                          std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The page's video receiver, read in one go: every numeric member of the last peer connection's inbound video
  // statistics ("framesDecoded", "keyFramesDecoded", "frameWidth", "freezeCount", "packetsLost", ...),
  // "connectionState", and "at", the page's clock then (performance.now(), ms). Only "at" when there is no
  // connection yet; a member the browser has not counted yet is missing.
  nlohmann::json videoStats(const Browser::Page& page);
  // Waits until the page's video has decoded at least `frames` frames (and one keyframe); false on time-out.
  bool waitForFrames(const Browser::Page& page, int64_t frames,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The colour of the video picture at a point given as fractions of its width and height.
  std::optional<Rgb> sampleVideo(const Browser::Page& page, double fx, double fy);
  // Waits until the sample at (fx, fy) is within `tolerance` of `want` in every channel.
  bool waitForColor(const Browser::Page& page, double fx, double fy, const Rgb& want, int tolerance = 40,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The id of the only session the status document lists, or empty.
  std::string onlySessionID();

  static bool near(const Rgb& a, const Rgb& b, int tolerance);

 private:
  struct Painter;
  bool setUpNamespace(std::string* error);
  bool startHost(const ViewerSessionOptions& options, std::string* error);
  HttpReply request(const std::string& address, uint16_t port, const std::string& method, const std::string& path,
                    const std::string& body, const std::vector<std::string>& headers);

  ViewerSessionOptions options_;
  std::unique_ptr<TempDir> home_;
  std::unique_ptr<XvncServer> xvnc_;
  std::unique_ptr<Painter> painter_;
  ChildProcess host_;
  pid_t detachedHost_ = -1;  // the host `marrowkite start` launched
  std::string logPath_;
  std::string shareURL_, directToken_;
  uint16_t directPort_ = 0;
  std::unique_ptr<Browser> browser_;
};

// Runs a program with an argument vector; gives its exit status (-1 when it could not be started).
int runProgram(const std::vector<std::string>& argv);

}  // namespace mk::test

#pragma once
// Headless Chromium driven over its DevTools pipe (--remote-debugging-pipe: commands on fd 3, replies and
// events on fd 4, each message a JSON text ended by a NUL byte). Started with a fresh profile, ended by pid.
#include "browser.h"
#include "cdp_input.h"

namespace mk::test {

class CdpBrowser : public Browser {
 public:
  CdpBrowser() = default;
  // `launcher` execs the browser in its place, e.g. {"unshare", "--net", "--"} for a network of its own.
  explicit CdpBrowser(std::vector<std::string> launcher) : launcher_(std::move(launcher)) {}
  ~CdpBrowser() override;

  BrowserKind kind() const override { return BrowserKind::Chromium; }
  bool start(std::string* error, const std::vector<std::string>& extraArgs = {}) override;

  // One command; the reply's "result", or a std::runtime_error carrying the command's error or a time-out.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                      const std::string& session = "",
                      std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The first event of that name for the session that arrives after `since` (a mark from eventMark()).
  nlohmann::json waitEvent(const std::string& method, const std::string& session, size_t since,
                           std::chrono::milliseconds timeout = std::chrono::seconds(15));
  size_t eventMark() { return eventCount(); }

  // A new tab at `url`, attached, its load event seen.
  Page open(const std::string& url) { return openPage(url); }
  Page openPage(const std::string& url, const std::string& preload = "",
                std::optional<std::pair<int, int>> screen = std::nullopt) override;

  // A phone or tablet as a page sees it: its viewport (which is also its screen) in CSS pixels, its pixel
  // ratio and, with `touch`, a touch screen (navigator.maxTouchPoints, touch and pointer events from
  // Input.dispatchTouchEvent).
  struct Device {
    int width = 390, height = 844;
    double scale = 3;
    bool touch = true;
  };
  // A new tab that is that device from its first document on.
  Page openDevicePage(const std::string& url, const Device& device, const std::string& preload = "");
  // The device of an open tab changes, e.g. turned from portrait to landscape.
  void setDevice(const Page& page, const Device& device);
  void close(const Page& page) override;

  nlohmann::json evaluate(const Page& page, const std::string& expression,
                          std::chrono::milliseconds timeout = std::chrono::seconds(15)) override;

  void pointerMove(const Page& page, double x, double y) override;
  void click(const Page& page, double x, double y, const std::string& button) override;
  void tapLetter(const Page& page, char lower) override;
  void tapEnter(const Page& page) override;
  std::string screenshotPNG(const Page& page) override;
  // Real input for the page through the DevTools input domain.
  CdpInput input(const Page& page);

 private:
  void readLoop();
  Page attachNewTab();
  void navigate(const Page& page, const std::string& url, const std::string& preload);

  std::vector<std::string> launcher_;
  int toBrowser_ = -1, fromBrowser_ = -1;
};

// The phone that Device{} is, upright and turned.
inline constexpr CdpBrowser::Device kPhonePortrait{};
inline constexpr CdpBrowser::Device kPhoneLandscape{844, 390, 3, true};

}  // namespace mk::test

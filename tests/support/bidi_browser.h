#pragma once
// Firefox driven over WebDriver BiDi: its Remote Agent listens on a port of its choosing on 127.0.0.1
// (written into the profile's WebDriverBiDiServer.json), and the test speaks JSON messages over one WebSocket
// to it. Started with a fresh profile whose user.js keeps an offline browser quiet (no first-run pages,
// telemetry, updates or safe-browsing fetches), allows autoplay and puts H.264 into its WebRTC offers; ended
// by pid.
//
// It runs with a window on a private Xvnc display of its own, not headless: headless, Firefox leaves H.264
// out of its offers even with the platform decoder allowed.
#include "browser.h"
#include "xvnc_server.h"

namespace mk::test {

class BidiBrowser : public Browser {
 public:
  BidiBrowser() = default;
  ~BidiBrowser() override;

  BrowserKind kind() const override { return BrowserKind::Firefox; }
  // A preference of the profile, over the usual ones; `value` is a boolean, number or string. Before start().
  void setPreference(const std::string& name, const nlohmann::json& value) { preferences_[name] = value; }
  bool start(std::string* error, const std::vector<std::string>& extraArgs = {}) override;

  // One command; the reply's "result", or a std::runtime_error carrying the command's error or a time-out.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(15));

  Page openPage(const std::string& url, const std::string& preload = "",
                std::optional<std::pair<int, int>> screen = std::nullopt) override;
  void close(const Page& page) override;

  nlohmann::json evaluate(const Page& page, const std::string& expression,
                          std::chrono::milliseconds timeout = std::chrono::seconds(15)) override;

  void pointerMove(const Page& page, double x, double y) override;
  void click(const Page& page, double x, double y, const std::string& button) override;
  void tapLetter(const Page& page, char lower) override;
  void tapEnter(const Page& page) override;
  std::string screenshotPNG(const Page& page) override;

  // What Firefox wrote to stdout and stderr so far.
  std::string log() const;

 private:
  bool connect(uint16_t port, std::string* error);
  void send(const std::string& text, unsigned char opcode = 1);
  void readLoop();
  void performActions(const Page& page, const nlohmann::json& actions);

  std::unique_ptr<XvncServer> display_;
  std::map<std::string, nlohmann::json> preferences_;
  std::string logPath_;
  int socket_ = -1;
  std::mutex sendMutex_;
};

}  // namespace mk::test

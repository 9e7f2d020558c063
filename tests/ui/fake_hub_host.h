/*
 * Answers a hub model from public fields: a test sets them, runs the model, then reads the
 * recorded calls. updateDirect, findDesktopPeers, probePeer and relayWake record or count the call
 * first, sleep on the shared VirtualClock, and read their outcome fields after the sleep, so a
 * test can still change the outcome while a call is pending. VirtualHub owns the context, the
 * clock and the host, and its advance() is what lets those sleeps end. Values set before a model
 * is built are what it first sees; later ones reach it when it asks again.
 */
#pragma once
// A host for the hub's models that answers from fields, counts what it is asked, and takes virtual time for
// its slow operations, so the models run on a VirtualClock in an io_context of the test.
#include <asio/io_context.hpp>

#include <functional>
#include <set>
#include <tuple>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sys/errors.h"
#include "test_support.h"
#include "ui/alerts.h"
#include "ui/app_language.h"
#include "ui/hub_host.h"

namespace mk::test {

// Keeps every alert put on screen; the test presses its buttons.
struct RecordingAlerts : AlertPresenter {
  // Holds the contents and not the alerts, so a test can still read them when the alert itself has
  // gone.
  std::vector<AlertContent> shown;
  void present(NonModalAlert& a) override { shown.push_back(a.content()); }
  void bringToFront(NonModalAlert&) override {}
  void relayout(NonModalAlert&) override {}
  void orderOut(NonModalAlert&) override {}
};

class FakeHubHost : public HubHost {
 public:
  FakeHubHost(asio::io_context& ctx, VirtualClock& clock) : ctx_(ctx), clock_(clock) {}

  // --- answers
  std::string name = "Studio";
  // Also serves as the access flag: while it is empty, hasTailscaleAccess() is false and
  // peerNodes() returns nullopt even if nodes is filled.
  std::optional<std::string> url = "https://studio.tail.ts.net:7443";
  std::vector<TSAccess::Node> nodes;
  std::optional<std::string> netError, dispError;
  Permissions perms{true, true};
  bool loginEnabled = false, daemonEnabled = false;
  size_t sessions = 0;
  std::set<std::string> viewedBy;
  DirectNetworkConfig direct;
  std::optional<std::string> dirError;
  std::vector<DirectNetworkInterface> interfaces;
  AppUpdater::State update;
  std::string version = "1.4.0";

  // Slow operations: how long they take and how they end.
  Nanos directDelay = std::chrono::milliseconds(300);
  // Runs after the delay but before the port check and before direct is touched, so an exception
  // from it leaves the stored configuration as it was.
  std::function<void(std::optional<bool>, std::optional<uint16_t>, bool)> onUpdateDirect;  // may throw
  // Time for a whole discovery, shared evenly between the partial lists and the result. With 4 s
  // and three partials, the lists come at 1, 2 and 3 s and the result at 4 s.
  Nanos discoveryDelay = std::chrono::seconds(1);
  std::optional<std::string> discoveryFailure;
  std::vector<DesktopPeer> discovered;
  std::vector<std::vector<DesktopPeer>> partials;  // reported before the result
  Nanos probeDelay = std::chrono::milliseconds(200);
  // A URL missing from the map and a URL mapped to nullopt both mean no answer; false has to be
  // stored explicitly.
  std::map<std::string, std::optional<bool>> probeAnswers;  // by URL
  Nanos wakeDelay = std::chrono::milliseconds(100);
  std::optional<std::string> wakeFailure;
  std::string wakeVia = "Studio";

  // --- what was asked
  std::vector<std::tuple<std::optional<bool>, std::optional<uint16_t>, bool>> directCalls;
  // discoveries goes up when a discovery starts, so one that later fails is counted too; reads
  // counts calls of deviceName().
  int staleChecks = 0, discoveries = 0, reads = 0;
  std::vector<std::string> probed;
  std::vector<std::pair<std::vector<LANInterface>, std::string>> wakes;
  MemoryClipboard board;
  RecordingAlerts alertWindows;

  std::string deviceName() override {
    ++reads;
    return name;
  }
  std::string deviceType() override { return "desktop"; }
  bool hasTailscaleAccess() override { return url.has_value(); }
  std::optional<std::string> remoteURL() override { return url; }
  std::optional<std::vector<TSAccess::Node>> peerNodes() override {
    if (!url) return std::nullopt;
    return nodes;
  }
  std::optional<std::string> networkError() override { return netError; }
  std::optional<std::string> displayError() override { return dispError; }
  Permissions permissions() override { return perms; }
  void requestPermission(const std::string&) override {}
  bool launchAtLogin() override { return loginEnabled; }
  asio::awaitable<void> setLaunchAtLogin(bool enabled) override {
    loginEnabled = enabled;
    co_return;
  }
  bool lockScreenAccess() override { return daemonEnabled; }
  // Refused as registering the service without root is.
  std::optional<std::string> daemonRefusal = "The privileged input daemon is not available on this host.";
  // Refuses by default, because daemonRefusal starts filled; a test that wants the change to
  // succeed must reset it first. A refusal leaves daemonEnabled as it was.
  asio::awaitable<void> setLockScreenAccess(bool enabled) override {
    co_await clock_.sleep(std::chrono::milliseconds(50));
    if (daemonRefusal) throw PlatformError(*daemonRefusal, 500);
    daemonEnabled = enabled;
  }
  size_t connections() override { return sessions; }
  bool isViewedBy(const std::string& id) override { return viewedBy.count(id) > 0; }
  DirectNetworkConfig directConfig() override { return direct; }
  std::optional<std::string> directError() override { return dirError; }
  std::vector<DirectNetworkInterface> directInterfaces() override { return interfaces; }
  // Records the arguments before sleeping, so directCalls also holds calls that are still running
  // or end refused. An empty optional leaves its setting alone. The port is checked before the
  // first write, so a refused port changes neither the switch nor the token.
  asio::awaitable<DirectNetworkConfig> updateDirect(std::optional<bool> enabled, std::optional<uint16_t> port,
                                                    bool rotate) override {
    directCalls.emplace_back(enabled, port, rotate);
    co_await clock_.sleep(directDelay);
    if (onUpdateDirect) onUpdateDirect(enabled, port, rotate);
    if (port && !isAllowedDirectPort(*port)) throw PlatformError(kDirectPortRefusal, 400);
    if (enabled) direct.enabled = *enabled;
    if (port) direct.port = *port;
    // The count of recorded calls makes the new token predictable: a rotation that is the second
    // call gives "rotated2".
    if (rotate) direct.token = "rotated" + std::to_string(directCalls.size());
    // Switching on supplies a token if there is none; an existing one is kept.
    if (direct.enabled && direct.token.empty()) direct.token = "tok";
    co_return direct;
  }
  AppUpdater::State updateState() override { return update; }
  std::string appVersion() override { return version; }
  void checkIfStale(double) override { ++staleChecks; }
  void installUpdate(const UpdateRelease&) override {}
  void beginUpdateCheck() override {}
  asio::awaitable<void> checkForUpdatesInteractively() override { co_return; }
  // The callback is dropped, so after changing update a test has to make the model read the state
  // again.
  int addUpdateObserver(std::function<void()>) override { return 1; }
  void removeUpdateObserver(int) override {}
  asio::awaitable<std::vector<DesktopPeer>> findDesktopPeers(std::map<std::string, std::string>,
                                                             std::optional<std::vector<TSAccess::Node>>,
                                                             PeerProgress onProgress) override {
    ++discoveries;
    // One step for each partial list and one for the result keeps the total at discoveryDelay; the
    // added one also keeps the divisor above zero when there are no partials.
    Nanos step = discoveryDelay / static_cast<int64_t>(partials.size() + 1);
    // The loop keeps its place in partials across the sleeps, so a test must not resize that
    // vector while a discovery runs.
    for (auto& p : partials) {
      co_await clock_.sleep(step);
      if (onProgress) onProgress(p);
    }
    co_await clock_.sleep(step);
    // Thrown after the partial lists, so a listener may have received peers before the failure.
    if (discoveryFailure) throw std::runtime_error(*discoveryFailure);
    co_return discovered;
  }
  asio::awaitable<std::optional<bool>> probePeer(std::string u) override {
    probed.push_back(u);
    co_await clock_.sleep(probeDelay);
    auto it = probeAnswers.find(u);
    co_return it == probeAnswers.end() ? std::nullopt : it->second;
  }
  asio::awaitable<WakeResult> relayWake(std::vector<LANInterface> targets, std::vector<DesktopPeer>,
                                        std::string label) override {
    wakes.emplace_back(targets, label);
    co_await clock_.sleep(wakeDelay);
    if (wakeFailure) throw PlatformError(*wakeFailure, 409);
    // Reports the MAC of the first target, or an empty one when no targets were given.
    co_return WakeResult{targets.empty() ? "" : targets.front().mac, wakeVia, false};
  }
  TextClipboard& clipboard() override { return board; }
  AlertPresenter& alerts() override { return alertWindows; }
  std::vector<std::string> opened;
  void openURL(const std::string& u) override { opened.push_back(u); }
  Clock& clock() override { return clock_; }
  Executor executor() override { return ctx_.get_executor(); }

 private:
  // Held by reference: the context and the clock must outlive the host.
  asio::io_context& ctx_;
  VirtualClock& clock_;
};

// The io_context, the clock and the host, with helpers that move virtual time in small steps so that
// repeating timers fire at each of their deadlines.
struct VirtualHub {
  // The order of these members matters: host is built from ctx and clock, and its pointer is
  // released before they are destroyed.
  asio::io_context ctx;
  VirtualClock clock;
  std::shared_ptr<FakeHubHost> host = std::make_shared<FakeHubHost>(ctx, clock);

  // Tests compare English texts, and the override sits in a shared object, so the destructor
  // clears it or it would carry over into later tests.
  VirtualHub() { AppLanguage::shared().overrideCode = "en"; }
  ~VirtualHub() { AppLanguage::shared().overrideCode.reset(); }

  // poll() leaves the context stopped once it runs out of work, and a stopped context runs
  // nothing; hence the restart each time.
  void poll() {
    ctx.restart();
    ctx.poll();
  }
  // The first poll lets newly started coroutines reach their sleeps, so their time counts from
  // now. The last step is cut to fit: 120 ms in steps of 50 goes 50, 50, 20. The step must be
  // positive or the loop doesn't end.
  void advance(Nanos total, Nanos step = std::chrono::milliseconds(50)) {
    poll();
    for (Nanos done{0}; done < total; done += step) {
      clock.advance(std::min(step, total - done));
      poll();
    }
  }
};

inline DesktopPeer peer(std::string id, bool online, std::optional<std::string> url = std::nullopt) {
  DesktopPeer p;
  p.id = id;
  p.name = "Peer " + id;
  p.online = online;
  p.url = std::move(url);
  return p;
}

// Only the MAC varies; address, broadcast and subnet describe one and the same /24 network.
inline LANInterface lan(std::string mac) {
  LANInterface l;
  l.name = "en0";
  l.mac = std::move(mac);
  l.ip = "192.168.1.20";
  l.broadcast = "192.168.1.255";
  l.subnet = "192.168.1.0/24";
  return l;
}

}  // namespace mk::test

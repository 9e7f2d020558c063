#pragma once
// The one model behind the hub window. It mirrors the host's state and the user's other desktops, keeps the
// short-lived feedback of the hub's buttons, and hands the view one immutable HubState whenever something
// shown changed; changes inside one reload or grouped update arrive as a single snapshot. Created and used on
// the main thread only; every task it starts holds it weakly and does nothing once it is gone.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/desktop_peer.h"
#include "net/direct_network.h"
#include "sys/runtime.h"
#include "sys/user_defaults.h"
#include "ui/hub_host.h"
#include "update/app_updater.h"

namespace mk {

enum class ShareTab { tailscale, direct };
enum class AICopyTarget { tailscaleSetup, directNetwork, peerDiscovery };

struct WakeFeedback {
  std::string message;  // the text shown under the peer
  bool isError = false;
  std::optional<std::string> reason;  // why a wake failed; none when that text is empty
  bool operator==(const WakeFeedback&) const = default;
};

struct HubState {
  std::string languageCode;
  std::string deviceName;
  std::optional<std::string> remoteURL;
  std::optional<std::string> networkError;
  std::optional<std::string> displayError;
  bool screenRecording = false;
  bool accessibility = false;
  bool launchAtLogin = false;
  bool lockScreenAccess = false;
  int connections = 0;
  std::vector<DesktopPeer> peers;
  std::set<std::string> controllingPeerIDs;
  std::vector<std::string> connectingPeerIDs;
  std::vector<std::string> wakingPeerIDs;
  std::map<std::string, WakeFeedback> peerWakeFeedback;
  std::optional<std::string> copiedPeerID;
  bool discovering = false;
  std::optional<std::string> discoveryError;
  bool copied = false;
  bool directEnabled = false;
  uint16_t directPort = 7444;
  std::string directToken;
  std::vector<DirectNetworkInterface> directInterfaces;
  std::string selectedDirectAddress;
  std::optional<std::string> directError;
  bool directCopied = false;
  ShareTab shareTab = ShareTab::tailscale;
  std::optional<AICopyTarget> aiCopiedTarget;
  AppUpdater::State updateState;
  std::string appVersion;
  bool operator==(const HubState&) const = default;
};

// What the application delegate hands the model.
struct HubCallbacks {
  // The delegate's tailnet sync, without logging its errors.
  std::function<asio::awaitable<void>()> onSyncTailnet;
  // Opens that peer's desktop (the open-peer flow).
  std::function<asio::awaitable<void>(DesktopPeer)> onOpenPeer;
  // Every new device list, for the status menu.
  std::function<void(const std::vector<DesktopPeer>&)> onPeersUpdated;
  // The recent desktop names.
  std::function<std::map<std::string, std::string>()> readRecent;
};

class HubViewModel : public std::enable_shared_from_this<HubViewModel> {
 public:
  // Reloads from the host before returning. `defaults` keeps "ShareTab" (default: the user's defaults file).
  static std::shared_ptr<HubViewModel> create(std::shared_ptr<HubHost> host, HubCallbacks callbacks,
                                              std::optional<sys::UserDefaults> defaults = std::nullopt);
  ~HubViewModel();
  HubViewModel(const HubViewModel&) = delete;
  HubViewModel& operator=(const HubViewModel&) = delete;

  // Receives every delivered snapshot.
  std::function<void(const HubState&)> onChange;

  // A snapshot built now.
  HubState state() const;
  HubHost& host() const { return *host_; }

  // --- state and refresh
  // Reloads from the host in one batch.
  void refresh();
  // The device-list refresh; a second one while one runs returns at once.
  asio::awaitable<void> refreshPeers(bool skipTailnetSync, bool background);
  // Starts refreshPeers as a task of its own.
  void startRefreshPeers(bool skipTailnetSync, bool background);
  // Re-probes the peers marked as viewed.
  void recheckViewingPeers();
  void setPeerViewing(const std::string& peerID, bool viewing);
  // The open-peer flow's list of desktops being opened.
  void setConnectingPeerIDs(std::vector<std::string> ids);

  // --- actions
  void connect(const DesktopPeer& peer);
  void wake(const DesktopPeer& peer);
  void copyPeerURL(const DesktopPeer& peer);
  void copyRemoteLink();
  void copyDirectLink();
  void copyForAI(AICopyTarget target);
  void setDirectEnabled(bool enabled);
  void rotateDirectToken();
  // Gives the host's refusal, or none when the port was applied.
  asio::awaitable<std::optional<std::string>> setDirectPort(uint16_t port);
  void setLaunchAtLogin(bool enabled);
  void setRemoteUnlock(bool enabled);
  // Assigning the tab also writes the user default "ShareTab", even when unchanged.
  void setShareTab(ShareTab tab);
  void setSelectedDirectAddress(const std::string& address);
  std::optional<std::string> directShareLink() const;

  // --- read access for tests and views (the snapshot holds the same values)
  const std::vector<DesktopPeer>& peers() const { return peers_; }
  bool refreshInFlight() const { return refreshInFlight_; }
  bool directInFlight() const { return directInFlight_; }
  const std::vector<std::string>& connectingPeerIDs() const { return connectingPeerIDs_; }

  // --- steps of the model's own tasks
  std::optional<bool> takeDesiredDirectEnabled();
  void directSwitchApplied(const std::optional<std::string>& failure);
  void finishDirectSwitch();
  void wakeFinished(const std::string& peerID, const std::optional<WakeResult>& result,
                    const std::optional<std::string>& failure);

  // Copy-feedback and wake-feedback durations.
  static constexpr Nanos kLinkCopiedFor = std::chrono::milliseconds(1600);
  static constexpr Nanos kPeerCopiedFor = std::chrono::milliseconds(1500);
  static constexpr Nanos kAICopiedFor = std::chrono::seconds(2);
  static constexpr Nanos kWakeSentFor = std::chrono::seconds(4);
  static constexpr Nanos kWakeFailedFor = std::chrono::seconds(5);
  static constexpr double kStaleUpdateAge = 1800;

  HubViewModel(std::shared_ptr<HubHost> host, HubCallbacks callbacks, sys::UserDefaults defaults);

 private:
  template <typename T>
  void publish(T& field, T value);
  void notifyChanged();
  template <typename F>
  void batch(F&& changes);
  void beginDiscovery();
  void clearPeersWithoutAccess();
  void applyDiscoveredPeers(std::vector<DesktopPeer> list);
  void reloadDirectState();
  void endDiscovery();
  std::vector<DesktopPeer> applyViewingUpdates(std::vector<DesktopPeer> list, uint64_t epoch) const;
  void showPartialPeers(const std::vector<DesktopPeer>& partial, uint64_t epoch);
  Task startTask(asio::awaitable<void> work);
  // Sleeps `d` on the host's clock, then runs `then` while the model exists; cancelled: nothing.
  Task startTimer(Nanos d, std::function<void(HubViewModel&)> then);

  std::shared_ptr<HubHost> host_;
  HubCallbacks callbacks_;
  sys::UserDefaults defaults_;
  int batchDepth_ = 0;
  bool pendingChange_ = false;

  std::string deviceName_;
  std::optional<std::string> remoteURL_;
  std::optional<std::string> networkError_;
  std::optional<std::string> displayError_;
  bool screenRecording_ = false;
  bool accessibility_ = false;
  bool launchAtLogin_ = false;
  bool lockScreenAccess_ = false;
  int connections_ = 0;
  std::vector<DesktopPeer> peers_;
  std::vector<std::string> connectingPeerIDs_;
  std::vector<std::string> wakingPeerIDs_;
  std::map<std::string, WakeFeedback> peerWakeFeedback_;
  std::optional<std::string> copiedPeerID_;
  std::optional<AICopyTarget> aiCopiedTarget_;
  bool discovering_ = false;
  std::optional<std::string> discoveryError_;
  bool copied_ = false;
  bool directEnabled_ = false;
  uint16_t directPort_ = 7444;
  std::string directToken_;
  std::vector<DirectNetworkInterface> directInterfaces_;
  std::string selectedDirectAddress_;
  std::optional<std::string> directError_;
  bool directCopied_ = false;
  ShareTab shareTab_ = ShareTab::tailscale;
  bool directInFlight_ = false;
  std::optional<bool> desiredDirectEnabled_;
  Task copyResetTask_, directCopyResetTask_, peerCopyResetTask_, aiCopyResetTask_;
  uint64_t viewingEpoch_ = 0;
  std::map<std::string, std::pair<bool, uint64_t>> peerViewingUpdates_;
  bool refreshInFlight_ = false;
  std::map<std::string, Task> wakeFeedbackTasks_;
};

// "direct" for direct, "tailscale" for tailscale.
const char* shareTabText(ShareTab tab);

}  // namespace mk

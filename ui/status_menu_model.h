#pragma once
// The status menu as a plain list of items: rebuilt each time the menu is about to show, and, while it is
// open, its block of peer items patched in place when the discovery started at opening finishes. The Qt menu
// mirrors the list through onChange. Also the two closures through which the hub shares its peer list with
// the menu. Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/desktop_peer.h"
#include "sys/runtime.h"
#include "ui/hub_host.h"

namespace mk {

struct StatusMenuItem {
  enum class Kind { status, separator, peer, openWindow, connect, update, quit };
  enum class Action { none, openDesktop, openMainWindow, connectAgain, checkForUpdates, terminate };
  static constexpr int kPeerTag = 100;

  Kind kind = Kind::status;
  std::string title;
  Action action = Action::none;
  std::string keyEquivalent;
  int tag = 0;
  // The peer id of a peer item.
  std::optional<std::string> representedObject;
  // Items without an action show disabled.
  bool enabled() const { return action != Action::none; }
  bool operator==(const StatusMenuItem&) const = default;
};

struct StatusMenuChange {
  enum class Kind { rebuilt, updated, removed, inserted };
  Kind kind = Kind::rebuilt;
  size_t index = 0;  // of the item updated, removed or inserted (not for rebuilt)
};

class StatusMenuModel : public std::enable_shared_from_this<StatusMenuModel> {
 public:
  struct Options {
    std::shared_ptr<HubHost> host;
    // The host's start-up failure, which replaces the status line.
    std::function<std::optional<std::string>()> startupError;
    // The recent desktop names (user default "RecentDesktopNames").
    std::function<std::map<std::string, std::string>()> loadRecentNames;
  };
  static std::shared_ptr<StatusMenuModel> create(Options options);
  ~StatusMenuModel();

  // Called for every change of items(), after it is made.
  std::function<void(const StatusMenuChange&)> onChange;
  const std::vector<StatusMenuItem>& items() const { return items_; }

  // --- the menu's delegate
  void menuNeedsUpdate();
  void menuWillOpen();
  void menuDidClose();
  bool discoveryRunning() const { return discoveryTask_.valid() && !discoveryTask_.finished(); }

  // The peer items for the current peers (a single placeholder when there are none).
  std::vector<StatusMenuItem> makePeerMenuItems() const;

  // --- shared with the hub (the closures hold the model weakly)
  void storeDiscoveredPeers(const std::vector<DesktopPeer>& peers);
  std::map<std::string, std::string> readRecentDesktopNames() const;
  std::function<void(const std::vector<DesktopPeer>&)> storeDiscoveredPeersClosure();
  std::function<std::map<std::string, std::string>()> readRecentDesktopNamesClosure();

  const std::vector<DesktopPeer>& peers() const { return peers_; }
  const std::string& discoveryMessage() const { return discoveryMessage_; }

  explicit StatusMenuModel(Options options);

 private:
  void applyPeerItems(std::vector<StatusMenuItem> fresh);
  void changed(StatusMenuChange::Kind kind, size_t index = 0);

  Options options_;
  std::vector<StatusMenuItem> items_;
  std::vector<DesktopPeer> peers_;
  std::string discoveryMessage_;
  Task discoveryTask_;
  uint64_t discoveryGeneration_ = 0;
};

// "update.downloading" and the menu's other update titles; none in the states that show no update item.
std::optional<std::string> updateMenuTitle(const AppUpdater::State& state);
// progress × 100 truncated toward zero, as the menu and the footer show it.
int downloadPercent(double progress);

}  // namespace mk

#pragma once
// The host's central object, confined to the main actor: Direct Network state, the Tailscale access value,
// the error texts shown by the status documents, the display restore task, and the operations the API
// router reaches. The host's services (viewer sessions, displays, clipboard, drop targets, wake) are reached
// through here too; an operation whose service is not set answers as unavailable.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/file_transfer.h"
#include "media/media_service.h"
#include "net/direct_network.h"
#include "net/lan.h"
#include "net/peer_discovery.h"
#include "net/peer_http.h"
#include "net/ts_access.h"
#include "net/wake_on_lan.h"
#include "platform/drop_target_probe.h"
#include "platform/native_file_drag.h"
#include "platform/platform_displays.h"
#include "platform/platform_transfer.h"
#include "sys/clock.h"
#include "sys/desktop_shell.h"
#include "sys/direct_config.h"
#include "sys/permissions.h"
#include "sys/power.h"
#include "sys/runtime.h"
#include "sys/timeout.h"

namespace mk {

class AppUpdater;
class Pasteboard;

// Who is viewing, as the offer route identifies a tailnet viewer.
struct ViewerIdentity {
  std::vector<std::string> hostAddresses;  // this machine's own Tailscale addresses, IPv4 first
  TSAccess::Node viewer;
};

// The identity of the viewer at `clientAddress` from the held access: none without own addresses or without
// a node holding that address; PlatformError 409 when the address is absent or one of this machine's own.
std::optional<ViewerIdentity> identifyViewerFromAccess(const std::optional<std::string>& clientAddress,
                                                       const TSAccess& access);

struct HostControllerOptions {
  Clock* clock = nullptr;                    // default: the steady clock
  std::optional<std::filesystem::path> settingsFile;  // default: settingsFileURL()
  AppUpdater* updater = nullptr;             // default: AppUpdater::shared()
  std::optional<std::filesystem::path> powerSupplyRoot;  // default: /sys/class/power_supply
  std::optional<Executor> executor;          // default: the main actor
  TailscaleCLI tailscale;                    // where the Tailscale tool is looked for
  PeerClient peers;                          // requests to other hosts (wake relays and their discovery)
  // What sends a checked Wake-on-LAN packet from here (default: the UDP broadcast of sendWakePlan).
  WakeSender wakeSender;
  std::shared_ptr<DisplaySystem> displaySystem;  // default: RandR on $DISPLAY
  std::shared_ptr<PermissionProbe> permissions;  // default: the X11 probe on $DISPLAY
  std::shared_ptr<DisplaySleepControl> power;    // default: the X11 screen saver and DPMS on $DISPLAY
  std::function<std::shared_ptr<Pasteboard>()> pasteboard;      // default: the X11 clipboard
  std::function<std::filesystem::path()> temporaryDirectory;    // default: privateCacheDirectory()
  // Where the clipboard's owner is asked, which may keep it waiting; default: a thread of its own.
  std::optional<Executor> clipboardRequests;
  // Drop targets, the paste at a point and the native file drag: the window list, display bounds, the
  // synthetic input (made at its first use) and the drag source. Defaults: X11 on $DISPLAY.
  std::shared_ptr<WindowList> windows;
  std::shared_ptr<DisplayBoundsSource> displayBounds;
  std::function<std::shared_ptr<InputEventSink>()> inputSink;
  std::shared_ptr<FileDragSource> dragSource;
  // The program that tells which folder a file manager's window shows (none: no answer, Downloads).
  std::optional<std::filesystem::path> folderScript;
  // Rebinds the Direct listener to a configuration about to be applied; a throw refuses it. Without one the
  // configuration is only stored.
  std::function<asio::awaitable<void>(DirectNetworkConfig)> directListener;
  // The interface list the Direct state document is built from (default: directNetworkInterfaces()).
  std::function<std::vector<DirectNetworkInterface>()> directInterfaces;
  // This machine's LAN interfaces (default: lanInterfaces()).
  std::function<std::vector<LANInterface>()> lanInterfaces;
  // The login item whose status the status document reports (default: the desktop shell's).
  std::optional<std::shared_ptr<sys::LoginItemService>> loginItem;
};

class HostController : public std::enable_shared_from_this<HostController> {
 public:
  static std::shared_ptr<HostController> create(HostControllerOptions options = {});
  ~HostController();

  // --- Tailscale access, kept for the status documents, the offer and wake routes; the tailnet sync
  // writes it
  const std::optional<TSAccess>& access() const { return access_; }
  // The last sync failure shown to the user, cleared by the next success.
  const std::optional<std::string>& networkError() const { return networkError_; }
  // A sync that succeeded: the access is held and the failure is forgotten.
  void accessObtained(TSAccess access);
  // A sync that failed: no access is held and `message` says why.
  void accessLost(std::string message);

  // --- display failures shown by the status documents
  const std::optional<std::string>& displayError() const { return displayError_; }
  void reportDisplayError(std::string message) { displayError_ = std::move(message); }
  void clearDisplayError() { displayError_.reset(); }

  // --- Direct Network
  // The configuration in force.
  const DirectNetworkConfig& directConfig() const { return directConfig_; }
  // Whether the listener was last configured on.
  bool directListening() const { return directListening_; }
  // The last failure to apply or load a configuration, cleared by the next success.
  const std::optional<std::string>& directError() const { return directError_; }
  // True while the Direct Network is on and `token` is its current token (compared in constant time).
  bool isCurrentDirectToken(const std::optional<std::string>& token) const;

  // Validates, creates or rotates the token, rebinds the listener, stores the configuration and closes
  // Direct sessions when access through the Direct Network ends or its token changes. Updates run one at a
  // time in arrival order.
  asio::awaitable<DirectNetworkConfig> updateDirect(std::optional<bool> enabled, std::optional<uint16_t> port,
                                                    bool rotateToken);
  nlohmann::json directStateJSON(bool includeSecrets) const;
  // The same for Direct Network addresses read already.
  nlohmann::json directStateJSON(bool includeSecrets, const std::vector<DirectNetworkInterface>& interfaces) const;

  // This machine's LAN interfaces, asked afresh.
  std::vector<LANInterface> localLANInterfaces() const;
  // The LAN interfaces and the Direct Network's addresses from one reading of the interface list.
  struct NetworkInterfaces {
    std::vector<LANInterface> lan;
    std::vector<DirectNetworkInterface> direct;
  };
  NetworkInterfaces networkInterfaces() const;
  // The login item whose status the status document reports; may be null.
  const std::shared_ptr<sys::LoginItemService>& loginItem() const { return loginItem_; }

  // --- displays
  // Display modes, the virtual display and their saved state.
  PlatformDisplays& displays() const { return *displays_; }
  // The "displays" array: the document of every screen, and of the virtual display should the screen list
  // not have it yet.
  nlohmann::json displaysJSON() const;
  // "screen" (may capture the screen) and "control" (may post input), asked of the window system each time.
  nlohmann::json permissionsJSON() const;
  // Wakes the display and restarts its idle timer; failures are ignored.
  void declareUserActivity();

  // "main": the main display; "virtual": the virtual display while it exists; any other text: the connected
  // screen with that key.
  std::optional<uint32_t> resolveDisplayID(const std::string& identifier) const;
  // Asks the Tailscale tool afresh who is at `clientAddress`, on a thread of its own.
  asio::awaitable<ViewerIdentity> identifyViewerDetached(std::optional<std::string> clientAddress);
  // What lies under the normalised point of the display ("main" when not given or unknown), as
  // {"kind", "label", "pasteShortcut"} and "path" for a folder, which becomes a permitted upload destination.
  asio::awaitable<nlohmann::json> dropTargetAt(std::optional<std::string> display, double x, double y);

  // --- clipboard and files; the transfer service is created on first use
  PlatformTransfer& transfer();
  // The clipboard's plain text, "" when it has none or it is too long.
  asio::awaitable<std::string> clipboardText();
  void setClipboard(std::optional<std::string> text, std::optional<std::string> html);
  void stageClipboardFiles(const std::vector<std::string>& names);
  // Drags the staged files natively onto the point, or, when that cannot be done, puts them on the clipboard
  // and pastes them into the application there: {"pasted", "dropped"}, with "pending" true while a drag is
  // still running.
  asio::awaitable<nlohmann::json> pasteOrDropFiles(const std::vector<std::string>& names,
                                                   std::optional<std::string> display, double x, double y);
  // The destination of one upload (moves to the controller's executor).
  asio::awaitable<UploadTarget> resolveUploadDestination(UploadRequest request);
  // The file and name offered under a download token (moves to the controller's executor).
  asio::awaitable<std::optional<std::pair<std::filesystem::path, std::string>>> lookupDownload(std::string token);

  // --- Wake-on-LAN
  // Wakes a peer named by id, name, DNS name or MAC address from the wake cache: from here when one of its
  // LAN entries is on a local LAN, else through an online peer on its LAN; an uncached MAC is sent to
  // directly. {"ok", "mac", "via", "relayed"}.
  asio::awaitable<nlohmann::json> wakePeer(const std::string& peer);
  // Sends the packet for a normalised MAC from here.
  asio::awaitable<nlohmann::json> sendWake(const std::string& mac, std::optional<std::string> broadcast);
  // The tailnet's desktop peers that may relay a wake: discovery over the held access's nodes (none held:
  // the nodes listed now).
  asio::awaitable<std::vector<DesktopPeer>> discoverWakeRelayPeers();
  const TailscaleCLI& tailscale() const { return tailscale_; }

  // --- media
  MediaService& media();
  // Replaces the session service (the media engine, or a test double) and wires its callbacks.
  void setMediaService(std::unique_ptr<MediaService> service);

  // --- small services
  std::string hostDeviceType() const;
  static std::string hostName();
  // Puts back the display modes the host changed, 3 s after the last viewer left unless one came back.
  void restartRestoreTask();
  bool restoreTaskPending() const;
  void sendUpdateStateNotice(const nlohmann::json& status);

  const std::filesystem::path& settingsFile() const { return settingsFile_; }
  Clock& clock() const { return *clock_; }
  Executor executor() const { return executor_ ? *executor_ : MainActor::executor(); }
  AppUpdater& updater() const { return *updater_; }

 private:
  explicit HostController(HostControllerOptions options);
  void finishDirectUpdate();
  void wireMedia();
  void sendWakePacket(const std::string& mac, const std::optional<std::string>& broadcast);
  void makeDropServices(HostControllerOptions& options);
  uint32_t displayOrMain(const std::optional<std::string>& display) const;
  // Puts the files on the clipboard and pastes them at the point; false when either fails.
  asio::awaitable<bool> pasteClipboardFilesAt(std::vector<PlatformTransfer::ResolvedClipboardFile> files,
                                              uint32_t display, double x, double y);

  Clock* clock_;
  std::optional<TSAccess> access_;
  std::optional<std::string> networkError_;
  std::optional<std::string> displayError_;
  DirectNetworkConfig directConfig_;
  bool directListening_ = false;
  std::optional<std::string> directError_;
  std::function<asio::awaitable<void>(DirectNetworkConfig)> directListener_;
  std::function<std::vector<DirectNetworkInterface>()> directInterfaces_;
  std::function<std::vector<LANInterface>()> lanInterfaces_;
  bool readsInterfaces_ = false;  // neither list given: both come from the system's interface list
  std::shared_ptr<sys::LoginItemService> loginItem_;
  std::optional<Executor> executor_;  // empty: the main actor, looked up when first needed
  AppUpdater* updater_;
  std::filesystem::path settingsFile_;
  std::filesystem::path powerSupplyRoot_;
  std::shared_ptr<PlatformDisplays> displays_;
  bool directUpdating_ = false;
  std::deque<std::shared_ptr<OnceSlot<bool>>> directWaiters_;
  Task restoreTask_;
  std::unique_ptr<MediaService> media_;
  bool mediaWired_ = false;
  std::shared_ptr<PermissionProbe> permissions_;
  std::shared_ptr<DisplaySleepControl> power_;
  std::function<std::shared_ptr<Pasteboard>()> pasteboard_;
  std::function<std::filesystem::path()> temporaryDirectory_;
  std::optional<Executor> clipboardRequests_;
  std::shared_ptr<PlatformTransfer> transfer_;
  TailscaleCLI tailscale_;
  PeerClient peers_;
  WakeSender wakeSender_;
  std::shared_ptr<DisplayBoundsSource> displayBounds_;
  std::shared_ptr<DropTargetProbe> dropProbe_;
  std::shared_ptr<NativeFileDrag> nativeFileDrag_;
};

// "laptop" when a battery is listed under `powerSupplyRoot` (a "type" file holding "Battery"), else
// "desktop".
std::string deviceTypeFromPowerSupply(const std::filesystem::path& powerSupplyRoot);

}  // namespace mk

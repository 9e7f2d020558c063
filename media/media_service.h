#pragma once
// What the host controller needs of the viewer sessions. The media engine provides it once viewer sessions
// are built on this platform; until then the controller holds NoMediaService, which has no sessions and
// refuses to start one.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/ts_access.h"

namespace mk {

// Raised when the viewer's own machine is at the same time viewing this host.
class ReverseControlActive : public std::exception {
 public:
  const char* what() const noexcept override { return "Another device is already controlling this host."; }
};

// What a session start is given, filled by the offer route from the offer body and the request.
struct SessionStartRequest {
  std::string offer;
  uint32_t displayID = 0;
  int fps = 30;
  std::optional<int64_t> maxBitrateMbps;
  bool showCursor = false;
  std::optional<std::string> codec;           // the codec preference; absent means "auto"
  std::optional<std::string> preferredCodec;  // the codec the viewer's browser prefers; absent means "H264"
  std::optional<int> hevcLevel;
  std::optional<std::pair<int, int>> maxSize;  // each side at least 320 when given
  std::vector<std::string> hostAddresses;
  std::optional<TSAccess::Node> viewer;  // absent for Direct Network viewers
  bool direct = false;
  bool switchDirection = false;
  std::optional<std::string> clientAddress;  // where the offer came from; absent for this machine
};

struct SessionStartResult {
  std::string sessionID;
  std::string sdp;
};

class MediaService {
 public:
  virtual ~MediaService() = default;
  virtual size_t sessionCount() const = 0;
  // The "sessions" array of the status document, sorted by id.
  virtual asio::awaitable<nlohmann::json> sessionList() = 0;
  // Whether some session's identified viewer owns `clientAddress`.
  virtual bool isViewing(const std::optional<std::string>& clientAddress) const = 0;
  // Tells those sessions "direction-switched" and removes them.
  virtual void switchDirection(const std::optional<std::string>& clientAddress) = 0;
  // Removes every session admitted through the Direct Network.
  virtual void closeDirectSessions() = 0;
  virtual std::optional<std::string> lastSessionError() const = 0;
  virtual void setLastSessionError(std::string message) = 0;
  // Registers, probes and negotiates a session; throws the failure (the session is gone then).
  virtual asio::awaitable<SessionStartResult> startSession(SessionStartRequest request) = 0;
  // Session operations; "nothing" or false means no session has that id.
  virtual asio::awaitable<bool> switchSessionDisplay(std::string id, uint32_t displayID,
                                                     std::optional<int64_t> maxBitrateMbps, bool updateBitrate,
                                                     std::optional<int64_t> fps, std::optional<bool> showCursor) = 0;
  virtual asio::awaitable<std::optional<std::string>> renegotiateAudio(std::string id, std::string sdp) = 0;
  virtual asio::awaitable<bool> updateSessionSettings(std::string id, std::optional<int64_t> maxBitrateMbps,
                                                      bool updateBitrate, std::optional<int64_t> fps,
                                                      std::optional<bool> showCursor) = 0;
  virtual asio::awaitable<std::optional<nlohmann::json>> sessionStats(std::string id) = 0;
  // After a display's mode changed: every session showing it re-reads the display's size, one after another;
  // never fails.
  virtual asio::awaitable<void> refreshCaptureOnDisplay(uint32_t displayID) = 0;
  // Ends the session with that id (none: nothing happens); its viewer is told the host ended it.
  virtual void removeSession(const std::string& id) = 0;
  // Sends one text message on the data channel of every session.
  virtual void broadcast(const std::string& text) = 0;
  virtual std::vector<std::string> supportedVideoCodecs() const = 0;

  std::function<void()> onAllSessionsClosed;
  std::function<void(size_t)> onSessionCountChanged;
};

class NoMediaService final : public MediaService {
 public:
  // No viewer session can be started on a host without a media engine.
  struct MediaUnavailable : std::exception {
    const char* what() const noexcept override { return "Viewer sessions are not available on this host."; }
  };
  size_t sessionCount() const override { return 0; }
  asio::awaitable<nlohmann::json> sessionList() override { co_return nlohmann::json::array(); }
  bool isViewing(const std::optional<std::string>&) const override { return false; }
  void switchDirection(const std::optional<std::string>&) override {}
  void closeDirectSessions() override {}
  std::optional<std::string> lastSessionError() const override { return lastError_; }
  void setLastSessionError(std::string message) override { lastError_ = std::move(message); }
  asio::awaitable<SessionStartResult> startSession(SessionStartRequest) override {
    throw MediaUnavailable();
    co_return SessionStartResult{};
  }
  asio::awaitable<bool> switchSessionDisplay(std::string, uint32_t, std::optional<int64_t>, bool,
                                             std::optional<int64_t>, std::optional<bool>) override {
    co_return false;
  }
  asio::awaitable<std::optional<std::string>> renegotiateAudio(std::string, std::string) override {
    co_return std::nullopt;
  }
  asio::awaitable<bool> updateSessionSettings(std::string, std::optional<int64_t>, bool, std::optional<int64_t>,
                                              std::optional<bool>) override {
    co_return false;
  }
  asio::awaitable<std::optional<nlohmann::json>> sessionStats(std::string) override { co_return std::nullopt; }
  asio::awaitable<void> refreshCaptureOnDisplay(uint32_t) override { co_return; }
  void removeSession(const std::string&) override {}
  void broadcast(const std::string&) override {}
  std::vector<std::string> supportedVideoCodecs() const override { return {}; }

 private:
  std::optional<std::string> lastError_;
};

}  // namespace mk

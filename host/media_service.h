#pragma once
// What the host controller needs of the viewer sessions. The media engine provides it once viewer sessions
// are built on this platform; until then the controller holds NoMediaService, which has no sessions and
// refuses to start one.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mk {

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
  // Sends one text message on the data channel of every session.
  virtual void broadcast(const std::string& text) = 0;
  virtual std::vector<std::string> supportedVideoCodecs() const = 0;

  std::function<void()> onAllSessionsClosed;
  std::function<void(size_t)> onSessionCountChanged;
};

class NoMediaService final : public MediaService {
 public:
  size_t sessionCount() const override { return 0; }
  asio::awaitable<nlohmann::json> sessionList() override { co_return nlohmann::json::array(); }
  bool isViewing(const std::optional<std::string>&) const override { return false; }
  void switchDirection(const std::optional<std::string>&) override {}
  void closeDirectSessions() override {}
  std::optional<std::string> lastSessionError() const override { return std::nullopt; }
  void broadcast(const std::string&) override {}
  std::vector<std::string> supportedVideoCodecs() const override { return {}; }
};

}  // namespace mk

#pragma once
// The app's side of the privileged input daemon: one UNIX stream socket shared by every input session, over
// which each input message goes as one JSON line. The socket never blocks the caller: a line the socket cannot
// take at once waits in a queue, and one that has not gone out within the send time-out falls back (with every
// line queued after it) to being posted by the app itself.
#include <asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sys/input_event.h"
#include "platform/input_message.h"
#include "sys/clock.h"
#include "sys/runtime.h"

namespace mk {

class PrivilegedInputClient : public std::enable_shared_from_this<PrivilegedInputClient> {
 public:
  static constexpr const char* kDefaultSocketPath = "/var/run/marrowkite/input.sock";
  static constexpr std::chrono::milliseconds kSendTimeout{200};

  // What the client remembers per forwarding session to translate binary messages into JSON ones.
  struct LegacySessionState {
    int heldButtons = 0;
    double lastX = 0, lastY = 0;
    bool noPosition = true;
    uint8_t lastClickButton = 255;
    double lastClickTime = 0;
    double lastClickX = 0, lastClickY = 0;
    int clickCount = 1;
    bool operator==(const LegacySessionState&) const = default;
  };

  enum class ForwardResult {
    Sent,    // the whole line went to the daemon
    Queued,  // the socket was full; the line waits, and `fallback` runs if it misses the time-out
    Failed,  // no daemon, or the message cannot be forwarded: post it in the app
  };

  struct ForwardContext {
    InputRect bounds;
    // Read only for a binary wheel without a position before any position is known.
    std::function<std::optional<InputPoint>()> cursor;
    // Runs on the client's executor when a queued line is given up.
    std::function<void()> fallback;
  };

  // `executor` is where queued lines are written and fallbacks run (the main actor in the app).
  static std::shared_ptr<PrivilegedInputClient> create(Executor executor, Clock& clock,
                                                       std::string socketPath = kDefaultSocketPath);
  // The app's one client: main actor, real clock, the default socket path. Never destroyed.
  static std::shared_ptr<PrivilegedInputClient> shared();

  ~PrivilegedInputClient();

  ForwardResult forward(const std::string& sessionID, uint32_t display, InputBytes bytes,
                        const ForwardContext& context);
  // Forgets the session's translation state and, when connected, tells the daemon to release the session.
  void releaseSession(const std::string& sessionID);

  bool connected() const;
  std::optional<LegacySessionState> sessionState(const std::string& sessionID) const;

  // The JSON form of a binary message (compact), updating `state`; nothing for an invalid message.
  static std::optional<std::string> legacyMessage(InputBytes bytes, LegacySessionState& state, InputRect bounds,
                                                  double uptimeSeconds,
                                                  const std::function<std::optional<InputPoint>()>& cursor);
  // The command line of a JSON message: the message is parsed and written back compactly, so that nothing in
  // it can end the line early. Nothing when it is not a JSON object in UTF-8.
  static std::optional<std::string> jsonCommandLine(const std::string& sessionID, uint32_t display,
                                                    InputBytes message);
  static std::string binaryCommandLine(const std::string& sessionID, uint32_t display, InputBytes message,
                                       const std::optional<std::string>& translation);
  static std::string releaseCommandLine(const std::string& sessionID);
  static std::string base64(InputBytes bytes);

 private:
  PrivilegedInputClient(Executor executor, Clock& clock, std::string socketPath);

  struct Pending {
    std::string line;
    size_t written = 0;
    uint64_t deadlineNs = 0;
    std::function<void()> fallback;
  };
  enum class SendOutcome { Complete, Partial, Error };
  using Fallbacks = std::vector<std::function<void()>>;

  bool connectLocked();
  Fallbacks disconnectLocked();
  SendOutcome sendLocked(Pending& p);
  // Sends `line` now when nothing waits, else queues it. Gives the result and whether the connection failed.
  ForwardResult writeOrQueueLocked(std::string line, std::function<void()> fallback, bool& failed);
  void startWriterLocked();
  asio::awaitable<void> drain(uint64_t generation);
  asio::awaitable<void> waitWritable(uint64_t generation);
  std::string buildBinaryLine(const std::string& sessionID, uint32_t display, InputBytes bytes,
                              const ForwardContext& context, LegacySessionState& state);

  Executor executor_;
  Clock& clock_;
  const std::string path_;

  mutable std::mutex lock_;
  int fd_ = -1;
  std::unique_ptr<asio::local::stream_protocol::socket> socket_;
  uint64_t generation_ = 0;  // bumped on every disconnect, so a writer of an old connection stops
  bool writing_ = false;
  std::deque<Pending> queue_;
  std::map<std::string, LegacySessionState> sessionStates_;
};

}  // namespace mk

#pragma once
// The privileged input daemon: a root process that listens on a UNIX socket, serves only the installed
// application (run by root or by the user whose desktop it serves), reads the input client's line protocol
// and applies each input message with an input session of its own, posting to the user's X display. Each
// connection owns its sessions; whatever they hold is released when the connection ends.
#include <sys/stat.h>
#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/input_session.h"
#include "platform/privileged_input_client.h"

namespace mk {

// Which clients the daemon serves.
struct DaemonClientRule {
  // The installed executable; the daemon's own when empty.
  std::filesystem::path executable;
  // The users whose processes may connect; root and the daemon's user (PrivilegedDaemonService::kUserVariable)
  // when empty.
  std::vector<uid_t> users;
  // What the executable file must be like; `trustedExecutableFile` when empty.
  std::function<bool(const struct stat&)> trustedFile;
};

// Owned by root and writable by nobody else.
bool trustedExecutableFile(const struct stat& file);

// Root, and the uid in the daemon's user variable when that is a valid uid.
std::vector<uid_t> defaultDaemonUsers();

// Whether the process at the other end of `fd` runs the installed executable as one of the rule's users.
bool daemonClientAllowed(int fd, const DaemonClientRule& rule);

class InputDaemon {
 public:
  static constexpr size_t kReadSize = 4096;
  static constexpr size_t kMaxLineBuffer = 65536;
  // Sessions one connection may hold; commands for further session keys are dropped.
  static constexpr size_t kMaxSessionsPerConnection = 64;

  struct Options {
    std::string socketPath = PrivilegedInputClient::kDefaultSocketPath;
    DaemonClientRule clients;
    // The X display to post to; $DISPLAY when empty.
    std::string displayName;
    // Makes the session for a display; XTest on the display when empty.
    std::function<std::shared_ptr<PlatformInputSession>(uint32_t display)> makeSession;
    // Wakes the display for every input command; the X11 form on the display when empty.
    std::function<void()> declareUserActivity;
  };

  InputDaemon(asio::io_context& context, Options options);
  ~InputDaemon();
  InputDaemon(const InputDaemon&) = delete;
  InputDaemon& operator=(const InputDaemon&) = delete;

  // Creates the socket's folder and the listening socket and starts accepting. Gives 0, or 1 after a log line
  // when the socket cannot be created, bound or put into listening state.
  int listen();
  // Stops accepting and ends every connection (their sessions are released). Runs on the daemon's context.
  void stop();

  // Connections being served and the session keys each holds, for tests and diagnostics.
  size_t connectionCount() const { return connections_.size(); }
  std::vector<std::string> sessionKeys() const;

 private:
  struct Connection;

  asio::awaitable<void> acceptDaemonClients();
  asio::awaitable<void> serveDaemonClient(std::shared_ptr<Connection> connection);
  void handleLine(Connection& connection, const std::string& line);
  void applyDaemonCommand(Connection& connection, const std::string& key, uint32_t display,
                          const std::vector<uint8_t>& payload);
  void releaseDaemonSession(Connection& connection, const std::string& key);
  void releaseAllDaemonSessions(Connection& connection);
  std::shared_ptr<PlatformInputSession> makeSession(uint32_t display);
  void declareUserActivity();

  asio::io_context& context_;
  Options options_;
  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor_;
  std::set<std::shared_ptr<Connection>> connections_;
  std::shared_ptr<InputEventSink> sink_;
  std::shared_ptr<DisplayBoundsSource> bounds_;
  std::function<void()> activity_;
  bool stopped_ = false;
  bool toldNoSession_ = false;
};

// The whole daemon mode: sets up the daemon and runs it on this thread until SIGTERM or SIGINT. Gives the exit
// status: 0 after the loop has ended, 1 when the socket could not be set up.
int runInputDaemon(InputDaemon::Options options);

}  // namespace mk

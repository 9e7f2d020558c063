#pragma once
// The host's HTTP front: the loopback listener (command-line client and the Tailscale serve route) and the
// optional Direct Network listener, the admission gate of each, and the routing of admitted requests to the
// host API router, the web client's files, uploads and downloads.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "http/direct_admission.h"
#include "http/file_transfer.h"
#include "http/host_response.h"
#include "http/http_request.h"
#include "sys/clock.h"
#include "sys/direct_config.h"
#include "sys/runtime.h"

namespace mk {

class HTTPTransferPacer;
class KiteHTTPServer;

// What the front hands to the host API router.
struct HostRequest {
  std::string method;
  std::string path;  // without the query
  std::string body;  // read in full under the route's limit
  bool isLocal = false;   // loopback listener, Host "127.0.0.1:<port>", no x-forwarded-for, own user
  bool isDirect = false;  // came through the Direct Network listener
  std::optional<std::string> directToken;    // the Direct token in force, for Direct requests only
  std::optional<std::string> clientAddress;  // the viewer's address; absent for local requests
  std::string host;                          // the Host header value
  std::map<std::string, std::string> query;
};

// The body of a request is larger than its route allows.
class HTTPBodyError : public std::runtime_error {
 public:
  HTTPBodyError() : std::runtime_error("Request body too large.") {}
};

// The (enabled, port, token) triple the Direct gate admits against; the host controller keeps the same one.
using DirectConfig = DirectNetworkConfig;

class HostHTTPServer : public std::enable_shared_from_this<HostHTTPServer> {
 public:
  // The host API router. It may throw: HTTPBodyError becomes 413, any other error 400 with its text.
  using Router = std::function<asio::awaitable<HostResponse>(HostRequest)>;
  using TouchIconProvider = std::function<std::optional<std::string>()>;

  struct Options {
    std::filesystem::path webRoot;
    uint16_t port = 17581;  // 0 picks a free port (tests)
    Router handler;
    CreateUpload createUpload;      // resolves an upload's destination; none: uploads are refused
    DownloadLookup downloadLookup;  // finds a download by token; none: every token is unknown
    TouchIconProvider appleTouchIconProvider;  // the application passes none
    HTTPTransferPacer* pacer = nullptr;        // nullptr: the process-wide shared pacer
    Clock* clock = nullptr;                    // nullptr: the real clock
    Executor executor;                         // empty: the shared pool
    std::string directHost = "0.0.0.0";        // where the Direct listener binds
    std::optional<uid_t> hostUid;              // the host's own user; default getuid()
    // Called between reading a passcode body and checking it; lets a test change the configuration while
    // a login is in flight.
    std::function<void()> afterPasscodeBodyRead;
  };

  static constexpr size_t kAPIBodyLimit = 524288;
  static constexpr size_t kClipboardBodyLimit = 12587008;
  static constexpr size_t kAuthBodyLimit = 4096;
  static constexpr size_t kUploadWriteSize = 65536;
  // Connections the Direct listener holds at once from one address.
  static constexpr size_t kDirectConnectionsPerPeer = 64;
  // Descriptors the Direct listener leaves to the loopback listener and the rest of the host, for a given
  // open-files limit.
  static size_t directDescriptorReserve(size_t openFileLimit);

  explicit HostHTTPServer(Options options);
  ~HostHTTPServer();

  // Serves the loopback listener until it stops or fails.
  asio::awaitable<void> run();
  // The loopback listener's port once it listens.
  std::optional<uint16_t> listeningPort() const;
  asio::awaitable<void> waitUntilListening();
  // Origin of the Tailscale HTTPS route ("https://name.tailnet.ts.net:7443"); nothing clears it.
  void setRemoteOrigin(std::optional<std::string> origin);
  std::optional<std::string> remoteOrigin() const;

  // Makes the Direct listener match the configuration. Throws when a new listener cannot listen; the
  // previous listener and configuration then stay in force.
  asio::awaitable<void> configureDirect(bool enabled, uint16_t port, std::string token);
  asio::awaitable<void> stopDirect();
  std::optional<uint16_t> directListeningPort() const;
  DirectConfig directConfig() const;
  // Stops both listeners (teardown).
  asio::awaitable<void> stop();

  // Pieces with their own contract.
  static bool originMatches(const std::string* header, std::string_view expected);
  static std::optional<std::string> injectInitialStatus(std::string_view page, std::string_view status);
  // Reads the whole body; throws HTTPBodyError past `limit` (declared or received).
  static asio::awaitable<std::string> readBody(HTTPRequest& request, size_t limit);

 private:
  asio::awaitable<HostResponse> handleTailnet(HTTPRequest request);
  asio::awaitable<HostResponse> handleDirect(HTTPRequest request);
  HostResponse directLoginResponse(HostResponse response, const std::string& path, const std::string& token);
  bool isRateLimited(const std::string& client);
  asio::awaitable<HostResponse> handlePasscodeLogin(HTTPRequest& request, const std::string& client);
  HostResponse authenticatePasscode(const std::string& body, const std::string& client);
  asio::awaitable<HostResponse> route(HTTPRequest& request, bool isLocal, bool isDirect, std::string origin,
                                      std::optional<std::string> clientAddress, std::string host, bool authorised);
  asio::awaitable<HostResponse> serveWebRoot(HTTPRequest& request, bool isLocal, bool isDirect,
                                             const std::optional<std::string>& clientAddress,
                                             const std::string& host, bool authorised);
  std::optional<std::string> touchIcon();
  asio::awaitable<HostResponse> handleUpload(HTTPRequest& request);
  asio::awaitable<HostResponse> handleDownload(HTTPRequest& request);
  // What the handler gets for a request on this listener (the Direct token read under the lock).
  HostRequest requestForHandler(std::string method, std::string path, bool isLocal, bool isDirect,
                                std::optional<std::string> clientAddress, std::string host);

  Options options_;
  Clock& clock_;
  HTTPTransferPacer* pacer_;
  Executor executor_;
  uid_t hostUid_;
  std::shared_ptr<KiteHTTPServer> listener_;

  mutable std::mutex mutex_;
  std::shared_ptr<KiteHTTPServer> directListener_;
  Task directTask_;
  DirectAdmission admission_;  // under mutex_, like the listener it admits for
  uint64_t directGeneration_ = 0;
  std::optional<std::string> remoteOrigin_;
};

}  // namespace mk

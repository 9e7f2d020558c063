#include "http/host_http_server.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>

#include "http/kite_http_connection.h"
#include "http/kite_http_server.h"
#include "sys/errors.h"
#include "sys/json_readers.h"
#include "sys/log.h"
#include "sys/resources.h"
#include "sys/transfer_pacer.h"
#include "sys/text.h"

namespace mk {

namespace {
constexpr double kIdleTimeout = 300;




// The viewer's address behind the Tailscale proxy: the proxy appends the address it saw, so only the last
// entry is its own word; earlier ones came from the client.
std::optional<std::string> forwardedClient(const std::string* header) {
  if (!header) return std::nullopt;
  std::optional<std::string> last;
  size_t start = 0;
  while (start <= header->size()) {
    size_t comma = header->find(',', start);
    if (comma == std::string::npos) comma = header->size();
    std::string_view piece = trim(std::string_view(*header).substr(start, comma - start), " \t");
    if (!piece.empty()) last = std::string(piece);
    start = comma + 1;
  }
  return last;
}

HostResponse authError(std::string_view message, int status) { return errorResponse(message, status, std::nullopt, true); }

}  // namespace

HostHTTPServer::HostHTTPServer(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : Clock::steady()),
      pacer_(options_.pacer ? options_.pacer : &HTTPTransferPacer::shared()),
      executor_(options_.executor ? options_.executor : Executor(sharedPool().get_executor())),
      hostUid_(options_.hostUid ? *options_.hostUid : ::getuid()),
      admission_(clock_) {
  // Address reuse on: a restart must not be refused while old connections of the previous run linger.
  listener_ = std::make_shared<KiteHTTPServer>("127.0.0.1", options_.port, true, kIdleTimeout, pacer_, clock_,
                                               executor_);
  // Another account's connections are closed as they arrive, before they cost a read; which of the two
  // accepted owners a request may come from is decided once its head is known (handleTailnet).
  KiteHTTPServer::Admission local;
  local.filter = [uid = hostUid_](KiteHTTPConnection& conn) {
    auto owner = conn.peerUid();
    return owner && (*owner == uid || *owner == 0);
  };
  listener_->setAdmission(std::move(local));
}

size_t HostHTTPServer::directDescriptorReserve(size_t openFileLimit) {
  if (openFileLimit == SIZE_MAX) return 0;
  return std::min(std::max<size_t>(128, openFileLimit / 8), openFileLimit / 2);
}

HostHTTPServer::~HostHTTPServer() = default;

asio::awaitable<void> HostHTTPServer::run() {
  std::weak_ptr<HostHTTPServer> weak = shared_from_this();
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  KiteHTTPServer::Handler handler = [weak](HTTPRequest request) -> asio::awaitable<HostResponse> {
    auto self = weak.lock();
    if (!self) co_return errorResponse("Private connection required.", 403);
    co_return co_await self->handleTailnet(std::move(request));
  };
  co_await listener_->run(std::move(handler));
}

std::optional<uint16_t> HostHTTPServer::listeningPort() const { return listener_->listeningPort(); }

asio::awaitable<void> HostHTTPServer::waitUntilListening() { co_await listener_->waitUntilListening(); }

void HostHTTPServer::setRemoteOrigin(std::optional<std::string> origin) {
  std::lock_guard lock(mutex_);
  remoteOrigin_ = std::move(origin);
}

std::optional<std::string> HostHTTPServer::remoteOrigin() const {
  std::lock_guard lock(mutex_);
  return remoteOrigin_;
}

std::optional<uint16_t> HostHTTPServer::directListeningPort() const {
  std::lock_guard lock(mutex_);
  return directListener_ ? directListener_->listeningPort() : std::nullopt;
}

DirectConfig HostHTTPServer::directConfig() const {
  std::lock_guard lock(mutex_);
  return admission_.config();
}

asio::awaitable<void> HostHTTPServer::stop() {
  co_await stopDirect();
  co_await listener_->stop();
}

// ---- Direct listener --------------------------------------------------------------------------------------

asio::awaitable<void> HostHTTPServer::configureDirect(bool enabled, uint16_t port, std::string token) {
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = ++directGeneration_;
    if (!enabled) admission_.configure(DirectConfig{false, port, token});
  }
  if (!enabled) {
    co_await stopDirect();
    co_return;
  }
  {
    std::lock_guard lock(mutex_);
    if (directListener_ && directListener_->listeningPort() && admission_.config().port == port) {
      // Same port: a new token takes effect without a restart and clears recorded failures.
      admission_.configure(DirectConfig{true, port, token});
      co_return;
    }
  }

  auto server = std::make_shared<KiteHTTPServer>(options_.directHost, port, true, kIdleTimeout, pacer_, clock_,
                                                 executor_);
  // Whatever the LAN does, it can neither take every descriptor of the process nor crowd out other viewers.
  KiteHTTPServer::Admission admission;
  admission.perPeer = kDirectConnectionsPerPeer;
  admission.descriptorReserve = directDescriptorReserve(openFileLimit());
  server->setAdmission(std::move(admission));
  std::weak_ptr<HostHTTPServer> weak = shared_from_this();
  auto handler = [weak](HTTPRequest request) -> asio::awaitable<HostResponse> {
    auto self = weak.lock();
    if (!self) co_return errorResponse("Direct Network is disabled.", 403);
    co_return co_await self->handleDirect(std::move(request));
  };
  // A strand: a task is cancelled on its own executor, which must not run it on two threads at once.
  Task task = spawnTask(
      asio::make_strand(executor_),
      [](std::shared_ptr<KiteHTTPServer> server, KiteHTTPServer::Handler handler) -> asio::awaitable<void> {
        try {
          co_await server->run(std::move(handler));
        } catch (const asio::system_error& e) {
          if (e.code() != asio::error::operation_aborted) logLine("Direct HTTP", e.what());
        } catch (const std::exception& e) {
          logLine("Direct HTTP", e.what());
        }
      }(server, handler),
      "Direct HTTP");

  std::exception_ptr failure;
  try {
    co_await server->waitUntilListening();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await server->stop();
    task.cancel();
    std::rethrow_exception(failure);
  }

  std::shared_ptr<KiteHTTPServer> previous;
  Task previousTask;
  bool superseded = false;
  {
    std::lock_guard lock(mutex_);
    if (generation != directGeneration_) {
      superseded = true;
    } else {
      previous = std::exchange(directListener_, server);
      previousTask = std::exchange(directTask_, task);
      admission_.configure(DirectConfig{true, port, token});
    }
  }
  if (superseded) {
    co_await server->stop();
    task.cancel();
    co_return;
  }
  if (previous) co_await previous->stop();
  previousTask.cancel();
}

asio::awaitable<void> HostHTTPServer::stopDirect() {
  std::shared_ptr<KiteHTTPServer> listener;
  Task task;
  {
    std::lock_guard lock(mutex_);
    listener = std::exchange(directListener_, nullptr);
    task = std::exchange(directTask_, Task());
  }
  if (listener) co_await listener->stop();
  task.cancel();
}

// ---- Gates ------------------------------------------------------------------------------------------------

asio::awaitable<HostResponse> HostHTTPServer::handleTailnet(HTTPRequest request) {
  const std::string* host = request.header("host");
  if (request.headers.empty() || request.header("tailscale-funnel-request") || !host)
    co_return errorResponse("Private connection required.", 403);
  const std::string* forwarded = request.header("x-forwarded-for");
  auto port = listener_->listeningPort();
  const bool isLocal = port && *host == "127.0.0.1:" + std::to_string(*port) && !forwarded;
  std::string origin = (isLocal ? "http://" : "https://") + *host;
  if (!isLocal) {
    std::lock_guard lock(mutex_);
    if (!remoteOrigin_ || origin != *remoteOrigin_ || !forwarded) co_return errorResponse("Unknown host.", 403);
  }
  // Only the host's own user (and root, for the tailnet proxy) may use the loopback listener: another
  // account's program must not borrow the host's authority.
  auto owner = request.connection ? request.connection->peerUid() : std::nullopt;
  if (!owner || !(*owner == hostUid_ || (!isLocal && *owner == 0))) co_return errorResponse("Unknown host.", 403);
  std::optional<std::string> client = isLocal ? std::nullopt : forwardedClient(forwarded);
  co_return co_await route(request, isLocal, false, std::move(origin), std::move(client), *host, true);
}

asio::awaitable<HostResponse> HostHTTPServer::handleDirect(HTTPRequest request) {
  {
    std::lock_guard lock(mutex_);
    if (!admission_.isOpen()) co_return errorResponse("Direct Network is disabled.", 403);
  }
  const std::string* host = request.header("host");
  if (request.headers.empty() || request.header("tailscale-funnel-request") || !host || host->empty())
    co_return errorResponse("Direct connection required.", 403);
  std::string origin = "http://" + *host;
  const std::string client = request.remoteAddress;

  if (request.method == "GET" && !startsWith(request.path, "/api/")) {
    auto it = request.query.find("token");
    if (it != request.query.end() && !it->second.empty()) {
      DirectAdmission::Verdict verdict;
      std::string token;
      {
        std::lock_guard lock(mutex_);
        verdict = admission_.checkToken(client, it->second);
        token = admission_.config().token;
      }
      if (verdict == DirectAdmission::Verdict::rateLimited)
        co_return authError("Too many failed attempts. Try again in a minute.", 429);
      if (verdict == DirectAdmission::Verdict::admitted) {
        std::optional<std::string> clientAddress = client;
        HostResponse answer = co_await route(request, false, true, origin, std::move(clientAddress), *host, true);
        co_return directLoginResponse(std::move(answer), request.path, token);
      }
    }
  }
  if (request.path == "/api/auth" && request.method == "POST") {
    if (!originMatches(request.header("origin"), origin))
      co_return errorResponse("Open this action from Marrowkite.", 403);
    co_return co_await handlePasscodeLogin(request, client);
  }
  bool cookieValid;
  {
    std::lock_guard lock(mutex_);
    cookieValid = admission_.cookieAccepted(request.header("cookie"));
  }
  if (startsWith(request.path, "/api/") && !cookieValid) co_return authError("Authentication required.", 401);
  std::optional<std::string> clientAddress = client;
  co_return co_await route(request, false, true, origin, std::move(clientAddress), *host, cookieValid);
}

HostResponse HostHTTPServer::directLoginResponse(HostResponse response, const std::string& path,
                                                 const std::string& token) {
  const std::string cookie = DirectAdmission::cookieFor(token);
  auto type = response.headers.find("content-type");
  if (response.status == 200 && type != response.headers.end() && startsWith(asciiLower(type->second), "text/html")) {
    response.headers["cache-control"] = "no-store";
    response.headers["set-cookie"] = cookie;
    response.headers["referrer-policy"] = "no-referrer";
    return response;
  }
  std::string target = "/";
  if (startsWith(path, "/") && !startsWith(path, "//") && path.find_first_of("\r\n") == std::string::npos)
    target = percentEncodePath(path);
  HostResponse redirect;
  redirect.status = 302;
  redirect.headers = {{"location", target},
                      {"cache-control", "no-store"},
                      {"set-cookie", cookie},
                      {"x-frame-options", "DENY"},
                      {"x-content-type-options", "nosniff"}};
  return redirect;
}

bool HostHTTPServer::isRateLimited(const std::string& client) {
  std::lock_guard lock(mutex_);
  return admission_.isRateLimited(client);
}

asio::awaitable<HostResponse> HostHTTPServer::handlePasscodeLogin(HTTPRequest& request, const std::string& client) {
  if (isRateLimited(client)) co_return authError("Too many failed attempts. Try again in a minute.", 429);
  std::string body;
  int failure = 0;
  try {
    body = co_await readBody(request, kAuthBodyLimit);
  } catch (const HTTPBodyError&) {
    failure = 413;
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = 400;
  } catch (const std::exception&) {
    failure = 400;
  }
  if (failure == 413) co_return authError("Request body too large.", 413);
  if (failure) co_return authError("Enter the passcode to connect.", 400);
  if (options_.afterPasscodeBodyRead) options_.afterPasscodeBodyRead();
  co_return authenticatePasscode(body, client);
}

HostResponse HostHTTPServer::authenticatePasscode(const std::string& body, const std::string& client) {
  {
    std::lock_guard lock(mutex_);
    if (!admission_.config().enabled) return authError("Direct access has expired.", 401);
  }
  std::string presented;
  try {
    auto object = requestJSONObject(body);
    auto it = object.find("token");
    if (it == object.end() || !it->is_string()) return authError("Enter the passcode to connect.", 400);
    presented = it->get<std::string>();
  } catch (const std::exception&) {
    return authError("Enter the passcode to connect.", 400);
  }
  DirectAdmission::Verdict verdict;
  std::string token;
  {
    std::lock_guard lock(mutex_);
    verdict = admission_.checkToken(client, trim(presented, " \t\r\n\v\f"));
    token = admission_.config().token;
  }
  if (verdict == DirectAdmission::Verdict::rateLimited)
    return authError("Too many failed attempts. Try again in a minute.", 429);
  if (verdict == DirectAdmission::Verdict::refused) return authError("Incorrect passcode.", 401);
  try {
    return jsonResponse(nlohmann::json{{"ok", true}}, 200, {{"Set-Cookie", DirectAdmission::cookieFor(token)}});
  } catch (const std::exception& e) {
    return errorResponse(e.what(), 500);
  }
}

bool HostHTTPServer::originMatches(const std::string* header, std::string_view expected) {
  return header && asciiLower(*header) == asciiLower(expected);
}

// ---- Routing ----------------------------------------------------------------------------------------------

asio::awaitable<std::string> HostHTTPServer::readBody(HTTPRequest& request, size_t limit) {
  if (request.contentLength && *request.contentLength > static_cast<int64_t>(limit)) throw HTTPBodyError();
  std::string body;
  if (request.contentLength) body.reserve(static_cast<size_t>(*request.contentLength));
  while (auto piece = co_await request.connection->readBodyChunk()) {
    if (body.size() + piece->size() > limit) throw HTTPBodyError();
    body.append(*piece);
  }
  co_return body;
}

HostRequest HostHTTPServer::requestForHandler(std::string method, std::string path, bool isLocal, bool isDirect,
                                              std::optional<std::string> clientAddress, std::string host) {
  HostRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.isLocal = isLocal;
  r.isDirect = isDirect;
  if (isDirect) {
    std::lock_guard lock(mutex_);
    r.directToken = admission_.config().token;
  }
  r.clientAddress = std::move(clientAddress);
  r.host = std::move(host);
  return r;
}

asio::awaitable<HostResponse> HostHTTPServer::route(HTTPRequest& request, bool isLocal, bool isDirect,
                                                    std::string origin, std::optional<std::string> clientAddress,
                                                    std::string host, bool authorised) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  if (path == "/api/files/upload" && method == "POST") {
    if (!originMatches(request.header("origin"), origin))
      co_return errorResponse("Open this action from Marrowkite.", 403);
    co_return co_await handleUpload(request);
  }
  if (path == "/api/files/download" && method == "GET") co_return co_await handleDownload(request);
  if (startsWith(path, "/api/")) {
    if (method != "GET" && !originMatches(request.header("origin"), origin))
      co_return errorResponse("Open this action from Marrowkite.", 403);
    const size_t limit = path == "/api/clipboard" ? kClipboardBodyLimit : kAPIBodyLimit;
    HostRequest hostRequest =
        requestForHandler(method, path, isLocal, isDirect, std::move(clientAddress), std::move(host));
    hostRequest.query = request.query;
    std::exception_ptr failure;
    try {
      hostRequest.body = co_await readBody(request, limit);
    } catch (...) {
      failure = std::current_exception();
    }
    HostResponse response;
    if (!failure) {
      try {
        if (!options_.handler) throw std::runtime_error("Unknown endpoint.");
        response = co_await options_.handler(std::move(hostRequest));
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const HTTPBodyError&) {
        co_return errorResponse("Request body too large.", 413);
      } catch (const asio::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
      } catch (...) {
      }
      co_return errorResponse(describe(failure, "Request failed."), 400);
    }
    co_return response;
  }
  if (method == "GET" || method == "HEAD")
    co_return co_await serveWebRoot(request, isLocal, isDirect, clientAddress, host, authorised);
  co_return errorResponse("Method not supported.", 405);
}

}  // namespace mk

#include "host/api_router.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "host/host_controller.h"
#include "host/status_documents.h"
#include "net/direct_network.h"
#include "net/lan.h"
#include "sys/errors.h"
#include "sys/json_readers.h"
#include "sys/resources.h"
#include "sys/runtime.h"
#include "sys/text_checks.h"
#include "update/app_updater.h"
#include "sys/text.h"

namespace mk {

namespace {

using nlohmann::json;

// A request with its body already read as a JSON object (or found not to be one) where it arrived, so that
// a large body never holds up the main actor.
struct RoutedRequest : HostRequest {
  std::optional<json> bodyJSON;
};

// Bodies from this size on are given back to the system once their request is done: the allocator would
// otherwise keep megabytes of freed heap resident for good.
constexpr size_t kLargeBody = 1u << 20;

const json& bodyObject(const RoutedRequest& r) {
  if (!r.bodyJSON) throw PlatformError("Invalid JSON object.", 400);
  return *r.bodyJSON;
}


std::vector<std::string> pieces(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t pos = path.find('/', start);
    if (pos == std::string::npos) pos = path.size();
    if (pos > start) out.push_back(path.substr(start, pos - start));
    start = pos + 1;
  }
  return out;
}

bool isFrameRate(int64_t fps) { return fps == 30 || fps == 60 || fps == 90 || fps == 120; }

std::optional<std::string> stringMember(const json& o, const char* key) {
  auto it = o.find(key);
  if (it != o.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// A decimal text that parses completely as a floating-point number in every locale; leading blanks do not.
std::optional<double> queryDouble(const std::map<std::string, std::string>& q, const char* key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  return parseFloatingPoint(it->second);
}

[[noreturn]] void unknownEndpoint() { throw PlatformError("Unknown endpoint.", 404); }

RequestOrigin originOf(const RoutedRequest& r) { return {r.isLocal, r.isDirect, r.clientAddress}; }

bool isHevcLevel(int64_t v) {
  for (int64_t k : {90, 93, 120, 123, 150, 153, 156, 180, 183, 186})
    if (v == k) return true;
  return false;
}

asio::awaitable<json> startOffer(HostController& host, const RoutedRequest& r) {
  const json& body = bodyObject(r);
  auto sdp = stringMember(body, "sdp");
  auto displayID = stringMember(body, "displayID");
  auto fps = jsonInt(body, "fps");
  auto audio = jsonBool(body, "audio");
  if (!sdp || !displayID || !fps || !audio) throw PlatformError("Invalid offer payload.", 400);
  auto display = host.resolveDisplayID(*displayID);
  if (!display) throw PlatformError("This display is unavailable.", 404);
  if (!isFrameRate(*fps)) throw PlatformError("Unsupported frame rate.", 400);

  SessionStartRequest start;
  start.offer = *sdp;
  start.displayID = *display;
  start.fps = static_cast<int>(*fps);
  start.maxBitrateMbps = optionalJSONInt(body, "maxBitrateMbps");
  start.showCursor = optionalJSONBool(body, "showCursor").value_or(false);
  start.codec = optionalJSONString(body, "codec");
  start.preferredCodec = optionalJSONString(body, "preferredCodec");
  if (auto level = optionalJSONInt(body, "hevcLevel"); level && isHevcLevel(*level)) start.hevcLevel = int(*level);
  auto maxWidth = optionalJSONInt(body, "maxWidth");
  auto maxHeight = optionalJSONInt(body, "maxHeight");
  if (maxWidth && maxHeight && *maxWidth >= 1 && *maxHeight >= 1) {
    // Range-checked before narrowing: the cap only ever shrinks the picture.
    auto side = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 320, 1 << 20)); };
    start.maxSize = std::make_pair(side(*maxWidth), side(*maxHeight));
  }
  optionalJSONBool(body, "trace");
  start.switchDirection = optionalJSONBool(body, "switchDirection").value_or(false);
  start.clientAddress = r.clientAddress;

  if (r.isDirect) {
    if (!host.isCurrentDirectToken(r.directToken))
      throw PlatformError("Direct access has expired.", 401);
    auto address = advertisedDirectHost(r.host, r.clientAddress);
    if (!address) throw PlatformError("No active IPv4 interface available for Direct Network.", 500);
    start.hostAddresses = {*address};
    start.direct = true;
    start.switchDirection = false;
  } else {
    std::optional<ViewerIdentity> identity;
    if (host.access()) identity = identifyViewerFromAccess(r.clientAddress, *host.access());
    if (!identity) identity = co_await host.identifyViewerDetached(r.clientAddress);
    start.hostAddresses = identity->hostAddresses;
    start.viewer = identity->viewer;
  }
  SessionStartResult result = co_await host.media().startSession(std::move(start));
  co_return json{{"sessionID", result.sessionID}, {"sdp", result.sdp}};
}

asio::awaitable<json> offer(HostController& host, const RoutedRequest& r) {
  // Before anything else: even an offer that is refused wakes the display.
  host.declareUserActivity();
  try {
    co_return co_await startOffer(host, r);
  } catch (const std::exception& e) {
    host.media().setLastSessionError(e.what());
    throw;
  }
}

asio::awaitable<json> sessionAction(HostController& host, const RoutedRequest& r) {
  auto p = pieces(r.path);
  if (p.size() != 4) unknownEndpoint();
  const json& body = bodyObject(r);
  const std::string& id = p[2];
  const std::string& action = p[3];
  if (action == "audio") {
    auto sdp = stringMember(body, "sdp");
    if (!sdp) throw PlatformError("Invalid audio offer.", 400);
    auto answer = co_await host.media().renegotiateAudio(id, *sdp);
    if (!answer) throw PlatformError("Session closed.", 404);
    co_return json{{"sdp", *answer}};
  }
  if (action == "display" || action == "stream") {
    std::optional<uint32_t> display;
    if (action == "display") {
      auto displayId = optionalJSONString(body, "displayId");
      if (displayId) display = host.resolveDisplayID(*displayId);
      if (!display) throw PlatformError("Display not found.", 404);
    }
    auto bitrate = optionalJSONInt(body, "maxBitrateMbps");
    bool updateBitrate = optionalJSONBool(body, "updateBitrate").value_or(false);
    auto fps = optionalJSONInt(body, "fps");
    if (fps && !isFrameRate(*fps)) throw PlatformError("Unsupported frame rate.", 400);
    auto showCursor = optionalJSONBool(body, "showCursor");
    bool ok = display ? co_await host.media().switchSessionDisplay(id, *display, bitrate, updateBitrate, fps, showCursor)
                      : co_await host.media().updateSessionSettings(id, bitrate, updateBitrate, fps, showCursor);
    if (!ok) throw PlatformError("Session closed.", 404);
    co_return json::object();
  }
  unknownEndpoint();
}

asio::awaitable<json> wake(HostController& host, const RoutedRequest& r) {
  if (r.isDirect) throw PlatformError("Tailnet access required.", 403);
  const json& body = bodyObject(r);
  if (r.isLocal) {
    auto peer = optionalJSONString(body, "peer");
    if (peer && !peer->empty()) co_return co_await host.wakePeer(*peer);
  }
  auto mac = stringMember(body, "mac");
  auto normalized = mac ? normalizeMAC(*mac) : std::nullopt;
  if (!normalized) throw PlatformError("Invalid MAC address. Expected XX:XX:XX:XX:XX:XX.", 400);
  auto broadcast = optionalJSONString(body, "broadcast");
  co_return co_await host.sendWake(*normalized, broadcast);
}

asio::awaitable<json> direct(HostController& host, const RoutedRequest& r) {
  if (!r.isLocal) throw PlatformError("Local access required.", 403);
  const json& body = bodyObject(r);
  auto enabled = optionalJSONBool(body, "enabled");
  bool rotate = optionalJSONBool(body, "rotateToken").value_or(false);
  auto port = optionalJSONInt(body, "port");
  if (port && (*port < 1024 || *port > 65535)) throw PlatformError("Direct port must be between 1024 and 65535.", 400);
  std::optional<uint16_t> p;
  if (port) p = static_cast<uint16_t>(*port);
  co_await host.updateDirect(enabled, p, rotate);
  co_return host.directStateJSON(true);
}

asio::awaitable<json> dropTarget(HostController& host, const RoutedRequest& r) {
  std::optional<double> x, y;
  std::optional<std::string> display;
  if (r.method == "POST") {
    const json& body = bodyObject(r);
    x = jsonDouble(body, "x");
    y = jsonDouble(body, "y");
    display = stringMember(body, "display");
  } else {
    x = queryDouble(r.query, "x");
    y = queryDouble(r.query, "y");
    if (auto it = r.query.find("display"); it != r.query.end()) display = it->second;
  }
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y))
    throw PlatformError("Supply finite x and y coordinates.", 400);
  co_return co_await host.dropTargetAt(display, *x, *y);
}

asio::awaitable<json> postClipboard(HostController& host, const RoutedRequest& r) {
  const json& body = bodyObject(r);
  auto text = stringMember(body, "text");
  auto html = stringMember(body, "html");
  if (text || html) {
    host.setClipboard(text, html);
    co_return json::object();
  }
  std::optional<std::vector<std::string>> files;
  if (auto it = body.find("files"); it != body.end() && it->is_array()) {
    std::vector<std::string> names;
    bool allStrings = true;
    for (const auto& e : *it) {
      if (!e.is_string()) {
        allStrings = false;
        break;
      }
      names.push_back(e.get<std::string>());
    }
    if (allStrings) files = std::move(names);
  }
  if (!files) throw PlatformError("Expected clipboard text, html, or files.", 400);
  bool paste = jsonBool(body, "paste").value_or(false);
  auto x = jsonDouble(body, "x");
  auto y = jsonDouble(body, "y");
  if (paste && x && y && std::isfinite(*x) && std::isfinite(*y)) {
    auto display = stringMember(body, "display");
    co_return co_await host.pasteOrDropFiles(*files, std::move(display), *x, *y);
  }
  host.stageClipboardFiles(*files);
  co_return json::object();
}

asio::awaitable<json> displays(HostController& host, const RoutedRequest& r) {
  const json& body = bodyObject(r);
  auto w = jsonInt(body, "width");
  auto h = jsonInt(body, "height");
  auto hi = jsonBool(body, "hiDPI");
  if (!w || !h || !hi) throw PlatformError("Supply width, height and hiDPI.", 400);
  auto self = host.shared_from_this();
  co_await host.displays().createVirtualDisplay(*w, *h, *hi);
  host.clearDisplayError();
  std::optional<json> doc;
  if (auto id = host.resolveDisplayID("virtual")) doc = host.displays().displayJSON(*id, std::nullopt);
  if (!doc) throw PlatformError("The virtual display is unavailable.", 500);
  co_return *doc;
}

asio::awaitable<json> displayMode(HostController& host, const RoutedRequest& r) {
  auto p = pieces(r.path);
  std::optional<uint32_t> display;
  if (p.size() == 4) display = host.resolveDisplayID(p[2]);
  if (!display) throw PlatformError("This display is unavailable.", 404);
  const json& body = bodyObject(r);
  auto self = host.shared_from_this();
  if (optionalJSONBool(body, "restore").value_or(false)) {
    co_await host.displays().restoreDisplay(*display, false);
  } else {
    auto w = optionalJSONInt(body, "width");
    auto h = optionalJSONInt(body, "height");
    auto hi = optionalJSONBool(body, "hiDPI");
    if (!w || !h || !hi) throw PlatformError("Supply width, height and hiDPI, or request restore.", 400);
    co_await host.displays().setDisplayMode(*display, *w, *h, *hi);
  }
  co_await host.media().refreshCaptureOnDisplay(*display);
  auto doc = host.displays().displayJSON(*display, std::nullopt);
  if (!doc) throw PlatformError("This display is unavailable.", 404);
  co_return *doc;
}

json removeDisplay(HostController& host, const RoutedRequest& r) {
  const std::string id = r.path.substr(std::string_view("/api/displays/").size());
  bool found = false;
  for (const auto& d : host.displaysJSON())
    found = found || (d.value("isVirtual", false) && d.value("id", "") == id);
  if (!found) throw PlatformError("Virtual display not found.", 404);
  host.displays().removeVirtualDisplay();
  return json::object();
}

asio::awaitable<json> dispatch(HostController& host, const RoutedRequest& r) {
  const std::string& m = r.method;
  const std::string& path = r.path;
  if (m == "GET" && path == "/api/device") co_return deviceDocument(host, originOf(r));
  if (m == "GET" && path == "/api/control-state") co_return controlStateDocument(host, originOf(r));
  if (m == "POST" && path == "/api/control-state") co_return switchDirectionDocument(host, originOf(r));
  if (m == "GET" && path == "/api/status") {
    RequestOrigin origin = originOf(r);
    co_return co_await statusDocument(host, std::move(origin));
  }
  if (m == "POST" && path == "/api/wake") co_return co_await wake(host, r);
  if (m == "POST" && path == "/api/update/check") {
    if (!r.isLocal) throw PlatformError("Local access required.", 403);
    auto error = co_await host.updater().checkForUpdates(true, false);
    json doc{{"ok", !error.has_value()}, {"update", host.updater().statusJSON()}};
    if (error) doc["error"] = *error;
    co_return doc;
  }
  if (m == "POST" && path == "/api/update/install") {
    if (!host.updater().installAvailableUpdate()) throw PlatformError("No update available.", 409);
    co_return json{{"update", host.updater().statusJSON()}};
  }
  if (m == "POST" && path == "/api/direct") co_return co_await direct(host, r);
  if (m == "POST" && path == "/api/offer") co_return co_await offer(host, r);
  if (m == "POST" && startsWith(path, "/api/sessions/")) co_return co_await sessionAction(host, r);
  if (m == "GET" && startsWith(path, "/api/sessions/") && endsWith(path, "/stats")) {
    auto p = pieces(path);
    if (p.size() != 4) throw PlatformError("Session closed.", 404);
    auto stats = co_await host.media().sessionStats(p[2]);
    if (!stats) throw PlatformError("Session closed.", 404);
    co_return *stats;
  }
  if (m == "DELETE" && startsWith(path, "/api/sessions/")) {
    host.media().removeSession(path.substr(std::string_view("/api/sessions/").size()));
    co_return json::object();
  }
  if ((m == "GET" || m == "POST") && path == "/api/drop-target") co_return co_await dropTarget(host, r);
  if (m == "GET" && path == "/api/clipboard") {
    auto read = host.clipboardText();
    std::string text = co_await std::move(read);
    co_return json{{"text", std::move(text)}};
  }
  if (m == "POST" && path == "/api/clipboard") co_return co_await postClipboard(host, r);
  if (m == "POST" && path == "/api/displays") co_return co_await displays(host, r);
  if (m == "POST" && startsWith(path, "/api/displays/") && endsWith(path, "/mode"))
    co_return co_await displayMode(host, r);
  if (m == "DELETE" && startsWith(path, "/api/displays/")) co_return removeDisplay(host, r);
  unknownEndpoint();
}

asio::awaitable<HostResponse> routeOnMainActor(std::shared_ptr<HostController> host,
                                               std::shared_ptr<const RoutedRequest> request) {
  try {
    json doc = co_await dispatch(*host, *request);
    co_return jsonResponse(doc, 200);
  } catch (const ReverseControlActive&) {
    co_return errorResponse("Another device is already controlling this host.", 409, "reverse-control");
  } catch (const PlatformError& e) {
    co_return errorResponse(e.what(), e.status());
  } catch (const std::exception& e) {
    co_return errorResponse(e.what(), 500);
  }
}

}  // namespace

asio::awaitable<HostResponse> handleAPIRequest(std::shared_ptr<HostController> host, HostRequest request) {
  const bool large = request.body.size() >= kLargeBody;
  // Whichever side lets go last frees the body and its document; a large one is then handed back to the
  // system off the main actor.
  std::shared_ptr<RoutedRequest> routed(new RoutedRequest{std::move(request), std::nullopt}, [large](RoutedRequest* r) {
    delete r;
    if (large) asio::post(sharedPool(), [] { releaseFreedMemory(); });
  });
  // Read here, on the connection's own queue: an 11 MB body takes the parser a while.
  if (!routed->body.empty()) routed->bodyJSON = requestJSONObjectIfValid(routed->body);
  // No route reads the text again once it is a document: it need not stay beside it for the whole route.
  if (routed->bodyJSON) std::string().swap(routed->body);
  Executor ex = host->executor();
  std::shared_ptr<const RoutedRequest> shared = std::move(routed);
  auto work = routeOnMainActor(std::move(host), std::move(shared));
  auto op = asio::co_spawn(ex, std::move(work), asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace mk

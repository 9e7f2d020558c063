// POST /api/offer: every refusal with its exact status and message, and what an accepted offer hands to the
// session start.
#include "hostctl_fixture.h"
#include "host/api_router.h"

using namespace mk;
using namespace mk::test;
using nlohmann::json;

namespace {

// Each test starts with one display, numbered 77 and named "vnc-0", Direct access switched on at
// port 9000, and a tailnet where this machine has two addresses and one peer, n1. The offers below
// reach display 77 both as "main" and as "vnc-0".
struct OfferRouteTest : ControllerFixture {
  void SetUp() override {
    screens->addDisplay(77, "vnc-0", {mode(1, 1280, 720, 60)}, 0, true);
    makeHost();
    run(host->updateDirect(true, 9000, false));
    TSAccess access;
    // The IPv6 address stands first here, so the accepted offers can report IPv4 first only if the
    // order is changed on the way to the session start.
    access.addresses = {"fd7a::1", "100.64.0.1"};
    TSAccess::Node viewer;
    viewer.id = "n1";
    // Has to equal the client address that offer() sends for a tailnet request: the accepted
    // offers expect the viewer n1 to be found by it.
    viewer.addresses = {"100.64.0.7"};
    viewer.os = "linux";
    access.peerNodes = {viewer};
    host->accessObtained(access);
  }

  // Sends one offer through the router and waits for the response. The direct flag picks the whole
  // origin together: client address, Host header and token. A tailnet offer carries no token, and
  // the token argument is then ignored.
  HostResponse offer(bool direct, const std::string& body, std::optional<std::string> token = std::nullopt) {
    HostRequest r;
    r.method = "POST";
    r.path = "/api/offer";
    r.body = body;
    r.isDirect = direct;
    r.clientAddress = direct ? "192.168.1.9" : "100.64.0.7";
    // The test is whether a token was given, not whether it has text: an empty string goes out as
    // an empty token, while nullopt takes the host's token as it is at the time of the call.
    if (direct) r.directToken = token ? token : std::optional<std::string>(host->directConfig().token);
    r.host = direct ? "192.168.1.20:9000" : "host.tailnet.ts.net";
    return run(handleAPIRequest(host, std::move(r)));
  }
};

// A valid offer with further members appended, so a row has to spell out only what it adds:
// "codec": 264 goes in after "audio": true. Nothing is replaced, so a member named again would
// appear twice.
std::string body(const std::string& members) {
  return R"({"sdp": "v=0", "displayID": "main", "fps": 60, "audio": true)" + (members.empty() ? "" : ", " + members) +
         "}";
}

TEST_F(OfferRouteTest, RefusalsCarryTheirStatusAndMessage) {
  struct Row {
    std::string body;
    std::optional<std::string> token;  // Direct token; none: the current one
    int status;
    const char* error;
  };
  const std::string stale = "0123456789abcdef";
  // Rows with more than one fault pin the order of the checks: "VNC-0" at 45 fps gives 404 and not
  // 400, which also shows that display names match by case. A frame rate of 59.94 or 1e300 already
  // fails as payload, whereas 45, 0 and 240 are readable and fail as rates.
  const Row rows[] = {
      {"not json", {}, 400, "Invalid JSON object."},
      {"[1, 2]", {}, 400, "Invalid JSON object."},
      {R"({"displayID": "main", "fps": 60, "audio": true})", {}, 400, "Invalid offer payload."},
      {R"({"sdp": 5, "displayID": "main", "fps": 60, "audio": true})", {}, 400, "Invalid offer payload."},
      {R"({"sdp": "v=0", "displayID": 1, "fps": 60, "audio": true})", {}, 400, "Invalid offer payload."},
      {R"({"sdp": "v=0", "displayID": "main", "fps": "60", "audio": true})", {}, 400, "Invalid offer payload."},
      {R"({"sdp": "v=0", "displayID": "main", "fps": 59.94, "audio": true})", {}, 400, "Invalid offer payload."},
      {R"({"sdp": "v=0", "displayID": "main", "fps": 1e300, "audio": true})", {}, 400, "Invalid offer payload."},
      {R"({"sdp": "v=0", "displayID": "main", "fps": 60, "audio": 1})", {}, 400, "Invalid offer payload."},
      {R"({"sdp": "v=0", "displayID": "main", "fps": 60})", {}, 400, "Invalid offer payload."},
      // The display comes before the frame rate.
      {R"({"sdp": "v=0", "displayID": "VNC-0", "fps": 45, "audio": true})", {}, 404, "This display is unavailable."},
      {R"({"sdp": "v=0", "displayID": "virtual", "fps": 60, "audio": true})", {}, 404, "This display is unavailable."},
      {R"({"sdp": "v=0", "displayID": "main", "fps": 45, "audio": true})", {}, 400, "Unsupported frame rate."},
      {R"({"sdp": "v=0", "displayID": "vnc-0", "fps": 0, "audio": true})", {}, 400, "Unsupported frame rate."},
      {R"({"sdp": "v=0", "displayID": "main", "fps": 240, "audio": true})", {}, 400, "Unsupported frame rate."},
      // Optional members: wrong types name their key, in reading order.
      {body(R"("maxBitrateMbps": "10")"), {}, 400, "Invalid maxBitrateMbps."},
      {body(R"("maxBitrateMbps": 2.5)"), {}, 400, "Invalid maxBitrateMbps."},
      {body(R"("showCursor": "yes")"), {}, 400, "Invalid showCursor."},
      {body(R"("codec": 264)"), {}, 400, "Invalid codec."},
      {body(R"("preferredCodec": true)"), {}, 400, "Invalid preferredCodec."},
      {body(R"("hevcLevel": "153")"), {}, 400, "Invalid hevcLevel."},
      {body(R"("maxWidth": 1280.5, "maxHeight": 720)"), {}, 400, "Invalid maxWidth."},
      {body(R"("maxWidth": 1280, "maxHeight": [720])"), {}, 400, "Invalid maxHeight."},
      {body(R"("trace": "on")"), {}, 400, "Invalid trace."},
      {body(R"("switchDirection": 1)"), {}, 400, "Invalid switchDirection."},
      {body(R"("showCursor": 1, "trace": "x")"), {}, 400, "Invalid showCursor."},
      // The Direct token is checked after the body, as exact text.
      {body(""), stale, 401, "Direct access has expired."},
      {body(""), std::string(""), 401, "Direct access has expired."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    // All rows share one host, so the counter is compared with its value just before this offer.
    const int woken = power->activity;
    auto res = offer(true, row.body, row.token);
    EXPECT_EQ(power->activity, woken + 1) << "even a refused offer declares user activity";
    EXPECT_EQ(res.status, row.status) << res.body;
    // Parsing without exceptions turns an unreadable body into a failed comparison instead of a
    // throw. The whole object is compared, so an extra member beside "error" fails too.
    EXPECT_EQ(json::parse(res.body, nullptr, false), (json{{"error", row.error}}));
    EXPECT_EQ(media->lastError, row.error) << "every refused offer is the last session error";
    EXPECT_TRUE(media->starts.empty()) << "no refused offer reaches the session start";
  }
}

TEST_F(OfferRouteTest, TokenForAnotherConfigurationExpires) {
  // Copied before the update, since the host no longer accepts this token afterwards.
  const std::string token = host->directConfig().token;
  run(host->updateDirect(std::nullopt, std::nullopt, true));
  auto res = offer(true, body(""), token);
  EXPECT_EQ(res.status, 401);
  run(host->updateDirect(false, std::nullopt, false));
  // The token is read again after the change, so the refusal comes from Direct access being off
  // and not from an outdated token.
  res = offer(true, body(""), host->directConfig().token);
  EXPECT_EQ(res.status, 401) << "Direct access switched off after the browser was admitted";
}

TEST_F(OfferRouteTest, AcceptedOfferCarriesTheConvertedMembers) {
  struct Row {
    std::string members;
    std::optional<std::pair<int, int>> maxSize;
    std::optional<int> hevcLevel;
    bool showCursor;
    bool switchDirection;
  };
  // Unusable optional values are adjusted or dropped here, not refused. A size of 200 by 100
  // becomes 320 by 320, as each side is raised to at least 320. A zero side or a missing height
  // leaves no size at all, level 155 is dropped while 153 is kept, and null counts as absent.
  const Row rows[] = {
      {"", std::nullopt, std::nullopt, false, false},
      {R"("fps": 60.0, "showCursor": true, "switchDirection": true)", std::nullopt, std::nullopt, true, true},
      {R"("maxWidth": 200, "maxHeight": 100)", std::make_pair(320, 320), std::nullopt, false, false},
      {R"("maxWidth": 0, "maxHeight": 900)", std::nullopt, std::nullopt, false, false},
      {R"("maxWidth": 1920)", std::nullopt, std::nullopt, false, false},
      {R"("maxWidth": 1920, "maxHeight": 1080)", std::make_pair(1920, 1080), std::nullopt, false, false},
      {R"("hevcLevel": 155)", std::nullopt, std::nullopt, false, false},
      {R"("hevcLevel": 153, "trace": true)", std::nullopt, 153, false, false},
      {R"("maxBitrateMbps": null, "codec": null)", std::nullopt, std::nullopt, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.members);
    // Emptied for each row, so that exactly one start below belongs to this offer.
    media->starts.clear();
    std::string b = body(row.members);
    // body() already holds an "fps", so a row with its own gets a fresh object instead of a
    // duplicate key. Its 60.0 is accepted as the whole number 60.
    if (row.members.find("\"fps\"") != std::string::npos)
      b = R"({"sdp": "v=0", "displayID": "vnc-0", "audio": false, )" + row.members + "}";
    auto res = offer(false, b);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json::parse(res.body), (json{{"sessionID", "S1"}, {"sdp", "v=0 answer"}}));
    ASSERT_EQ(media->starts.size(), 1u);
    const SessionStartRequest& s = media->starts[0];
    EXPECT_EQ(s.displayID, 77u);
    EXPECT_EQ(s.fps, 60);
    EXPECT_EQ(s.maxSize, row.maxSize);
    EXPECT_EQ(s.hevcLevel, row.hevcLevel);
    EXPECT_EQ(s.showCursor, row.showCursor);
    EXPECT_EQ(s.switchDirection, row.switchDirection);
    EXPECT_FALSE(s.direct);
    ASSERT_TRUE(s.viewer);
    EXPECT_EQ(s.viewer->id, "n1");
    EXPECT_EQ(s.hostAddresses, (std::vector<std::string>{"100.64.0.1", "fd7a::1"})) << "IPv4 first";
  }
}

TEST_F(OfferRouteTest, OfferFromThisMachineOrAnUnknownViewer) {
  // Built by hand because offer() sends the peer's address for a tailnet request, and this one
  // must come from the host itself.
  HostRequest r;
  r.method = "POST";
  r.path = "/api/offer";
  r.body = body("");
  r.clientAddress = "100.64.0.1";  // this machine's own tailnet address
  r.host = "host.tailnet.ts.net";
  auto res = run(handleAPIRequest(host, r));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(json::parse(res.body)["error"], "This is your own computer. Choose another desktop from the Marrowkite menu.");

  // The offer itself is valid, so it gets as far as the session start, and the exception thrown
  // there becomes the 409 with its extra "code" member.
  media->onStart = [](const SessionStartRequest&) -> SessionStartResult { throw ReverseControlActive(); };
  res = offer(false, body(""));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(json::parse(res.body), (json{{"error", "Another device is already controlling this host."},
                                        {"code", "reverse-control"}}));
  EXPECT_EQ(media->lastError, "Another device is already controlling this host.");
}

TEST_F(OfferRouteTest, DisplayActionSwitchesToTheResolvedDisplay) {
  media->sessions = {{"s1", false, {}}};
  HostRequest r;
  r.method = "POST";
  r.path = "/api/sessions/s1/display";
  // This route reads "displayId", unlike the offer's "displayID".
  r.body = R"({"displayId": "vnc-0", "fps": 30})";
  r.isLocal = true;
  r.host = "127.0.0.1:17581";
  auto res = run(handleAPIRequest(host, r));
  EXPECT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(media->switches.size(), 1u);
  // The name has been resolved to the display's number by the time the switch is asked for.
  EXPECT_EQ(media->switches[0], (std::pair<std::string, uint32_t>{"s1", 77}));
  // The same display under the offer's spelling of the key is not found, although "vnc-0" exists.
  r.body = R"({"displayID": "vnc-0"})";
  res = run(handleAPIRequest(host, r));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(json::parse(res.body)["error"], "Display not found.");
}

}  // namespace

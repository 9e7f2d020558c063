// A tailnet viewer's offer goes through the real session start: the viewer's own host (a TLS responder of the
// test with its own CA, reached through the injected node list and the probe's trust and connect-to options)
// decides whether the offer is refused for reverse control.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <fstream>
#include <sstream>

#include "host/api_router.h"
#include "host/host_controller.h"
#include "media/kitertc_session.h"
#include "media/media_engine_service.h"
#include "sys/audio/audio_tap.h"
#include "sys/runtime.h"
#include "test_support.h"
#include "tls_responder.h"
#include "update/app_updater.h"
#include "xvnc_server.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPeerName = "peer.example.ts.net";
constexpr const char* kViewerAddress = "100.64.0.7";


struct ReverseControlOffer : ::testing::Test {
  static void SetUpTestSuite() {
    dir_ = new mk::test::TempDir();
    ca_ = new mk::test::TestCA(*dir_);
    leaf_ = ca_->issue(kPeerName, "peer");
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_FALSE(x.name().empty()) << x.error();
    mk::MainActor::install(ctx.get_executor());
  }

  // A host whose tailnet holds this machine and the viewer's node, with the real media engine behind it.
  std::shared_ptr<mk::HostController> makeHost(const mk::test::TlsResponder& peer) {
    mk::HostControllerOptions o;
    o.settingsFile = dir.path() / "settings.json";
    o.updater = &updater;
    o.executor = ctx.get_executor();
    o.powerSupplyRoot = dir.path() / "power";
    auto host = mk::HostController::create(o);

    mk::TSAccess access;
    access.url = "https://this.example.ts.net";
    access.addresses = {"100.64.0.1", "fd7a:115c:a1e0::1"};
    mk::TSAccess::Node viewer;
    viewer.id = "nViewer";
    viewer.addresses = {kViewerAddress};
    viewer.online = true;
    viewer.os = "linux";
    viewer.dnsName = std::string(kPeerName) + ".";
    access.peerNodes = {viewer};
    host->accessObtained(access);

    mk::KiteRTCDependencies deps;
    deps.mainExecutor = ctx.get_executor();
    deps.audioTapFactory = [] { return std::make_unique<mk::NoneAudioTap>(); };
    mk::MediaEngineServiceOptions m;
    m.main = ctx.get_executor();
    m.backend = std::make_shared<mk::KiteRTCBackend>(true, deps);
    m.displayName = x.name();
    m.watchDisplays = false;
    m.videoEncoderAvailable = [this] { return encoderAvailable; };
    m.peerRequests.caFile = ca_->cert();
    m.peerRequests.connectTo = {std::string(kPeerName) + ":7443:127.0.0.1:" + std::to_string(peer.port())};
    // How the tailnet carries the viewer's traffic, as the path cache would report it.
    m.networkPath = [](std::string node) -> asio::awaitable<std::optional<std::string>> {
      if (node == "nViewer") co_return std::optional<std::string>("relay:fra");
      co_return std::nullopt;
    };
    auto service = std::make_unique<mk::MediaEngineService>(std::move(m));
    media = service.get();
    host->setMediaService(std::move(service));
    return host;
  }

  mk::HostResponse call(const std::shared_ptr<mk::HostController>& host, std::string method, std::string path,
                        std::string body = "") {
    mk::HostRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.clientAddress = kViewerAddress;
    r.host = "this.example.ts.net";
    // Runs until the answer is there, not until the context is idle: a negotiated session keeps its liveness
    // monitor and the probe its time-out timer on the context.
    std::optional<mk::HostResponse> out;
    asio::co_spawn(ctx, mk::handleAPIRequest(host, std::move(r)),
                   [&](std::exception_ptr, mk::HostResponse response) { out = std::move(response); });
    ctx.restart();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!out && std::chrono::steady_clock::now() < end) ctx.run_one_for(50ms);
    if (!out) throw std::runtime_error("no answer within 30 s");
    return std::move(*out);
  }

  static json bodyOf(const mk::HostResponse& r) { return json::parse(r.body, nullptr, false); }

  mk::test::XvncServer x;
  mk::test::ScopedEnv display{"DISPLAY", x.name().c_str()};
  mk::test::TempDir dir;
  asio::io_context ctx;
  mk::AppUpdater updater;
  mk::MediaEngineService* media = nullptr;
  bool encoderAvailable = true;  // what the media engine is told about its encoders

  static mk::test::TempDir* dir_;
  static mk::test::TestCA* ca_;
  static std::pair<std::string, std::string> leaf_;
};

mk::test::TempDir* ReverseControlOffer::dir_ = nullptr;
mk::test::TestCA* ReverseControlOffer::ca_ = nullptr;
std::pair<std::string, std::string> ReverseControlOffer::leaf_;

using R = mk::test::TlsResponder;

}  // namespace

TEST_F(ReverseControlOffer, OnlyAViewingPeerRefusesAndADirectionSwitchPostsToIt) {
  struct Case {
    const char* what;
    std::string reply;
    bool switchDirection;
    bool refused;
    const char* method;
  } cases[] = {
      {"peer viewing", R::reply(200, R"({"viewing": true})"), false, true, "GET"},
      {"viewing 1 is no boolean", R::reply(200, R"({"viewing": 1})"), false, false, "GET"},
      {"peer not viewing", R::reply(200, R"({"viewing": false})"), false, false, "GET"},
      {"direction switch to a viewing peer", R::reply(200, R"({"viewing": true})"), true, false, "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    R peer(leaf_.first, leaf_.second);
    peer.route("/api/control-state", c.reply);
    auto host = makeHost(peer);
    json offer = {{"sdp", mk::test::recordedOffer()}, {"displayID", "main"}, {"fps", 30}, {"audio", true},
                  {"switchDirection", c.switchDirection}};
    auto r = call(host, "POST", "/api/offer", offer.dump());
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].path, "/api/control-state");
    if (std::string(c.method) == "POST")
      EXPECT_EQ(reqs[0].headers["origin"], "https://peer.example.ts.net:7443");
    else
      EXPECT_EQ(reqs[0].headers.count("origin"), 0u);

    if (c.refused) {
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(bodyOf(r), (json{{"error", "Another device is already controlling this host."},
                                 {"code", "reverse-control"}}));
      EXPECT_EQ(media->sessionCount(), 0u) << "the refused session is removed";
      EXPECT_EQ(media->lastSessionError(), "Another device is already controlling this host.");
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    const json answer = bodyOf(r);
    ASSERT_TRUE(answer.contains("sessionID")) << r.body;
    const std::string id = answer["sessionID"];
    EXPECT_NE(answer.value("sdp", "").find("a=fingerprint:"), std::string::npos);
    EXPECT_EQ(media->sessionCount(), 1u);

    // A negotiated session that has not connected yet: the nine members, the real encoder named, no claim of
    // hardware that is not there.
    auto stats = call(host, "GET", "/api/sessions/" + id + "/stats");
    ASSERT_EQ(stats.status, 200) << stats.body;
    const json doc = bodyOf(stats);
    for (const char* k : {"encoderImplementation", "powerEfficientEncoder", "framesPerSecond", "frameWidth",
                          "frameHeight", "framesEncoded", "totalEncodeTime", "avgEncodeMs",
                          "qualityLimitationReason"})
      EXPECT_TRUE(doc.contains(k)) << k << " in " << doc.dump();
    EXPECT_EQ(doc["powerEfficientEncoder"], false) << doc.dump();
    EXPECT_EQ(doc["qualityLimitationReason"], "none");
    EXPECT_EQ(doc["networkPath"], "relay:fra") << "the viewer node's path";
    auto status = call(host, "GET", "/api/status");
    ASSERT_EQ(bodyOf(status)["sessions"].size(), 1u) << status.body;
    EXPECT_EQ(bodyOf(status)["sessions"][0]["networkPath"], "relay:fra");

    // Ended by the viewer: the session's statistics answer the closed form.
    auto del = call(host, "DELETE", "/api/sessions/" + id);
    EXPECT_EQ(del.status, 200) << del.body;
    EXPECT_EQ(media->sessionCount(), 0u);
    auto closed = call(host, "GET", "/api/sessions/" + id + "/stats");
    EXPECT_EQ(closed.status, 404);
    EXPECT_EQ(bodyOf(closed), (json{{"error", "Session closed."}}));
  }
}

// Where no encoder can be made at all, the offer is refused before anything is registered and before the
// viewer's own host is asked about reverse control: the refusal costs the peer nothing.
TEST_F(ReverseControlOffer, WithoutAnyEncoderTheOfferIsRefusedBeforeTheProbe) {
  R peer(leaf_.first, leaf_.second);
  peer.route("/api/control-state", R::reply(200, R"({"viewing": true})"));
  auto host = makeHost(peer);
  encoderAvailable = false;
  size_t countChanges = 0;
  auto announced = media->onSessionCountChanged;
  media->onSessionCountChanged = [&countChanges, announced](size_t n) {
    ++countChanges;
    if (announced) announced(n);
  };
  json offer = {{"sdp", mk::test::recordedOffer()}, {"displayID", "main"}, {"fps", 30}, {"audio", true},
                {"switchDirection", false}};
  auto r = call(host, "POST", "/api/offer", offer.dump());
  EXPECT_EQ(bodyOf(r)["error"], "No video encoder can be made on this machine.") << r.body;
  EXPECT_TRUE(peer.requests().empty()) << "the viewer's host was never asked";
  EXPECT_EQ(countChanges, 0u) << "nothing was registered";
  EXPECT_EQ(media->sessionCount(), 0u);
  EXPECT_EQ(media->lastSessionError(), "No video encoder can be made on this machine.");

  // The same offer with an encoder goes through the probe as usual (and is refused by the viewing peer).
  encoderAvailable = true;
  r = call(host, "POST", "/api/offer", offer.dump());
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(peer.requests().size(), 1u);
}

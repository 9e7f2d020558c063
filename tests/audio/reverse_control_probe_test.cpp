// The reverse-control probe against an HTTPS responder of the test that holds a certificate of its own CA.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "media/reverse_control_probe.h"
#include "test_support.h"
#include "tls_responder.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kPeerName = "peer.example.ts.net";
constexpr const char* kPeerURL = "https://peer.example.ts.net:7443";
constexpr const char* kPeerOrigin = "https://peer.example.ts.net:7443";

class ReverseControlProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new mk::test::TempDir();
    ca_ = new mk::test::TestCA(*dir_);
    leaf_ = ca_->issue(kPeerName, "peer");
    mk::test::TestCA rogue(*dir_, "rogue");
    rogueLeaf_ = rogue.issue(kPeerName, "rogue-peer");
    otherNameLeaf_ = ca_->issue("other.example.ts.net", "other-peer");
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }

  mk::PeerRequestOptions optionsFor(const mk::test::TlsResponder& r) {
    mk::PeerRequestOptions o;
    o.caFile = ca_->cert();
    o.connectTo = {std::string(kPeerName) + ":7443:127.0.0.1:" + std::to_string(r.port())};
    return o;
  }

  // Runs the probe to its end on the real clock; gives whether it threw ReverseControlActive.
  bool probe(mk::ReverseControlPeer peer, bool post, mk::PeerRequestOptions options) {
    asio::io_context ctx;
    bool active = false;
    std::exception_ptr other;
    asio::co_spawn(ctx, mk::probeReverseControl(mk::Clock::steady(), std::move(peer), post, std::move(options)),
                   [&](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const mk::ReverseControlActive&) {
                       active = true;
                     } catch (...) {
                       other = std::current_exception();
                     }
                   });
    ctx.run();
    if (other) std::rethrow_exception(other);
    return active;
  }

  static mk::test::TempDir* dir_;
  static mk::test::TestCA* ca_;
  static std::pair<std::string, std::string> leaf_, rogueLeaf_, otherNameLeaf_;
};

mk::test::TempDir* ReverseControlProbe::dir_ = nullptr;
mk::test::TestCA* ReverseControlProbe::ca_ = nullptr;
std::pair<std::string, std::string> ReverseControlProbe::leaf_, ReverseControlProbe::rogueLeaf_,
    ReverseControlProbe::otherNameLeaf_;

using R = mk::test::TlsResponder;

}  // namespace

TEST_F(ReverseControlProbe, OnlyATrueBooleanFromAGetRefusesTheSession) {
  const std::string pad(70 * 1024, ' ');
  const std::string fits(60 * 1024, ' ');
  struct Case {
    const char* what;
    std::string reply;
    bool post;
    bool active;
  } cases[] = {
      {"viewing true", R::reply(200, R"({"viewing": true})"), false, true},
      {"viewing true with other members", R::reply(200, R"({"peer":"x","viewing":true,"n":1})"), false, true},
      {"viewing true to a direction switch", R::reply(200, R"({"viewing": true})"), true, false},
      {"viewing false", R::reply(200, R"({"viewing": false})"), false, false},
      {"viewing 1 is not a boolean", R::reply(200, R"({"viewing": 1})"), false, false},
      {"viewing \"true\" is not a boolean", R::reply(200, R"({"viewing": "true"})"), false, false},
      {"viewing null", R::reply(200, R"({"viewing": null})"), false, false},
      {"viewing missing", R::reply(200, R"({"peer": true})"), false, false},
      {"not JSON", R::reply(200, "viewing: true"), false, false},
      {"JSON with a trailing comma", R::reply(200, R"({"viewing": true,})"), false, false},
      {"top level is an array", R::reply(200, R"([{"viewing": true}])"), false, false},
      {"status 500", R::reply(500, R"({"viewing": true})"), false, false},
      {"status 201", R::reply(201, R"({"viewing": true})"), false, false},
      {"redirect is not followed", R::reply(302, "", "Location: /elsewhere\r\n"), false, false},
      {"reply over 64 KiB with a length", R::reply(200, "{\"viewing\": true" + pad + "}"), false, false},
      {"reply over 64 KiB, chunked", R::chunkedReply("{\"viewing\": true" + pad + "}"), false, false},
      {"reply of 60 KiB", R::reply(200, "{\"viewing\": true" + fits + "}"), false, true},
      {"chunked reply under the limit", R::chunkedReply(R"({"viewing": true})"), false, true},
  };
  for (const auto& c : cases) {
    R responder(leaf_.first, leaf_.second);
    responder.route("/api/control-state", c.reply);
    responder.route("/elsewhere", R::reply(200, R"({"viewing": true})"));
    EXPECT_EQ(probe({"linux", kPeerURL}, c.post, optionsFor(responder)), c.active) << c.what;
    auto reqs = responder.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.what << ": exactly one request, no redirect followed";
    EXPECT_EQ(reqs[0].path, "/api/control-state") << c.what;
  }
}

TEST_F(ReverseControlProbe, GetCarriesNoOriginAndPostCarriesThePeersOwnOrigin) {
  for (bool post : {false, true}) {
    R responder(leaf_.first, leaf_.second);
    responder.route("/api/control-state", R::reply(200, R"({"viewing": false})"));
    probe({"macOS", std::string(kPeerURL) + "/"}, post, optionsFor(responder));
    auto reqs = responder.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, post ? "POST" : "GET");
    EXPECT_EQ(reqs[0].path, "/api/control-state");
    EXPECT_TRUE(reqs[0].body.empty());
    if (post) {
      EXPECT_EQ(reqs[0].headers["origin"], kPeerOrigin);
      EXPECT_EQ(reqs[0].headers.count("content-type"), 0u);
    } else {
      EXPECT_EQ(reqs[0].headers.count("origin"), 0u);
    }
  }
}

TEST_F(ReverseControlProbe, PeersThatAreNotAskedOrCannotBeTrusted) {
  struct Case {
    const char* what;
    mk::ReverseControlPeer peer;
    std::pair<std::string, std::string>* leaf;
    bool asked;  // whether a request reaches the responder's HTTP layer
  } cases[] = {
      {"iOS is never asked", {"iOS", kPeerURL}, &leaf_, false},
      {"os compared exactly", {"Linux", kPeerURL}, &leaf_, false},
      {"no web URL", {"windows", std::nullopt}, &leaf_, false},
      {"plain http URL", {"linux", "http://peer.example.ts.net:7443"}, &leaf_, false},
      {"URL with user info", {"linux", "https://x@peer.example.ts.net:7443"}, &leaf_, false},
      {"certificate from another CA", {"linux", kPeerURL}, &rogueLeaf_, false},
      {"certificate for another name", {"linux", kPeerURL}, &otherNameLeaf_, false},
  };
  for (const auto& c : cases) {
    R responder(c.leaf->first, c.leaf->second);
    responder.route("/api/control-state", R::reply(200, R"({"viewing": true})"));
    EXPECT_FALSE(probe(c.peer, false, optionsFor(responder))) << c.what;
    EXPECT_EQ(responder.requests().empty(), !c.asked) << c.what;
  }
}

TEST_F(ReverseControlProbe, SilentPeerEndsTheProbeAtTheTimeOutOnTheInjectedClock) {
  R responder(leaf_.first, leaf_.second);
  responder.route("/api/control-state", "");  // read the request, never answer
  mk::VirtualClock clock;
  asio::io_context ctx;
  bool finished = false;
  std::exception_ptr error;
  auto opts = optionsFor(responder);
  opts.timeout = 3s;
  // A long real backstop would only show if the virtual time-out failed.
  asio::co_spawn(ctx, mk::probeReverseControl(clock, {"linux", kPeerURL}, false, opts), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  ctx.poll();
  ASSERT_TRUE(responder.waitForRequests(1, 10s));
  ctx.poll();
  EXPECT_FALSE(finished);
  clock.advance(3s);
  ctx.run_for(10s);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(error);
}

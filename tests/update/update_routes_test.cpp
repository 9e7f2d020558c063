/*
 * Sends requests to the update endpoints through handleAPIRequest, with a working updater behind a
 * HostController and a fake media service that records what viewing sessions receive. post() runs
 * one request to its end on the fixture's io_context. The one test moves through refusal, a
 * successful check, an install that is cancelled and a failed check, each step building on the
 * updater state left by the one before.
 */
#include <gtest/gtest.h>

#include "host/api_router.h"
#include "host/host_controller.h"
#include "tests/hostctl/hostctl_fixture.h"
#include "update_fixture.h"

using namespace mk;
using namespace mk::test;
using nlohmann::json;

namespace {

struct UpdateRoutes : UpdaterFixture {
  std::shared_ptr<HostController> controller;
  FakeMedia* media = nullptr;

  void SetUp() override {
    UpdaterFixture::SetUp();
    makeUpdater();
    HostControllerOptions o;
    o.clock = &clock;
    o.settingsFile = dir / "settings.json";
    // The controller gets a plain pointer, so the updater must exist before it and be destroyed
    // after it; TearDown() keeps that order.
    o.updater = updater.get();
    o.executor = ctx.get_executor();
    o.powerSupplyRoot = dir / "power";
    controller = HostController::create(o);
    auto m = std::make_unique<FakeMedia>();
    // The pointer is taken before ownership moves to the controller, and is valid as long as the
    // controller keeps the service.
    media = m.get();
    media->sessions = {{"S1", false, {}}};
    controller->setMediaService(std::move(m));
  }
  void TearDown() override {
    controller.reset();
    UpdaterFixture::TearDown();
  }

  // A non-local request carries a client address and another host name, so the router sees a
  // remote viewer.
  HostResponse post(const std::string& path, bool local = true) {
    HostRequest r;
    r.method = "POST";
    r.path = path;
    r.isLocal = local;
    if (!local) r.clientAddress = "100.64.0.7";
    r.host = local ? "127.0.0.1:17581" : "desk.tailnet.ts.net";
    std::optional<HostResponse> out;
    asio::co_spawn(ctx, handleAPIRequest(controller, r), [&](std::exception_ptr e, HostResponse res) {
      if (e) std::rethrow_exception(e);
      out = std::move(res);
    });
    // Virtual time stands still here, so a request has to finish without any timer running out.
    EXPECT_TRUE(pump([&] { return out.has_value(); }, std::chrono::seconds(30), false));
    if (!out) return HostResponse{};
    return std::move(*out);
  }
};

}  // namespace

TEST_F(UpdateRoutes, CheckAndInstallThroughTheHostAPI) {
  auto release = publishNewer();
  server.serveManifest(release.manifest());

  // Nothing has been checked yet, so there is no release to install and the answer is a conflict.
  auto install = post("/api/update/install");
  EXPECT_EQ(install.status, 409);
  EXPECT_EQ(json::parse(install.body)["error"], "No update available.");
  // A remote viewer may not start a check, yet the install request further down is accepted from
  // one.
  EXPECT_EQ(post("/api/update/check", false).status, 403);

  auto check = post("/api/update/check");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(json::parse(check.body), (json{{"ok", true},
                                           {"update",
                                            {{"current", "1.0.0"}, {"state", "available"}, {"available", "2.0.0"},
                                             {"notes", "Fixes."}}}}));
  // Every change reached the viewing sessions.
  ASSERT_FALSE(media->sent.empty());
  // The sent message has three characters in front of its JSON text, which are cut off before
  // parsing.
  EXPECT_EQ(json::parse(media->sent.back().substr(3)),
            (json{{"type", "host-update-state"}, {"update", json::parse(check.body)["update"]}}));

  install = post("/api/update/install", false);
  EXPECT_EQ(install.status, 200);
  EXPECT_EQ(json::parse(install.body)["update"]["state"], "downloading");
  // Stops the install before it can end the host, and the wait lets the updater settle before the
  // next check.
  updater->cancelActiveTask();
  ASSERT_TRUE(pump([&] { return settled(); }));

  server.serve("/latest.json", "{}", 502);
  check = post("/api/update/check");
  // A failed check is still an answered request: the status stays 200 and the body's ok and error
  // fields carry the failure.
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(json::parse(check.body)["ok"], false);
  EXPECT_EQ(json::parse(check.body)["error"], "Update server returned an unexpected response.");
  EXPECT_EQ(json::parse(check.body)["update"]["state"], "idle");
}

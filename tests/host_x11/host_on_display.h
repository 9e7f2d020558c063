#pragma once
// A host controller as the application makes it, on the X display in $DISPLAY, with its settings in a
// temporary folder; requests go through the API router in process.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "host/api_router.h"
#include "host/host_controller.h"
#include "test_support.h"
#include "update/app_updater.h"

namespace mk::test {

struct HostOnDisplay {
  TempDir dir;
  ScopedEnv settings{"MARROWKITE_SETTINGS_PATH", (dir.path() / "settings.json").c_str()};
  asio::io_context ctx;
  AppUpdater updater;
  std::shared_ptr<HostController> host;

  // `adjust` changes the options before the controller is made.
  explicit HostOnDisplay(const std::function<void(HostControllerOptions&)>& adjust = {}) {
    HostControllerOptions o;
    o.settingsFile = dir.path() / "settings.json";
    o.updater = &updater;
    o.executor = ctx.get_executor();
    o.powerSupplyRoot = dir.path() / "power";
    if (adjust) adjust(o);
    host = HostController::create(o);
  }

  // Starts a local request and gives a flag that is set, with its response, once it is answered; the
  // caller runs ctx.
  std::shared_ptr<std::optional<HostResponse>> start(std::string method, std::string path, std::string body = "") {
    HostRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.isLocal = true;
    r.host = "127.0.0.1:17581";
    auto out = std::make_shared<std::optional<HostResponse>>();
    asio::co_spawn(ctx, handleAPIRequest(host, std::move(r)),
                   [out](std::exception_ptr, HostResponse response) { *out = std::move(response); });
    return out;
  }

  // A local request.
  HostResponse call(std::string method, std::string path, std::string body = "") {
    auto out = start(std::move(method), std::move(path), std::move(body));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!*out && std::chrono::steady_clock::now() < end) {
      ctx.restart();
      ctx.run_one_for(std::chrono::milliseconds(20));
    }
    if (!*out) throw std::runtime_error("no answer within 30 s");
    return std::move(**out);
  }
};

}  // namespace mk::test

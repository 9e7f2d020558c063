// The session start refuses offers while too many sessions are still connecting, before it builds anything,
// and a session stops counting once its transport connects or it ends. Fake transports, virtual time.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <variant>

#include "media/media_engine_service.h"
#include "sys/errors.h"
#include "test_support.h"

namespace {

using namespace mk;

struct FakeTransport : MediaTransportSession {
  bool closed = false;
  bool hasAudio() const override { return false; }
  void setOnFrameDropped(std::function<void()>) override {}
  void setOnKeyframeRequest(std::function<void()>) override {}
  asio::awaitable<MediaTransportAnswerResult> negotiate(MediaTransportOfferOptions, PrepareCaptureHook) override {
    co_return MediaTransportAnswerResult{"v=0 answer", CaptureLimits{}};
  }
  asio::awaitable<std::optional<std::string>> renegotiateAudio(std::string) override { co_return std::nullopt; }
  bool applySettings(std::optional<int64_t>, bool, std::optional<int64_t>) override { return true; }
  bool sendDataChannelMessage(std::string_view) override { return true; }
  asio::awaitable<MediaTransportSessionSnapshot> snapshot() override { co_return MediaTransportSessionSnapshot{}; }
  asio::awaitable<nlohmann::json> stats() override { co_return nlohmann::json::object(); }
  void close() override { closed = true; }
  void encode(const codec::Nv12ConstView&, int64_t, bool) override {}
  void setPostStopSettle(bool) override {}
};

struct FakeBackend : MediaTransportBackend {
  std::vector<std::shared_ptr<FakeTransport>> made;
  MediaTransportKind kind() const override { return MediaTransportKind::kiteRTC; }
  bool useSystemAudioCapture() const override { return false; }
  std::shared_ptr<MediaTransportSession> makeSession() override {
    made.push_back(std::make_shared<FakeTransport>());
    return made.back();
  }
};

struct StartingSessions : ::testing::Test {
  asio::io_context ctx;
  VirtualClock clock;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::unique_ptr<MediaEngineService> service;

  void SetUp() override {
    MediaEngineServiceOptions o;
    o.main = ctx.get_executor();
    o.clock = &clock;
    o.backend = backend;
    o.watchDisplays = false;
    service = std::make_unique<MediaEngineService>(std::move(o));
  }
  void TearDown() override {
    service.reset();
    test::runVirtual(ctx, clock, [] { return false; }, std::chrono::seconds(1));
  }

  // The id of the new session, or the status of the refusal.
  std::variant<std::string, int> offer(const std::string& client) {
    SessionStartRequest r;
    r.offer = "v=0";
    r.hostAddresses = {"192.168.1.20"};
    r.direct = true;
    r.clientAddress = client;
    std::optional<std::variant<std::string, int>> out;
    asio::co_spawn(ctx, service->startSession(std::move(r)), [&](std::exception_ptr e, SessionStartResult result) {
      if (!e) {
        out = result.sessionID;
        return;
      }
      try {
        std::rethrow_exception(e);
      } catch (const PlatformError& p) {
        EXPECT_STREQ(p.what(), "Too many sessions are starting. Try again shortly.");
        out = p.status();
      } catch (const std::exception& x) {
        ADD_FAILURE() << x.what();
        out = 500;
      }
    });
    EXPECT_TRUE(test::runVirtual(ctx, clock, [&] { return out.has_value(); }, std::chrono::seconds(1)));
    return out.value_or(0);
  }
};

TEST_F(StartingSessions, SeventeenthUnconnectedOfferIsRefusedAndConnectedSessionsDoNotCount) {
  std::vector<std::string> ids;
  for (const char* client : {"192.168.1.31", "192.168.1.32", "192.168.1.33", "192.168.1.34"})
    for (int i = 0; i < 4; ++i) {
      auto r = offer(client);
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << client << " #" << i;
      ids.push_back(std::get<std::string>(r));
    }
  ASSERT_EQ(backend->made.size(), 16u);
  EXPECT_EQ(offer("192.168.1.35"), (std::variant<std::string, int>(429))) << "the 17th";
  EXPECT_EQ(offer("192.168.1.31"), (std::variant<std::string, int>(429)));
  EXPECT_EQ(backend->made.size(), 16u) << "a refused offer builds no transport";
  EXPECT_EQ(service->sessionCount(), 16u);

  // The first session connects: it no longer counts, so one more may start, and then the bound holds again.
  backend->made[0]->onConnected();
  ASSERT_TRUE(service->activeSession(ids[0])->isConnected());
  EXPECT_TRUE(std::holds_alternative<std::string>(offer("192.168.1.35")));
  EXPECT_EQ(offer("192.168.1.36"), (std::variant<std::string, int>(429)));
  EXPECT_EQ(service->sessionCount(), 17u) << "connected sessions are not limited";

  // An ended session makes room as well.
  service->removeSession(ids[5]);
  EXPECT_TRUE(std::holds_alternative<std::string>(offer("192.168.1.36")));
}

}  // namespace

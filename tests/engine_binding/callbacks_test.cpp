// The engine's callbacks: the hop to the main actor with its delivery ceiling, the connected and disconnected
// handling, keyframe requests and bitrate estimates on the engine thread, and the pacer's session count.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <numeric>

#include "bind_test_support.h"
#include "rtc/kitertc.h"

namespace mk::test {
namespace {

// Messages and opens land in separate lists, so this shows the order within one kind but not
// between the two.
struct Received {
  std::vector<std::vector<uint8_t>> messages;
  std::vector<std::string> opens;
};

// The handlers keep a reference to r, so r has to outlive the deliveries. The tests that use this
// close their session before r goes out of scope.
void listen(KiteRTCSession& s, Received& r) {
  s.onDataChannelMessage = [&r](const std::vector<uint8_t>& b) { r.messages.push_back(b); };
  s.onDataChannelOpen = [&r](const std::string& label) { r.opens.push_back(label); };
}

// Messages arrive on the engine thread while the main actor stands still, so their reservations
// pile up until drain(). An empty message is charged one byte: after kCeiling - 1 bytes the first
// empty one fills the ceiling and the second is refused. A refused message reserves nothing, which
// is why 5 bytes still fit after one that was larger than the whole ceiling.
TEST_F(BindTest, InboundCeilingByItemsAndBytes) {
  constexpr int64_t kCeiling = KiteRTCSession::kMaxPendingInboundBytes;
  struct Case {
    const char* name;
    std::vector<size_t> lengths;
    std::vector<bool> accepted;
  } cases[] = {
      {"whole ceiling in one message", {size_t(kCeiling), 0}, {true, false}},
      {"one byte over", {size_t(kCeiling) - 10, 11}, {true, false}},
      {"zero length counts as one byte", {size_t(kCeiling) - 1, 0, 0}, {true, true, false}},
      {"larger than the ceiling alone", {size_t(kCeiling) + 1, 5}, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto s = makeSession();
    Received r;
    listen(*s, r);
    const kitertc_config cfg = s->engineConfig();
    size_t dropped = 0;
    onEngineThread([&] {
      for (size_t i = 0; i < c.lengths.size(); ++i) {
        std::vector<uint8_t> bytes(c.lengths[i], uint8_t(i));
        // A zero-length message is passed with a null pointer, so the callback must not read
        // through the pointer when the length is 0.
        cfg.on_channel_message(cfg.user, bytes.empty() ? nullptr : bytes.data(), bytes.size());
      }
    });
    std::vector<size_t> expectDelivered;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      if (c.accepted[i]) expectDelivered.push_back(c.lengths[i]);
      else {
        ++dropped;
        // Each case refuses exactly one message, so the line with its length must appear exactly
        // once.
        EXPECT_EQ(log.count("Marrowkite KiteRTC: Dropping inbound DataChannel message (" +
                            std::to_string(c.lengths[i]) + " bytes): pending delivery ceiling reached"),
                  1u);
      }
    }
    // The count covers messages that were accepted and posted but not yet handed to the handler;
    // refused ones are not in it.
    EXPECT_EQ(s->pendingInboundItems(), expectDelivered.size());
    EXPECT_TRUE(r.messages.empty());  // nothing runs on the engine thread
    drain();
    ASSERT_EQ(r.messages.size(), expectDelivered.size());
    for (size_t i = 0; i < expectDelivered.size(); ++i) EXPECT_EQ(r.messages[i].size(), expectDelivered[i]);
    EXPECT_EQ(s->pendingInboundItems(), 0u);
    EXPECT_EQ(s->pendingInboundBytes(), 0);
    s->close();
  }
}

// Opens and messages share one limit of 256 items. The first 200 messages and two opens take 202
// places, which leaves 54: messages 200 to 253 get in, and the remaining 46 messages and the open
// "late" are refused.
TEST_F(BindTest, AtMost256UndeliveredItemsDeliveredInOrder) {
  LogCapture log;
  auto s = makeSession();
  Received r;
  listen(*s, r);
  const kitertc_config cfg = s->engineConfig();
  onEngineThread([&] {
    for (int i = 0; i < 200; ++i) {
      // The index is sent high byte first in two bytes, because 300 values do not fit in one; the
      // order check after the drain puts it together again.
      uint8_t b[2] = {uint8_t(i >> 8), uint8_t(i)};
      cfg.on_channel_message(cfg.user, b, 2);
    }
    cfg.on_channel_open(cfg.user, "input");
    // A null label is accepted as an open. It takes a place and is charged one byte, the + 1 in
    // the byte sum below.
    cfg.on_channel_open(cfg.user, nullptr);
    for (int i = 200; i < 300; ++i) {
      uint8_t b[2] = {uint8_t(i >> 8), uint8_t(i)};
      cfg.on_channel_message(cfg.user, b, 2);
    }
    cfg.on_channel_open(cfg.user, "late");
  });
  EXPECT_EQ(s->pendingInboundItems(), 256u);
  // 400 bytes for the first 200 messages, 5 for "input", 1 for the null label and 108 for the last
  // 54 messages make 514.
  EXPECT_EQ(s->pendingInboundBytes(), 200 * 2 + 5 + 1 + 54 * 2);
  EXPECT_EQ(log.count("Dropping inbound DataChannel message (2 bytes): pending delivery ceiling reached"), 46u);
  EXPECT_EQ(log.count("Marrowkite KiteRTC: Dropping inbound DataChannel open (4 bytes): pending delivery ceiling "
                      "reached"),
            1u);

  drain();
  ASSERT_EQ(r.messages.size(), 254u);
  // The accepted messages must be 0 to 253 without a gap; a message let in after a refused one
  // would show up here as a jump.
  for (int i = 0; i < 254; ++i) EXPECT_EQ((r.messages[i][0] << 8) | r.messages[i][1], i) << i;
  EXPECT_EQ(r.opens, (std::vector<std::string>{"input", ""}));
  EXPECT_EQ(s->pendingInboundItems(), 0u);

  // Room again once delivered.
  onEngineThread([&] { cfg.on_channel_message(cfg.user, nullptr, 0); });
  drain();
  ASSERT_EQ(r.messages.size(), 255u);
  EXPECT_TRUE(r.messages.back().empty());
  s->close();
}

// Both handlers write to one list here, so the order of opens against messages is visible. Both
// kinds have to take the same route to the main actor, or "open input" could overtake "msg a".
TEST_F(BindTest, DeliveryTouchesLivenessAndOpensComeInOrderWithMessages) {
  auto s = makeSession();
  std::vector<std::string> events;
  s->onDataChannelOpen = [&](const std::string& l) { events.push_back("open " + l); };
  s->onDataChannelMessage = [&](const std::vector<uint8_t>& b) {
    events.push_back("msg " + std::string(b.begin(), b.end()));
  };
  const kitertc_config cfg = s->engineConfig();
  // Moves the clock on so that the time of a delivery differs from the initial activity value of
  // 0.
  clock.advance(std::chrono::seconds(5));
  onEngineThread([&] {
    cfg.on_channel_message(cfg.user, reinterpret_cast<const uint8_t*>("a"), 1);
    cfg.on_channel_open(cfg.user, "input");
    cfg.on_channel_message(cfg.user, reinterpret_cast<const uint8_t*>("b"), 1);
  });
  EXPECT_EQ(s->lastActivityNs(), 0u);  // touched when delivered, not when received
  drain();
  EXPECT_EQ(events, (std::vector<std::string>{"msg a", "open input", "msg b"}));
  EXPECT_EQ(s->lastActivityNs(), clock.nowNs());
  s->close();
}

// Four jobs wait on the main actor when the session closes. When they run they must call no
// handler, but the two channel jobs still have to give back their items and bytes, or the counters
// would stay raised.
TEST_F(BindTest, JobsPostedBeforeCloseDeliverNothingButReleaseTheirReservation) {
  auto s = makeSession();
  Received r;
  listen(*s, r);
  bool connected = false, disconnected = false;
  s->onConnected = [&] { connected = true; };
  s->onDisconnected = [&] { disconnected = true; };
  const kitertc_config cfg = s->engineConfig();
  onEngineThread([&] {
    cfg.on_channel_open(cfg.user, "input");
    cfg.on_channel_message(cfg.user, reinterpret_cast<const uint8_t*>("x"), 1);
    cfg.on_connected(cfg.user);
    cfg.on_disconnected(cfg.user);
  });
  // Just the open and the message hold a reservation; the connected and disconnected jobs are
  // posted without one and do not count against the ceiling.
  EXPECT_EQ(s->pendingInboundItems(), 2u);
  s->close();
  drain();
  EXPECT_TRUE(r.messages.empty());
  EXPECT_TRUE(r.opens.empty());
  EXPECT_FALSE(connected);
  EXPECT_FALSE(disconnected);
  EXPECT_EQ(s->pendingInboundItems(), 0u);
  EXPECT_EQ(s->pendingInboundBytes(), 0);
}

// The engine knows the session through the box behind cfg.user. Closing clears the box's session
// pointer, so a callback that comes later finds no session and returns before it reserves or posts
// anything.
TEST_F(BindTest, CallbacksThroughADetachedBoxDoNothing) {
  auto s = makeSession();
  Received r;
  listen(*s, r);
  const kitertc_config cfg = s->engineConfig();
  // This reference keeps the box alive after the session lets go of its own at close. Without it
  // cfg.user could dangle in the calls below.
  std::shared_ptr<KiteRTCCallbackBox> box = s->callbackBox();
  ASSERT_EQ(cfg.user, box.get());
  int keyframeRequests = 0;
  s->setOnKeyframeRequest([&] { ++keyframeRequests; });
  s->close();
  EXPECT_EQ(s->callbackBox(), nullptr);
  EXPECT_EQ(box->session(), nullptr);
  onEngineThread([&] {
    cfg.on_channel_message(cfg.user, reinterpret_cast<const uint8_t*>("x"), 1);
    cfg.on_channel_open(cfg.user, "input");
    cfg.on_connected(cfg.user);
    cfg.on_keyframe_request(cfg.user);
    cfg.on_target_bitrate(cfg.user, 1'000'000);
  });
  EXPECT_EQ(s->pendingInboundItems(), 0u);  // nothing was reserved, so nothing was posted
  drain();
  EXPECT_TRUE(r.messages.empty());
  EXPECT_EQ(keyframeRequests, 0);
  // An estimate of 1,000,000 lies far below the 4,000,000 start target, yet no limit is set,
  // because the call ends at the box.
  EXPECT_EQ(pacer.bytesPerSecond(), 0u);
  EXPECT_FALSE(s->isConnected());
}

// The connection comes up while negotiation is suspended in the capture hook. The state changes as
// soon as the posted job runs, but onConnected is held back until negotiation has finished, and
// the later drain must not report it a second time.
TEST_F(BindTest, ConnectedBeforeNegotiationIsReportedOnceAtItsEnd) {
  auto s = makeSession();
  int connected = 0;
  s->onConnected = [&] { ++connected; };
  const kitertc_config cfg = s->engineConfig();
  negotiate(*s, options(readOffer("chromium_offer.sdp")), [&](CaptureLimits) -> asio::awaitable<void> {
    // The engine reports the connection while the capture is being prepared.
    onEngineThread([&] { cfg.on_connected(cfg.user); });
    // Let the posted job run before the hook resumes.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // The session already knows it is connected here, while the owner has not been told.
    EXPECT_TRUE(s->isConnected());
    EXPECT_EQ(connected, 0);
    co_return;
  });
  EXPECT_EQ(connected, 1);
  drain();
  EXPECT_EQ(connected, 1);
  s->close();
}

TEST_F(BindTest, ConnectedAfterNegotiationThenDisconnected) {
  auto s = makeSession();
  int connected = 0, disconnected = 0;
  s->onConnected = [&] { ++connected; };
  s->onDisconnected = [&] { ++disconnected; };
  negotiate(*s, options(readOffer("chromium_offer.sdp")));
  const kitertc_config cfg = s->engineConfig();
  clock.advance(std::chrono::milliseconds(300));
  onEngineThread([&] { cfg.on_connected(cfg.user); });
  // The callback has returned, but its work is still queued for the main actor; the handler runs
  // in the drain.
  EXPECT_EQ(connected, 0);
  drain();
  EXPECT_EQ(connected, 1);
  EXPECT_TRUE(s->isConnected());
  // A new connection asks for a keyframe, since a decoder cannot start on a picture that refers to
  // earlier ones.
  EXPECT_TRUE(s->videoEncoder().pendingKeyFrame());
  EXPECT_EQ(s->lastActivityNs(), clock.nowNs());
  EXPECT_TRUE(s->livenessMonitorRunning());

  onEngineThread([&] { cfg.on_disconnected(cfg.user); });
  drain();
  EXPECT_EQ(disconnected, 1);
  EXPECT_FALSE(s->isConnected());
  // The disconnect also stops the liveness monitor that negotiation started.
  EXPECT_FALSE(s->livenessMonitorRunning());
  s->close();
}

// No engine callback is made in this test: the session has to notice by itself that no connection
// came and report onDisconnected once.
TEST_F(BindTest, SessionThatNeverConnectsEndsAfter15Seconds) {
  auto s = makeSession();
  int disconnected = 0;
  s->onDisconnected = [&] { ++disconnected; };
  negotiate(*s, options(readOffer("chromium_offer.sdp")));
  // The 15 seconds are measured on the test clock from the end of negotiation, not from the
  // creation of the session.
  const uint64_t negotiatedAt = clock.nowNs();
  ASSERT_TRUE(runVirtual(ctx, clock, [&] { return disconnected > 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(disconnected, 1);
  EXPECT_GE(clock.nowNs() - negotiatedAt, 15'000'000'000u);
  EXPECT_LT(clock.nowNs() - negotiatedAt, 16'000'000'000u);
  s->close();
}

// Requests pass at most once per 150 ms, counted from the last one that passed. With the advances
// added up, those at 0 and 150 ms pass and those at 149 and 250 ms do not. The one at 300 ms
// passes because the refused request at 250 ms did not restart the interval.
TEST_F(BindTest, KeyframeRequestsAreGatedOnTheEngineThread) {
  auto s = makeSession();
  negotiate(*s, options(readOffer("chromium_offer.sdp")));
  std::atomic<int> requests{0};
  std::thread::id requestThread;
  s->setOnKeyframeRequest([&] {
    ++requests;
    requestThread = std::this_thread::get_id();
  });
  const kitertc_config cfg = s->engineConfig();
  struct Step {
    int advanceMs;
    int requestsAfter;
  } steps[] = {{0, 1}, {0, 1}, {149, 1}, {1, 2}, {100, 2}, {50, 3}};
  for (const Step& st : steps) {
    clock.advance(std::chrono::milliseconds(st.advanceMs));
    std::thread::id engineThread;
    onEngineThread([&] {
      engineThread = std::this_thread::get_id();
      cfg.on_keyframe_request(cfg.user);
    });
    // There is no drain before this check, so the handler must have run inside the engine's
    // callback and not as a posted job.
    EXPECT_EQ(requests.load(), st.requestsAfter);
    if (st.requestsAfter > 0) {
      EXPECT_NE(requestThread, std::this_thread::get_id());
    }
  }
  s->close();
}

// An estimate at or below 95 % of the current target counts as pressure: 4,000,000 * 0.95 =
// 3,800,000, so one bit per second more is no longer a fall. The new target is the estimate held
// between 300,000 and the cap of 25,000,000, and an estimate of 0 leaves the target as it was.
TEST_F(BindTest, FallingEstimateReportsPressureToThePacer) {
  struct Case {
    uint32_t estimate;
    bool pressure;
    int target;
  } cases[] = {
      {3'800'000, true, 3'800'000},   // exactly 95 % of the start target
      {3'800'001, false, 3'800'001},
      {6'000'000, false, 6'000'000},
      {100'000, true, 300'000},       // raised to the floor, still a fall
      {0, false, 4'000'000},          // no estimate
      {40'000'000, false, 25'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.estimate);
    // Each case has its own pacer, so a limit from one case cannot show in the next. It is
    // declared before the session, which holds a plain pointer to it, and is therefore destroyed
    // after it.
    HTTPTransferPacer own(clock);
    auto d = deps();
    d.pacer = &own;
    auto s = KiteRTCSession::create(false, d);
    negotiate(*s, options(readOffer("chromium_offer.sdp")));
    const kitertc_config cfg = s->engineConfig();
    onEngineThread([&] { cfg.on_target_bitrate(cfg.user, c.estimate); });
    EXPECT_EQ(own.bytesPerSecond(), c.pressure ? HTTPTransferPacer::kFirstLimit : 0u);
    EXPECT_EQ(s->videoEncoder().targetBitrateBps(), c.target);
    if (c.estimate > 0) {
      EXPECT_EQ(s->videoEncoder().pendingBitrateBps(), c.target);
    }
    s->close();
    EXPECT_EQ(own.bytesPerSecond(), 0u);  // the last session's end lifts the limit
  }
}

// The pacer acts on pressure while sessions are live and lifts its limit when the last one ends,
// so each session must sign off exactly once, whether by close, by destruction or by both.
TEST_F(BindTest, PacerHearsOfEachSessionsEndOnce) {
  // 1,000,000 is well under 95 % of the start target of a freshly negotiated session, so it counts
  // as pressure.
  auto pressureFrom = [&](KiteRTCSession& s) {
    const kitertc_config cfg = s.engineConfig();
    onEngineThread([&] { cfg.on_target_bitrate(cfg.user, 1'000'000); });
  };
  auto a = makeSession();
  auto b = makeSession();
  negotiate(*b, options(readOffer("chromium_offer.sdp")));
  a->close();
  // If the second close signed off again, the count would drop from two sessions to none and the
  // pressure from b would be ignored.
  a->close();
  // b still counts as a live session, so its pressure is heard.
  pressureFrom(*b);
  EXPECT_EQ(pacer.bytesPerSecond(), HTTPTransferPacer::kFirstLimit);

  // A session dropped without close ends its registration too.
  {
    // If destroying c left its registration behind, closing b would not be the last end and the
    // limit would stay in place.
    auto c = makeSession();
  }
  b->close();
  EXPECT_EQ(pacer.bytesPerSecond(), 0u);

  auto d = makeSession();
  negotiate(*d, options(readOffer("chromium_offer.sdp")));
  pressureFrom(*d);
  EXPECT_EQ(pacer.bytesPerSecond(), HTTPTransferPacer::kFirstLimit);
  {
    auto e = makeSession();
    // Destruction without close has to take off one session, not clear the count: d still holds
    // its limit afterwards.
    e.reset();
  }
  EXPECT_EQ(pacer.bytesPerSecond(), HTTPTransferPacer::kFirstLimit);  // d is still live
  d.reset();
  EXPECT_EQ(pacer.bytesPerSecond(), 0u);
}

// After close the engine is gone, but the read-outs still have to answer: fixed "closed" states,
// unset values and an empty stats object, with no access to the engine.
TEST_F(BindTest, SendsAndReadOutsAfterClose) {
  auto s = makeSession();
  negotiate(*s, options(readOffer("chromium_offer.sdp")));
  EXPECT_FALSE(s->sendDataChannelMessage("{\"type\":\"cursor-shape\"}"));  // no association yet
  EXPECT_FALSE(s->sendDataChannelMessage(""));
  s->close();
  s->close();
  EXPECT_TRUE(s->isClosed());
  EXPECT_EQ(s->engine(), nullptr);
  EXPECT_FALSE(s->sendDataChannelMessage("x"));
  EXPECT_FALSE(s->hasAudio());
  const auto snap = await(s->snapshot());
  EXPECT_EQ(snap.connectionState, "closed");
  EXPECT_EQ(snap.iceState, "closed");
  EXPECT_FALSE(snap.encoder);
  EXPECT_FALSE(snap.width);
  EXPECT_FALSE(snap.framesEncoded);
  EXPECT_FALSE(snap.fps);
  EXPECT_EQ(await(s->stats()), nlohmann::json::object());
}

// The picture takes the whole way through a real software encoder. The factory is set explicitly,
// so the encoder name in the snapshot does not depend on the machine.
TEST_F(BindTest, PicturesGoThroughTheEncoderToTheEngine) {
  auto d = deps();
  d.encoderFactory = &codec::createX264Encoder;
  auto s = KiteRTCSession::create(false, d);
  negotiate(*s, options(readOffer("chromium_offer.sdp")));
  // NV12 has a full-size brightness plane and one plane of interleaved colour pairs at half the
  // height, so both rows are 64 bytes wide and the second plane has 24 rows. 128 is neutral
  // colour.
  std::vector<uint8_t> y(64 * 48, 80), uv(64 * 24, 128);
  codec::Nv12ConstView pic;
  pic.y = y.data();
  pic.yStride = 64;
  pic.uv = uv.data();
  pic.uvStride = 64;
  pic.width = 64;
  pic.height = 48;
  s->encode(pic, 1'000'000'000, false);
  const auto snap = await(s->snapshot());
  EXPECT_EQ(snap.width, 64);
  EXPECT_EQ(snap.height, 48);
  EXPECT_EQ(snap.encoder, "x264 (software)");
  // Not connected: the engine took nothing, so nothing counts and the next picture is a keyframe again.
  EXPECT_EQ(snap.framesEncoded, 0);
  // A keyframe the engine did not take cannot be the base for later pictures, so the request stays
  // pending.
  EXPECT_TRUE(s->videoEncoder().pendingKeyFrame());
  s->close();
  s->encode(pic, 2'000'000'000, false);  // after close: ignored
}

}  // namespace
}  // namespace mk::test

namespace mk::test {
namespace {

// The engine cannot free itself from its own thread: a session whose last reference goes inside a callback has
// its engine freed on the main actor.
TEST_F(BindTest, LastReferenceDroppedInsideACallback) {
  auto s = makeSession();
  std::weak_ptr<KiteRTCSession> weak = s;
  // The configuration is copied out first, because s is empty once the callback has run.
  const kitertc_config cfg = s->engineConfig();
  std::shared_ptr<KiteRTCSession>* holder = &s;
  // The handler resets the test's own s through the pointer, which destroys the session on the
  // engine thread while its callback is still on the stack.
  s->setOnKeyframeRequest([holder] { holder->reset(); });
  onEngineThread([&] { cfg.on_keyframe_request(cfg.user); });
  EXPECT_TRUE(weak.expired());
  // A context that ran out of work stays stopped, and poll() would then return 0 without running
  // the posted release.
  ctx.restart();
  EXPECT_GE(ctx.poll(), 1u);  // the engine's release ran here
  EXPECT_EQ(pacer.bytesPerSecond(), 0u);
}

}  // namespace
}  // namespace mk::test

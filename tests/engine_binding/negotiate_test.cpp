// Negotiation, audio re-offers and settings of the binding on the real engine with a recorded Chromium offer.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include "bind_test_support.h"
#include "media/offer_negotiation.h"
#include "rtc/kitertc.h"
#include "sys/errors.h"

namespace mk::test {
namespace {

// Asks the engine what it really agreed on, independently of what the binding reports. The session
// must still be open, since engine() is null after close.
std::string engineProfileLevelId(KiteRTCSession& s) {
  kitertc_stats st;
  kitertc_get_stats(s.engine(), &st);
  return st.profile_level_id;
}

// Follows one successful negotiation from the answer text through the capture hook to the state of
// session, encoder, snapshot and stats.
TEST_F(BindTest, AnswersTheRecordedChromiumOffer) {
  auto s = makeSession();
  auto o = options(readOffer("chromium_offer.sdp"));
  // The first address becomes the connection address of the answer; the second has to appear in it
  // too, as a word of its own.
  o.hostIPs = {"127.0.0.1", "10.99.0.1"};
  CaptureLimits prepared;
  bool hookRan = false;
  const MediaTransportAnswerResult r = negotiate(*s, o, [&](CaptureLimits l) -> asio::awaitable<void> {
    hookRan = true;
    prepared = l;
    EXPECT_FALSE(s->isNegotiated());  // the capture is prepared before the session counts as negotiated
    co_return;
  });

  EXPECT_EQ(r.sdp.rfind("v=0\r\n", 0), 0u);
  EXPECT_NE(r.sdp.find("c=IN IP4 127.0.0.1"), std::string::npos);
  EXPECT_NE(r.sdp.find(" 10.99.0.1 "), std::string::npos);
  EXPECT_NE(r.sdp.find("m=audio"), std::string::npos);
  // The text must end where the answer ends, with no zero bytes carried along from a C buffer.
  EXPECT_EQ(r.sdp.find('\0'), std::string::npos);

  // The limits follow the profile-level-id the engine negotiated.
  const std::string pli = engineProfileLevelId(*s);
  // The length is checked first because h264ProfileLevel answers any other length with the limits
  // of level 5.0, and the comparison below could then match for the wrong reason.
  ASSERT_EQ(pli.size(), 6u);
  EXPECT_EQ(r.limits, h264ProfileLevel(pli).limits);
  EXPECT_EQ(r.limits.blockSize, 16);
  EXPECT_TRUE(hookRan);
  // The hook and the caller must get the same limits, or the capture would be prepared for a
  // different size than the one negotiated.
  EXPECT_EQ(prepared, r.limits);

  EXPECT_TRUE(s->isNegotiated());
  EXPECT_TRUE(s->hasAudio());  // the offer carries Opus
  EXPECT_TRUE(s->livenessMonitorRunning());
  // Without a wish the cap is 25,000,000 and sending starts at 4,000,000. No rate change is
  // pending yet, but the first picture has to be a keyframe.
  EXPECT_EQ(s->videoEncoder().maxBitrateCapBps(), 25'000'000);
  EXPECT_EQ(s->videoEncoder().targetBitrateBps(), 4'000'000);
  EXPECT_FALSE(s->videoEncoder().pendingBitrateBps());
  EXPECT_TRUE(s->videoEncoder().pendingKeyFrame());

  const auto snap = await(s->snapshot());
  EXPECT_EQ(snap.connectionState, "connecting");
  EXPECT_EQ(snap.iceState, "checking");
  EXPECT_EQ(snap.encoder, expectedEncoderName(false));
  // Before the first picture the snapshot leaves the size unset, while the stats document below
  // reports a width of 0.
  EXPECT_FALSE(snap.width);
  EXPECT_FALSE(snap.height);
  EXPECT_EQ(snap.framesEncoded, 0);
  EXPECT_EQ(snap.fps, 0.0);
  const auto doc = await(s->stats());
  // The exact number of members is pinned, so adding or removing one in the stats document has to
  // be matched here.
  EXPECT_EQ(doc.size(), 9u);
  EXPECT_EQ(doc["frameWidth"], 0);
  EXPECT_EQ(doc["powerEfficientEncoder"], false);
  s->close();
}

// The wish is held between 1 and 50 Mbit/s, and the start target is the smaller of 4,000,000 and
// the cap: 3 gives 3,000,000 for both, while 80 gives a cap of 50,000,000 and leaves the target at
// 4,000,000.
TEST_F(BindTest, BitrateCapAndStartTarget) {
  struct Case {
    std::optional<int64_t> mbps;
    int cap, target;
  } cases[] = {{std::nullopt, 25'000'000, 4'000'000}, {0, 1'000'000, 1'000'000}, {3, 3'000'000, 3'000'000},
               {80, 50'000'000, 4'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mbps ? std::to_string(*c.mbps) : "absent");
    auto s = makeSession();
    auto o = options(readOffer("chromium_offer.sdp"));
    o.maxBitrateMbps = c.mbps;
    negotiate(*s, o);
    EXPECT_EQ(s->videoEncoder().maxBitrateCapBps(), c.cap);
    EXPECT_EQ(s->videoEncoder().targetBitrateBps(), c.target);
    s->close();
  }
}

// HEVC needs an offer, a preference for it and an encoder that supports it; take away the
// preference or the support and the session falls back to H.264 without an error. A higher wish
// raises the level, so an offer of 93 with a wish of 156 is captured at 156.
TEST_F(BindTest, HevcWhenOfferedPreferredAndSupported) {
  struct Case {
    std::string fmtp;
    std::optional<std::string> preferred;
    std::optional<int> wish;
    bool supported;
    bool hevc;
    int level;  // for HEVC
  } cases[] = {
      {"level-id=93;profile-id=1", "hevc", std::nullopt, true, true, 93},
      {"level-id=93;profile-id=1", "H265", 156, true, true, 156},
      {"level-id=93;max-recv-level-id=120;profile-id=1", "auto", std::nullopt, true, false, 0},
      {"level-id=93;profile-id=1", "hevc", std::nullopt, false, false, 0},
      {"level-id=93;profile-id=1", "H264", std::nullopt, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmtp + " " + c.preferred.value_or("-"));
    auto s = makeSession(c.supported);
    auto o = options(hevcOffer(c.fmtp));
    o.preferredCodec = c.preferred;
    o.hevcLevel = c.wish;
    const auto r = negotiate(*s, o);
    kitertc_stats st;
    kitertc_get_stats(s->engine(), &st);
    // The choice is checked in three places that must agree: the engine's stats, the codec line of
    // the answer and the capture limits.
    EXPECT_EQ(st.video_is_hevc, c.hevc ? 1u : 0u);
    if (c.hevc) {
      EXPECT_NE(r.sdp.find("H265/90000"), std::string::npos);
      EXPECT_EQ(r.limits, captureLimitsTable().at(c.level));
    } else {
      EXPECT_EQ(r.sdp.find("H265/90000"), std::string::npos);
      // Blocks of 16 mark H.264 limits; the level column is not used for these rows.
      EXPECT_EQ(r.limits.blockSize, 16);
    }
    s->close();
  }
}

// With no preference set, the codec named by the viewer decides. Spaces around it and its case do
// not matter.
TEST_F(BindTest, AutoPreferenceFollowsTheViewersCodec) {
  auto s = makeSession(true);
  auto o = options(hevcOffer("level-id=120;profile-id=1"));
  o.preferredCodec = std::nullopt;
  o.codec = " h265 ";
  const auto r = negotiate(*s, o);
  EXPECT_EQ(r.limits, captureLimitsTable().at(120));
  s->close();
}

// Each case starts from valid options and spoils one thing, so the message can be traced to it.
// Errors found by the binding have their own text; those from the engine carry its return code.
TEST_F(BindTest, NegotiationFailuresCarryTheirMessages) {
  std::vector<std::string> manyHosts;
  for (int i = 0; i < 400; ++i) manyHosts.push_back("127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  std::string passive = readOffer("chromium_offer.sdp");
  // Replaces every occurrence. Both texts are 15 characters long, and the loop ends because the
  // new one does not contain the one searched for.
  for (size_t at; (at = passive.find("a=setup:actpass")) != std::string::npos;)
    passive.replace(at, 15, "a=setup:passive");

  // The last row builds its address with an explicit length of 11, so the zero byte and the x
  // after it stay in the string. Built from the bare literal it would end at the zero byte and be
  // a usable address.
  struct Case {
    const char* name;
    std::function<void(KiteRTCSession&, MediaTransportOfferOptions&)> prepare;
    std::string message;
  } cases[] = {
      {"closed", [](KiteRTCSession& s, MediaTransportOfferOptions&) { s.close(); }, "Session closed."},
      {"no host address", [](KiteRTCSession&, MediaTransportOfferOptions& o) { o.hostIPs.clear(); },
       "No host IP available for KiteRTC negotiation."},
      {"not an offer", [](KiteRTCSession&, MediaTransportOfferOptions& o) { o.sdp = "hello"; },
       "KiteRTC failed to negotiate SDP offer (rc=-3)."},
      {"passive setup", [&](KiteRTCSession&, MediaTransportOfferOptions& o) { o.sdp = passive; },
       "KiteRTC failed to negotiate SDP offer (rc=-3)."},
      {"answer too large", [&](KiteRTCSession&, MediaTransportOfferOptions& o) { o.hostIPs = manyHosts; },
       "KiteRTC failed to negotiate SDP offer (rc=-5)."},
      {"only unusable addresses",
       [](KiteRTCSession&, MediaTransportOfferOptions& o) { o.hostIPs = {std::string("127.0.0.1\0x", 11)}; },
       "KiteRTC failed to negotiate SDP offer (rc=-1)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = makeSession();
    auto o = options(readOffer("chromium_offer.sdp"));
    // Runs after the defaults are filled in, so it can change the options as well as the session
    // itself.
    c.prepare(*s, o);
    EXPECT_EQ(negotiationError(*s, o), c.message);
    // Nothing is undone and nothing moves on: the owner closes the session.
    EXPECT_FALSE(s->isNegotiated());
    EXPECT_FALSE(s->livenessMonitorRunning());
    // Settings are declined because the failed session never became negotiated.
    EXPECT_FALSE(s->applySettings(5, true, 60));
    s->close();
  }

  // This case is outside the table because it needs a first negotiation that succeeds; the engine
  // refuses a second one on the same session.
  auto s = makeSession();
  negotiate(*s, options(readOffer("chromium_offer.sdp")));
  EXPECT_EQ(negotiationError(*s, options(readOffer("chromium_offer.sdp"))),
            "KiteRTC failed to negotiate SDP offer (rc=-2).");
  s->close();
}

// The hook can fail in two ways. Its own exception must reach the caller with text and status
// unchanged, and a close while it runs must be noticed once it returns, although the hook itself
// reported no error.
TEST_F(BindTest, PrepareCaptureErrorsAndCloseDuringIt) {
  {
    auto s = makeSession();
    try {
      negotiate(*s, options(readOffer("chromium_offer.sdp")),
                [](CaptureLimits) -> asio::awaitable<void> { throw PlatformError("Display not found.", 404); });
      ADD_FAILURE() << "no error";
    } catch (const PlatformError& e) {
      EXPECT_STREQ(e.what(), "Display not found.");
      EXPECT_EQ(e.status(), 404);
    }
    EXPECT_FALSE(s->isNegotiated());
    // The offer carries audio, but a negotiation that broke off in the hook must not leave the
    // session claiming it.
    EXPECT_FALSE(s->hasAudio());
    s->close();
  }
  {
    auto s = makeSession();
    EXPECT_EQ(negotiationError(*s, options(readOffer("chromium_offer.sdp")),
                               [&](CaptureLimits) -> asio::awaitable<void> {
                                 // Closes the session in the middle of its own negotiation, which
                                 // must then stop before it marks the session negotiated or starts
                                 // the monitor.
                                 s->close();
                                 co_return;
                               }),
              "Session closed.");
    EXPECT_FALSE(s->isNegotiated());
    EXPECT_FALSE(s->livenessMonitorRunning());
  }
}

// Takes one session through audio being added, removed, refused and asked for after close. An
// empty result means there was no open, negotiated session to ask; an offer the engine rejects
// throws instead.
TEST_F(BindTest, AudioReoffer) {
  auto s = makeSession();
  // Before negotiation there is nothing to renegotiate, and no error.
  EXPECT_FALSE(await(s->renegotiateAudio(readOffer("chromium_offer.sdp"))));

  auto o = options(offerWithoutAudio());
  negotiate(*s, o);
  EXPECT_FALSE(s->hasAudio());

  const auto withAudio = await(s->renegotiateAudio(readOffer("chromium_offer.sdp")));
  ASSERT_TRUE(withAudio);
  EXPECT_NE(withAudio->find("m=audio"), std::string::npos);
  // The re-offer brings no host address of its own, so the one from the first negotiation has to
  // be used again.
  EXPECT_NE(withAudio->find("c=IN IP4 127.0.0.1"), std::string::npos);
  EXPECT_TRUE(s->hasAudio());

  const auto withoutAudio = await(s->renegotiateAudio(offerWithoutAudio()));
  ASSERT_TRUE(withoutAudio);
  EXPECT_FALSE(s->hasAudio());

  try {
    await(s->renegotiateAudio("nonsense"));
    ADD_FAILURE() << "no error";
  } catch (const MediaError& e) {
    EXPECT_STREQ(e.what(), "KiteRTC failed to renegotiate audio offer (rc=-3).");
  }

  s->close();
  EXPECT_FALSE(await(s->renegotiateAudio(readOffer("chromium_offer.sdp"))));
}

// A new cap lowers what is above it and raises nothing. With 6,000,000 pending and a cap of
// 2,000,000, target and pending both become 2,000,000; with a cap of 40,000,000 the target stays
// at 4,000,000 and no change is queued. An absent value sets the cap back to its default.
TEST_F(BindTest, SettingsUpdate) {
  struct Case {
    std::optional<int> pendingBefore;  // an engine estimate before the update
    std::optional<int64_t> mbps;
    int target;
    std::optional<int> pending;
    int cap;
  } cases[] = {
      // A cap below the pending rate lowers target and pending at once.
      {6'000'000, 2, 2'000'000, 2'000'000, 2'000'000},
      // Without a pending rate the target counts: both come down to the cap.
      {std::nullopt, 3, 3'000'000, 3'000'000, 3'000'000},
      // A raised cap does not raise the target.
      {std::nullopt, 40, 4'000'000, std::nullopt, 40'000'000},
      {std::nullopt, std::nullopt, 4'000'000, std::nullopt, 25'000'000},
      {std::nullopt, 0, 1'000'000, 1'000'000, 1'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mbps ? std::to_string(*c.mbps) : "absent");
    auto s = makeSession();
    negotiate(*s, options(readOffer("chromium_offer.sdp")));
    // Feeds the estimate straight into the encoder, without the engine's callback, so a rate is
    // pending before the settings arrive.
    if (c.pendingBefore) s->videoEncoder().handleTargetBitrate(*c.pendingBefore);
    if (!c.pendingBefore) {
      // Makes sure the rows without an estimate really start with nothing pending, since the
      // expected pending value depends on it.
      ASSERT_FALSE(s->videoEncoder().pendingBitrateBps());
    }
    ASSERT_TRUE(s->applySettings(c.mbps, true, 60));
    EXPECT_EQ(s->videoEncoder().targetBitrateBps(), c.target);
    EXPECT_EQ(s->videoEncoder().pendingBitrateBps(), c.pending);
    EXPECT_EQ(s->videoEncoder().maxBitrateCapBps(), c.cap);
    s->close();
  }

  auto s = makeSession();
  EXPECT_FALSE(s->applySettings(2, true, 60));  // before negotiation: declined, nothing changed
  EXPECT_EQ(s->videoEncoder().maxBitrateCapBps(), 25'000'000);
  negotiate(*s, options(readOffer("chromium_offer.sdp")));
  // With the second argument false the 2 is ignored and the cap stays, yet the call still
  // succeeds.
  EXPECT_TRUE(s->applySettings(2, false, std::nullopt));  // no bitrate change asked for
  EXPECT_EQ(s->videoEncoder().maxBitrateCapBps(), 25'000'000);
  s->close();
  EXPECT_FALSE(s->applySettings(2, true, 60));
}

TEST_F(BindTest, BackendMakesBindingsWithItsAudioSetting) {
  for (bool audio : {true, false}) {
    KiteRTCBackend backend(audio, deps());
    EXPECT_EQ(backend.kind(), MediaTransportKind::kiteRTC);
    EXPECT_EQ(backend.useSystemAudioCapture(), audio);
    auto t = backend.makeSession();
    // The backend returns the general transport type, so the cast both proves which binding was
    // made and gives access to its own read-outs.
    auto* s = dynamic_cast<KiteRTCSession*>(t.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->useSystemAudioCapture(), audio);
    // The engine exists as soon as the session is made, before any negotiation.
    EXPECT_NE(s->engine(), nullptr);
    t->close();
  }
}

}  // namespace
}  // namespace mk::test

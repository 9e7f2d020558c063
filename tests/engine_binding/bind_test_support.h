#pragma once
// A binding on the real engine, with the main actor an io_context of the test, a virtual clock and a pacer of
// its own. The engine's callbacks are driven from a thread of the test, standing in for the engine thread.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "media/kitertc_session.h"
#include "sys/audio/audio_tap.h"
#include "sys/clock.h"
#include "sys/errors.h"
#include "sys/log.h"
#include "sys/transfer_pacer.h"
#include "test_support.h"

namespace mk::test {

inline std::string readOffer(const std::string& name) { return recordedOffer(name); }

// The recorded Chromium offer with an H.265 payload added to its video section.
inline std::string hevcOffer(const std::string& fmtp = "level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST") {
  std::string s = readOffer("chromium_offer.sdp");
  const size_t video = s.find("m=video ");
  const size_t eol = s.find("\r\n", video);
  s.insert(eol, " 125");
  const size_t mux = s.find("a=rtcp-mux\r\n", video);
  s.insert(mux + 12, "a=rtpmap:125 H265/90000\r\na=rtcp-fb:125 nack\r\na=rtcp-fb:125 nack pli\r\na=fmtp:125 " + fmtp +
                         "\r\n");
  return s;
}

// The recorded offer without its audio section.
inline std::string offerWithoutAudio() {
  std::string s = readOffer("chromium_offer.sdp");
  const size_t audio = s.find("m=audio ");
  const size_t next = s.find("m=application ", audio);
  s.erase(audio, next - audio);
  return s;
}

// Collects every log line while alive.
class LogCapture {
 public:
  LogCapture() { setLogSink(&LogCapture::sink, this); }
  ~LogCapture() { setLogSink(nullptr, nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t count(const std::string& text) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  static void sink(const std::string& line, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard lock(self->mutex_);
    self->lines_.push_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class BindTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  VirtualClock clock;
  HTTPTransferPacer pacer{clock};

  KiteRTCDependencies deps(bool hevcSupported = false) {
    KiteRTCDependencies d;
    d.clock = &clock;
    d.pacer = &pacer;
    d.mainExecutor = ctx.get_executor();
    d.hevcSupported = hevcSupported;
    d.audioTapFactory = [] { return std::make_unique<NoneAudioTap>(); };
    return d;
  }

  std::shared_ptr<KiteRTCSession> makeSession(bool hevcSupported = false) {
    return KiteRTCSession::create(false, deps(hevcSupported));
  }

  static MediaTransportOfferOptions options(std::string sdp) {
    MediaTransportOfferOptions o;
    o.sdp = std::move(sdp);
    o.fps = 30;
    o.hostIPs = {"127.0.0.1"};
    o.direct = true;
    return o;
  }

  // Runs a coroutine on the main actor until it finishes, without waiting for the session's own tasks (the
  // liveness monitor sleeps on the virtual clock for as long as the session is negotiated).
  template <typename T>
  T await(asio::awaitable<T> aw) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) result = std::move(v);
      done = true;
    });
    while (!done) {
      ctx.restart();
      if (ctx.poll() == 0 && !done) {
        ADD_FAILURE() << "the coroutine is stuck";
        throw std::runtime_error("stuck");
      }
    }
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  MediaTransportAnswerResult negotiate(KiteRTCSession& s, MediaTransportOfferOptions o,
                                       MediaTransportSession::PrepareCaptureHook hook = {}) {
    return await(s.negotiate(std::move(o), std::move(hook)));
  }

  // The message of the MediaError that negotiation throws, or "" when it succeeds.
  std::string negotiationError(KiteRTCSession& s, MediaTransportOfferOptions o,
                               MediaTransportSession::PrepareCaptureHook hook = {}) {
    try {
      negotiate(s, std::move(o), std::move(hook));
    } catch (const MediaError& e) {
      return e.what();
    }
    return "";
  }

  // Runs `work` on a thread of its own, as the engine thread would, and waits for it.
  static void onEngineThread(const std::function<void()>& work) {
    std::thread t(work);
    t.join();
  }

  void drain() {
    ctx.restart();
    ctx.poll();
  }
};

}  // namespace mk::test

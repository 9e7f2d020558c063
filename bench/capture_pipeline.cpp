// Pictures delivered per second by one viewer session's capture and encoder, under a full-screen animation
// that changes every frame: a private 1920x1080 Xvnc, an X client of this benchmark redrawing the whole screen
// as fast as the server takes it (bench/screen_animation.h), the real capture stream, pacing and encoder feed, and the real encoder half
// (x264 in software) handing each access unit to a counting sink in place of the
// engine. One run per requested rate; the figure to watch is `fps` against the rate asked for.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bench/screen_animation.h"
#include "media/capture_limits.h"
#include "media/media_capture.h"
#include "media/video_encoder_session.h"
#include "tests/support/xvnc_server.h"

namespace {

using namespace mk;
using namespace std::chrono_literals;

// The transport's encoder half with a sink that takes every access unit, as the engine does once connected.
class CountingTransport final : public MediaTransportSession {
 public:
  explicit CountingTransport(int fps) : encoder_(VideoEncoderSession::create(Clock::steady())) {
    const auto& row = h264HighLevelTable().at("64002a");  // level 4.2: 1080p at 60
    encoder_->applyNegotiation(codec::VideoCodec::h264, row.profileLevel, fps, 25'000'000, 8'000'000);
    encoder_->setFrameSink([](const EncodedVideoFrame&) { return 1; });
  }
  VideoEncoderSession& encoder() { return *encoder_; }

  bool hasAudio() const override { return false; }
  void setOnFrameDropped(std::function<void()>) override {}
  void setOnKeyframeRequest(std::function<void()>) override {}
  asio::awaitable<MediaTransportAnswerResult> negotiate(MediaTransportOfferOptions, PrepareCaptureHook) override {
    co_return MediaTransportAnswerResult{};
  }
  asio::awaitable<std::optional<std::string>> renegotiateAudio(std::string) override { co_return std::nullopt; }
  bool applySettings(std::optional<int64_t>, bool, std::optional<int64_t>) override { return true; }
  bool sendDataChannelMessage(std::string_view) override { return true; }
  asio::awaitable<MediaTransportSessionSnapshot> snapshot() override { co_return MediaTransportSessionSnapshot{}; }
  asio::awaitable<nlohmann::json> stats() override { co_return nlohmann::json::object(); }
  void close() override { encoder_->close(); }
  void encode(const codec::Nv12ConstView& p, int64_t ts, bool k) override { encoder_->encode(p, ts, k); }
  void setPostStopSettle(bool v) override { encoder_->setPostStopSettle(v); }

 private:
  std::shared_ptr<VideoEncoderSession> encoder_;
};

void BM_DeliveredPicturesPerSecond1080pAnimation(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  test::XvncServer server("1920x1080");
  if (server.name().empty()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  auto transport = std::make_shared<CountingTransport>(fps);
  MediaCapture::Options o;
  o.displayName = server.name();
  o.displays = [] { return std::vector<CaptureDisplay>{{1, 0, 0, 1920, 1080}}; };
  auto capture = MediaCapture::create(transport, o);
  const auto& row = h264HighLevelTable().at("64002a");
  asio::io_context ctx;
  asio::co_spawn(ctx, capture->configure(1, fps, CaptureLimits{16, row.maxFrameBlocks, row.maxBlockRate}, std::nullopt, false),
                 [](std::exception_ptr) {});
  ctx.run();
  if (!capture->stream()) {
    state.SkipWithError("the capture could not be configured");
    return;
  }
  bench::ScreenAnimation animation(server.name());
  capture->startStream(capture->stream());
  capture->endFirstPictureHold();
  std::this_thread::sleep_for(2s);  // warm-up: encoder made, first keyframe out
  const auto window = 10s;
  for (auto _ : state) {
    const VideoStats before = transport->encoder().stats();
    const uint64_t drawnBefore = animation.frames();
    const uint64_t replacedBefore = capture->encoderFeed().replacedCount();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const VideoStats after = transport->encoder().stats();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    const double delivered = double(after.framesEncoded - before.framesEncoded) / seconds;
    state.counters["fps"] = delivered;
    state.counters["percent_of_requested"] = 100.0 * delivered / fps;
    state.counters["avg_encode_ms"] =
        double(after.totalEncodeNs - before.totalEncodeNs) / 1e6 / double(std::max<int64_t>(1, after.framesEncoded - before.framesEncoded));
    state.counters["replaced_per_s"] = double(capture->encoderFeed().replacedCount() - replacedBefore) / seconds;
    state.counters["screen_changes_per_s"] = double(animation.frames() - drawnBefore) / seconds;
    state.SetLabel(after.encoderImplementation + " " + std::to_string(after.width) + "x" + std::to_string(after.height));
  }
  capture->stopStream(capture->detachStream());
  transport->close();
}

BENCHMARK(BM_DeliveredPicturesPerSecond1080pAnimation)->Arg(30)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

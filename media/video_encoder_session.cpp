#include "media/video_encoder_session.h"

#include <algorithm>
#include <cmath>

#include "media/stage_times.h"
#include "sys/log.h"

namespace mk {

// The encoder's callback target. Outputs of a compression session that was replaced or closed find no session.
struct VideoEncoderSession::Box {
  std::mutex mutex;
  std::weak_ptr<VideoEncoderSession> owner;
  std::shared_ptr<VideoEncoderSession> session() {
    std::lock_guard lock(mutex);
    return owner.lock();
  }
  void detach() {
    std::lock_guard lock(mutex);
    owner.reset();
  }
};

struct VideoEncoderSession::Compressor {
  std::shared_ptr<Box> box;
  std::unique_ptr<codec::VideoEncoder> encoder;
  bool lowLatency = false;
  ~Compressor() {
    if (box) box->detach();
  }
};

std::shared_ptr<VideoEncoderSession> VideoEncoderSession::create(Clock& clock, VideoEncoderFactory factory) {
  return std::shared_ptr<VideoEncoderSession>(new VideoEncoderSession(clock, std::move(factory)));
}

VideoEncoderSession::VideoEncoderSession(Clock& clock, VideoEncoderFactory factory)
    : clock_(clock), factory_(std::move(factory)) {
  if (!factory_) factory_ = &codec::createVideoEncoder;
}

VideoEncoderSession::~VideoEncoderSession() {
  std::shared_ptr<Compressor> c;
  {
    std::lock_guard lock(encodeMutex_);
    c = std::move(compressor_);
  }
  if (c) c->box->detach();
}

std::optional<int> VideoEncoderSession::settleFrameRateCap(int64_t pixels, int64_t target) {
  if (pixels <= kLargePicturePixels) {
    if (target < 1'200'000) return 3;
    if (target < 2'000'000) return 5;
    if (target < 4'000'000) return 6;
    return std::nullopt;
  }
  if (target < 1'500'000) return 4;
  if (target < 3'000'000) return 5;
  if (target < 6'000'000) return 6;
  return std::nullopt;
}

VideoEncoderSession::EncoderRates VideoEncoderSession::encoderRates(int64_t b, bool settle, bool keyframe, int64_t pixels,
                                                                    bool lowLatency, int64_t maxCapBps) {
  int64_t r;
  if (!settle) {
    r = static_cast<int64_t>(static_cast<double>(b) * 0.8);
  } else if (keyframe) {
    r = b;
  } else {
    const int64_t floor = pixels > kLargePicturePixels ? 5'000'000 : pixels > 2'073'600 ? 3'500'000 : 2'500'000;
    r = std::min(std::max(b, floor), maxCapBps);
  }
  EncoderRates out;
  out.averageBitRate = static_cast<int>(std::clamp<int64_t>(r, kMinBitrateBps, INT32_MAX));
  if (!lowLatency) {
    const double bytes = (settle ? 2.0 : 1.5) * out.averageBitRate / 8.0 * 0.5;
    out.dataRateLimitBytes = std::max(static_cast<int>(bytes), 30'000);
  }
  return out;
}

uint32_t VideoEncoderSession::rtpTimestampFromNs(int64_t ptsNs) {
  if (ptsNs < 0) return 0;
  // floor(v * 90 / 10^6) without the 64-bit overflow of the product.
  const uint64_t v = static_cast<uint64_t>(ptsNs);
  return static_cast<uint32_t>((v / 1'000'000) * 90 + (v % 1'000'000) * 90 / 1'000'000);
}

uint64_t VideoEncoderSession::keyframeGateIntervalNs(double rttMs) {
  const double ms = std::max(rttMs, 0.0) * 1.5;
  const uint64_t whole = ms >= 1e9 ? 1'000'000'000ULL : static_cast<uint64_t>(ms);
  return std::clamp<uint64_t>(whole * 1'000'000ULL, 150'000'000ULL, 400'000'000ULL);
}

std::shared_ptr<VideoEncoderSession::Compressor> VideoEncoderSession::createCompressor(int w, int h, std::string* error) {
  auto box = std::make_shared<Box>();
  box->owner = weak_from_this();
  codec::VideoEncoderConfig cfg;
  cfg.codec = isHevc_ ? codec::VideoCodec::hevc : codec::VideoCodec::h264;
  cfg.width = w;
  cfg.height = h;
  cfg.profileLevel = profileLevel_;
  cfg.expectedFps = std::max(targetFps_, 1);
  cfg.maxKeyFrameInterval = 7200;
  cfg.maxKeyFrameIntervalSeconds = 240;
  cfg.maxFrameDelayCount = isHevc_ && int64_t(w) * h > kLargePicturePixels ? 1 : 0;
  cfg.maxQp = 51;
  int target, cap;
  {
    std::lock_guard lock(bitrateMutex_);
    target = targetBitrateBps_;
    cap = maxBitrateCapBps_;
  }
  cfg.averageBitRate = encoderRates(target, false, false, 0, false, cap).averageBitRate;
  const bool hevc = isHevc_;
  auto encoder = factory_(cfg, [box, hevc](const codec::EncoderOutput& out) {
    if (auto s = box->session()) s->handleEncoderOutput(out, hevc);
  }, error);
  if (!encoder) {
    box->detach();
    return nullptr;
  }
  auto c = std::make_shared<Compressor>();
  c->box = std::move(box);
  c->lowLatency = encoder->lowLatencyRateControl();
  c->encoder = std::move(encoder);
  applyEncoderBitrate(*c, target, false, false, 0);
  compressor_ = c;
  width_ = w;
  height_ = h;
  lastEncodeTimestampNs_ = 0;
  appliedExpectedFps_ = std::max(targetFps_, 1);
  appliedSettleActive_ = false;
  {
    std::lock_guard lock(statsMutex_);
    stats_.width = w;
    stats_.height = h;
    stats_.encoderImplementation = c->encoder->implementationName();
    stats_.hardwareEncoder = c->encoder->isHardware();
  }
  return c;
}

void VideoEncoderSession::applyEncoderBitrate(Compressor& c, int64_t b, bool settle, bool keyframe, int64_t pixels) {
  int cap;
  {
    std::lock_guard lock(bitrateMutex_);
    cap = maxBitrateCapBps_;
  }
  const EncoderRates rates = encoderRates(b, settle, keyframe, pixels, c.lowLatency, cap);
  c.encoder->setAverageBitRate(rates.averageBitRate);
  if (rates.dataRateLimitBytes) c.encoder->setDataRateLimit(*rates.dataRateLimitBytes, 0.5);
}

void VideoEncoderSession::markBitratePendingLocked() {
  if (!pendingBitrateBps_) pendingBitrateBps_ = targetBitrateBps_;
}

void VideoEncoderSession::encode(const codec::Nv12ConstView& picture, int64_t t, bool f) {
  const int w = picture.width, h = picture.height;
  if (w < 1 || h < 1) return;
  std::shared_ptr<Compressor> old, cur;
  std::string createError;
  bool k = false, expectedChanged = false, settleActive = false;
  int expected = 0;
  int64_t duration = 0;
  {
    std::unique_lock lock(encodeMutex_);
    if (isClosed_) return;
    if (compressor_ && width_ == w && height_ == h) {
      cur = compressor_;
    } else {
      old = std::move(compressor_);
      width_ = height_ = 0;
      cur = createCompressor(w, h, &createError);
    }
    bool d;
    {
      std::lock_guard kf(keyFrameMutex_);
      k = f || pendingKeyFrame_;
      pendingKeyFrame_ = false;
      d = keyFrameDropCount_ > 0;
    }
    if (!cur) {
      std::function<void(const std::string&)> report;
      {
        std::lock_guard kf(keyFrameMutex_);
        report = onEncoderUnavailable_;
      }
      lock.unlock();
      old.reset();
      if (createError.empty()) createError = "The video encoder could not be created.";
      if (report) report(createError);
      return;
    }
    const int fps = std::max(targetFps_, 1);
    const int64_t period = 1'000'000'000LL / fps;
    const bool settle = isPostStopSettle_ && !k;
    const int64_t longest = settle ? (targetFps_ > 3 ? 250'000'000LL : period) : 2 * period;
    duration = period;
    if (lastEncodeTimestampNs_ >= 1 && t > lastEncodeTimestampNs_)
      duration = std::min(longest, std::max(period, t - lastEncodeTimestampNs_));
    if (t > lastEncodeTimestampNs_) lastEncodeTimestampNs_ = t;

    int target;
    {
      std::lock_guard br(bitrateMutex_);
      target = targetBitrateBps_;
    }
    if (settle) {
      const auto cap = settleFrameRateCap(int64_t(w) * h, target);
      expected = cap ? std::min(*cap, fps) : fps;
      settleActive = true;
    } else if (k && (isPostStopSettle_ || d || target < 1'500'000)) {
      expected = std::min(target < 2'000'000 ? 6 : 12, fps);
      settleActive = true;
    } else {
      expected = fps;
      settleActive = false;
    }
    if (expected != appliedExpectedFps_) {
      appliedExpectedFps_ = expected;
      appliedSettleActive_ = settleActive;
      std::lock_guard br(bitrateMutex_);
      markBitratePendingLocked();
      expectedChanged = true;
    } else if (settleActive != appliedSettleActive_) {
      appliedSettleActive_ = settleActive;
      std::lock_guard br(bitrateMutex_);
      markBitratePendingLocked();
    }
  }
  old.reset();  // its box is detached: late outputs of the replaced session are ignored

  std::optional<int> pending;
  {
    std::lock_guard br(bitrateMutex_);
    pending = pendingBitrateBps_;
    pendingBitrateBps_.reset();
  }
  if (pending) applyEncoderBitrate(*cur, *pending, settleActive, k, int64_t(w) * h);
  if (expectedChanged) cur->encoder->setExpectedFrameRate(expected);

  const uint64_t nowUs = clock_.nowNs() / 1000;
  const uint64_t frameRef = nowUs * 2 + (k ? 1 : 0);
  if (!cur->encoder->encode(picture, t, duration, k, frameRef) && k) {
    std::lock_guard kf(keyFrameMutex_);
    pendingKeyFrame_ = true;
  }
}

void VideoEncoderSession::setPostStopSettle(bool value) {
  std::lock_guard lock(encodeMutex_);
  isPostStopSettle_ = value;
}

void VideoEncoderSession::handleEncoderOutput(const codec::EncoderOutput& out, bool hevc) {
  if (out.status != 0) {
    std::lock_guard kf(keyFrameMutex_);
    pendingKeyFrame_ = true;
    return;
  }
  if (out.dropped) {
    std::function<void()> dropped;
    {
      std::lock_guard kf(keyFrameMutex_);
      if (out.frameRef & 1) {  // a forced keyframe was not coded
        pendingKeyFrame_ = true;
        ++keyFrameDropCount_;
      }
      dropped = onFrameDropped_;
    }
    if (dropped) dropped();
    return;
  }
  if (!out.data) {
    std::lock_guard kf(keyFrameMutex_);
    pendingKeyFrame_ = true;
    return;
  }
  const uint64_t nowUs = clock_.nowNs() / 1000;
  const uint64_t submittedUs = out.frameRef / 2;
  const int64_t latency = nowUs >= submittedUs && out.frameRef > 1 ? int64_t(nowUs - submittedUs) * 1000 : 0;
  sendEncodedFrame(out, hevc, rtpTimestampFromNs(out.ptsNs), latency);
}

void VideoEncoderSession::sendEncodedFrame(const codec::EncoderOutput& out, bool hevc, uint32_t rtpTimestamp,
                                           int64_t latencyNs) {
  if (!out.data || out.length < 1) return;
  EncodedVideoFrame frame;
  frame.data = out.data;
  frame.length = out.length;
  frame.lengthPrefixed = 1;
  frame.rtpTimestamp = rtpTimestamp;
  frame.keyframe = out.keyframe ? 1 : 0;
  frame.codec = hevc ? 1 : 0;
  if (out.keyframe && out.parameterSets) {
    auto put = [](const std::vector<uint8_t>& set, const uint8_t*& p, uint64_t& n) {
      if (set.size() < 2) return;  // too short to be a parameter set: left out
      p = set.data();
      n = set.size();
    };
    if (frame.codec == 1) put(out.parameterSets->vps, frame.vps, frame.vpsLength);
    put(out.parameterSets->sps, frame.sps, frame.spsLength);
    put(out.parameterSets->pps, frame.pps, frame.ppsLength);
  }
  const uint64_t now = clock_.nowNs();
  std::unique_lock lock(packetizeMutex_);
  if (!sink_) return;
  const int n = sink_(frame);
  if (stage_times::enabled()) {
    // The frame reference carries when its picture went into the encoder, in microseconds.
    if (n >= 1)
      stage_times::encoded(out.ptsNs, int64_t(out.frameRef / 2) * 1000, int64_t(now), int64_t(clock_.nowNs()),
                           rtpTimestamp, out.length, frame.keyframe != 0);
    else stage_times::refused(out.ptsNs);
  }
  if (n >= 1) {
    lock.unlock();
    if (frame.keyframe) {
      std::lock_guard kf(keyFrameMutex_);
      keyFrameDropCount_ = 0;
    }
    std::lock_guard st(statsMutex_);
    if (stats_.firstFrameNs == 0) stats_.firstFrameNs = now;
    stats_.lastFrameNs = now;
    stats_.totalEncodeNs += latencyNs;
    stats_.framesEncoded += 1;
    return;
  }
  // Until the engine takes video every picture is a forced keyframe, so the first one it takes is one.
  std::lock_guard kf(keyFrameMutex_);
  pendingKeyFrame_ = true;
}

void VideoEncoderSession::applyNegotiation(codec::VideoCodec codec, codec::ProfileLevel profileLevel, int fps,
                                           int maxBitrateCapBps, int startTargetBps) {
  {
    std::lock_guard br(bitrateMutex_);
    maxBitrateCapBps_ = maxBitrateCapBps;
    targetBitrateBps_ = startTargetBps;
    pendingBitrateBps_.reset();
  }
  {
    std::lock_guard lock(encodeMutex_);
    isHevc_ = codec == codec::VideoCodec::hevc;
    targetFps_ = std::max(fps, 1);
    profileLevel_ = profileLevel;
  }
  requestKeyframe();
}

void VideoEncoderSession::setTargetFps(int fps) {
  if (fps < 1) return;
  std::lock_guard lock(encodeMutex_);
  targetFps_ = fps;
}

void VideoEncoderSession::applyBitrateCap(int cap) {
  std::lock_guard br(bitrateMutex_);
  maxBitrateCapBps_ = cap;
  const int current = pendingBitrateBps_ ? *pendingBitrateBps_ : targetBitrateBps_;
  if (cap < current) {
    targetBitrateBps_ = cap;
    pendingBitrateBps_ = cap;
  } else if (cap < targetBitrateBps_) {
    targetBitrateBps_ = cap;
  }
}

void VideoEncoderSession::setFrameSink(VideoFrameSink sink) {
  std::lock_guard lock(packetizeMutex_);
  sink_ = std::move(sink);
}

void VideoEncoderSession::setOnFrameDropped(std::function<void()> f) {
  std::lock_guard kf(keyFrameMutex_);
  onFrameDropped_ = std::move(f);
}

void VideoEncoderSession::setOnKeyframeRequest(std::function<void()> f) {
  std::lock_guard kf(keyFrameMutex_);
  onKeyframeRequest_ = std::move(f);
}

void VideoEncoderSession::setOnEncoderUnavailable(std::function<void(const std::string&)> f) {
  std::lock_guard kf(keyFrameMutex_);
  onEncoderUnavailable_ = std::move(f);
}

void VideoEncoderSession::setOnBitratePressure(std::function<void()> f) {
  std::lock_guard br(bitrateMutex_);
  onPressure_ = std::move(f);
}

void VideoEncoderSession::requestKeyframe() {
  std::lock_guard kf(keyFrameMutex_);
  pendingKeyFrame_ = true;
}

void VideoEncoderSession::close() {
  std::shared_ptr<Compressor> c;
  {
    std::lock_guard lock(encodeMutex_);
    isClosed_ = true;
    c = std::move(compressor_);
  }
  if (c) c->box->detach();
  c.reset();
  {
    std::lock_guard lock(packetizeMutex_);
    sink_ = nullptr;
  }
  {
    std::lock_guard kf(keyFrameMutex_);
    onFrameDropped_ = nullptr;
    onKeyframeRequest_ = nullptr;
    onEncoderUnavailable_ = nullptr;
  }
  std::lock_guard br(bitrateMutex_);
  onPressure_ = nullptr;
}

std::function<void()> VideoEncoderSession::keyframeRequestGate(uint64_t now) {
  std::lock_guard kf(keyFrameMutex_);
  const uint64_t interval = keyframeGateIntervalNs(cachedRttMs_);
  // A request time behind the last one (another thread's clock read) counts as inside the interval.
  if (lastKeyframeRequestCallbackNs_ != 0 && int64_t(now - lastKeyframeRequestCallbackNs_) < int64_t(interval)) return {};
  pendingKeyFrame_ = true;
  lastKeyframeRequestCallbackNs_ = now;
  return onKeyframeRequest_;
}

void VideoEncoderSession::handleTargetBitrate(int64_t a) {
  if (a <= 0) return;
  bool falling;
  std::function<void()> pressure;
  {
    std::lock_guard br(bitrateMutex_);
    const int64_t old = targetBitrateBps_, cap = maxBitrateCapBps_;
    const int64_t next = std::min(std::max<int64_t>(a, kMinBitrateBps), cap);
    targetBitrateBps_ = static_cast<int>(next);
    pendingBitrateBps_ = static_cast<int>(next);
    const int64_t lower = std::min(cap, old);
    falling = lower > 0 && lower * 95 >= next * 100;
    pressure = onPressure_;
  }
  if (falling && pressure) pressure();
}

void VideoEncoderSession::updateRtt(double rttMs) {
  if (!(rttMs > 0)) return;
  std::lock_guard kf(keyFrameMutex_);
  cachedRttMs_ = rttMs;
}

VideoStats VideoEncoderSession::stats() const {
  std::lock_guard st(statsMutex_);
  return stats_;
}

int VideoEncoderSession::targetBitrateBps() const {
  std::lock_guard br(bitrateMutex_);
  return targetBitrateBps_;
}

int VideoEncoderSession::maxBitrateCapBps() const {
  std::lock_guard br(bitrateMutex_);
  return maxBitrateCapBps_;
}

std::optional<int> VideoEncoderSession::pendingBitrateBps() const {
  std::lock_guard br(bitrateMutex_);
  return pendingBitrateBps_;
}

bool VideoEncoderSession::pendingKeyFrame() const {
  std::lock_guard kf(keyFrameMutex_);
  return pendingKeyFrame_;
}

}  // namespace mk

// Software HEVC on libx265: zero latency, no B-frames, headers out of band, 4-byte length prefixes.
//
// Rate changes: libx265 3.5 accepts x265_encoder_reconfig for the bitrate and VBV, but its rate control keeps
// coding at the rate it was opened with (and a change that moves the derived level is rolled back outright).
// So a rate change is applied by opening a new encoder at the new rate; the stream restarts with a keyframe and
// fresh parameter sets. Small changes are not worth a keyframe and wait for a larger one.
#include <x265.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "sys/codec/video_encoder.h"
#include "sys/codec/rate_control.h"
#include "sys/codec/software_encoder.h"

namespace mk::codec {
namespace {

class X265Encoder final : public VideoEncoder {
 public:
  X265Encoder(const VideoEncoderConfig& config, EncoderOutputHandler output) : config_(config), output_(std::move(output)) {}
  ~X265Encoder() override {
    if (enc_) x265_encoder_close(enc_);
    if (param_) x265_param_free(param_);
    if (out_) x265_picture_free(out_);
  }

  bool open(std::string* error) {
    param_ = x265_param_alloc();
    out_ = x265_picture_alloc();
    if (!param_ || !out_) return fail(error, "The HEVC encoder could not be set up.");
    x265_param& p = *param_;
    if (x265_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return fail(error, "The HEVC encoder rejected its preset.");
    p.logLevel = X265_LOG_ERROR;
    p.sourceWidth = config_.width;
    p.sourceHeight = config_.height;
    p.internalCsp = X265_CSP_I420;
    p.fpsNum = static_cast<uint32_t>(std::max(config_.expectedFps, 1));
    p.fpsDenom = 1;
    p.bframes = 0;
    p.bOpenGOP = 0;
    p.frameNumThreads = 1;
    // One output per picture, at once: no lookahead whatever delay the caller would allow.
    p.lookaheadDepth = 0;
    p.keyframeMax = std::max(1, std::min(config_.maxKeyFrameInterval, config_.maxKeyFrameIntervalSeconds * std::max(config_.expectedFps, 1)));
    p.bRepeatHeaders = 0;
    p.bAnnexB = 0;
    p.levelIdc = 0;
    p.rc.qpMax = config_.maxQp;
    p.rc.rateControlMode = X265_RC_ABR;
    p.vui.bEnableVideoSignalTypePresentFlag = 1;
    p.vui.bEnableColorDescriptionPresentFlag = 1;
    p.vui.bEnableVideoFullRangeFlag = 0;
    p.vui.colorPrimaries = 1;  // BT.709
    p.vui.transferCharacteristics = 1;
    p.vui.matrixCoeffs = 1;
    setRates(std::max(config_.averageBitRate, 1), 0, 0.0);
    if (x265_param_apply_profile(&p, "main") < 0) return fail(error, "The HEVC encoder rejected its profile.");
    if (!openEncoder(error)) return false;
    const size_t cw = static_cast<size_t>(config_.width / 2);
    u_.resize(cw * static_cast<size_t>(config_.height / 2));
    v_.resize(u_.size());
    return true;
  }

  // Opens an encoder with the current parameters and takes its parameter sets; the previous encoder (if any) is
  // replaced only when this succeeds.
  bool openEncoder(std::string* error) {
    x265_encoder* enc = x265_encoder_open(param_);
    if (!enc) return fail(error, "The HEVC encoder could not be opened.");
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    ParameterSets sets;
    if (x265_encoder_headers(enc, &nals, &count) >= 0) {
      for (uint32_t i = 0; i < count; ++i) {
        const auto& n = nals[i];
        if (n.sizeBytes <= 4) continue;
        std::vector<uint8_t> body(n.payload + 4, n.payload + n.sizeBytes);
        if (n.type == NAL_UNIT_VPS && sets.vps.empty()) sets.vps = std::move(body);
        else if (n.type == NAL_UNIT_SPS && sets.sps.empty()) sets.sps = std::move(body);
        else if (n.type == NAL_UNIT_PPS && sets.pps.empty()) sets.pps = std::move(body);
      }
    }
    if (sets.vps.empty() || sets.sps.empty() || sets.pps.empty()) {
      x265_encoder_close(enc);
      return fail(error, "The HEVC encoder gave no parameter sets.");
    }
    if (enc_) x265_encoder_close(enc_);
    enc_ = enc;
    sets_ = std::move(sets);
    builtBitrate_ = bitrate_;
    builtLimitBytes_ = limitBytes_;
    builtFps_ = static_cast<int>(param_->fpsNum);
    picturesSinceOpen_ = 0;
    return true;
  }

  // Whether the wanted rate differs enough from the one the encoder runs at to restart it now.
  bool rebuildDue(int64_t ptsNs) const {
    const bool changed = bitrate_ != builtBitrate_ || limitBytes_ != builtLimitBytes_ || static_cast<int>(param_->fpsNum) != builtFps_;
    if (!changed) return false;
    if (picturesSinceOpen_ == 0) return true;  // nothing coded yet: free
    const bool large = int64_t(bitrate_) * 3 < int64_t(builtBitrate_) * 2 || int64_t(bitrate_) * 2 > int64_t(builtBitrate_) * 3;
    return large && ptsNs - openedPtsNs_ >= kRebuildSpacingNs;
  }

  std::string implementationName() const override { return "x265 (software)"; }
  bool isHardware() const override { return false; }
  bool lowLatencyRateControl() const override { return false; }
  VideoCodec codec() const override { return VideoCodec::hevc; }

  // Taken up by the next picture (see rebuildDue).
  void setExpectedFrameRate(int fps) override { param_->fpsNum = static_cast<uint32_t>(std::max(fps, 1)); }
  void setAverageBitRate(int bps) override { setRates(std::max(bps, 1), limitBytes_, limitWindow_); }
  void setDataRateLimit(int bytes, double windowSeconds) override { setRates(bitrate_, bytes, windowSeconds); }

  bool encode(const Nv12ConstView& picture, int64_t ptsNs, int64_t durationNs, bool forceKeyframe, uint64_t frameRef) override {
    if (!enc_ || picture.width != config_.width || picture.height != config_.height) return false;
    if (rebuildDue(ptsNs)) {
      const bool fresh = picturesSinceOpen_ == 0;
      // A failed restart keeps the running encoder at its old rate.
      if (openEncoder(nullptr)) {
        openedPtsNs_ = ptsNs;
        if (!fresh) forceKeyframe = true;
      }
    }
    if (picturesSinceOpen_ == 0) openedPtsNs_ = ptsNs;
    ++picturesSinceOpen_;
    // x265 takes planar chroma.
    const int cw = config_.width / 2;
    const int ch = config_.height / 2;
    for (int row = 0; row < ch; ++row) {
      const uint8_t* s = picture.uv + static_cast<ptrdiff_t>(row) * picture.uvStride;
      uint8_t* u = u_.data() + static_cast<size_t>(row) * cw;
      uint8_t* v = v_.data() + static_cast<size_t>(row) * cw;
      for (int x = 0; x < cw; ++x) {
        u[x] = s[2 * x];
        v[x] = s[2 * x + 1];
      }
    }
    x265_picture in;
    x265_picture_init(param_, &in);
    in.colorSpace = X265_CSP_I420;
    in.bitDepth = 8;
    in.planes[0] = const_cast<uint8_t*>(picture.y);
    in.stride[0] = picture.yStride;
    in.planes[1] = u_.data();
    in.stride[1] = cw;
    in.planes[2] = v_.data();
    in.stride[2] = cw;
    in.pts = ptsNs;
    in.sliceType = forceKeyframe ? X265_TYPE_IDR : X265_TYPE_AUTO;
    in.userData = reinterpret_cast<void*>(static_cast<uintptr_t>(frameRef));
    (void)durationNs;
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    const int frames = x265_encoder_encode(enc_, &nals, &count, &in, out_);
    EncoderOutput o;
    o.frameRef = frameRef;
    o.ptsNs = ptsNs;
    if (frames < 0) {
      o.status = frames;
    } else if (frames == 0 || count == 0) {
      o.dropped = true;
    } else {
      o.frameRef = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(out_->userData));
      o.ptsNs = out_->pts;
      o.keyframe = out_->sliceType == X265_TYPE_IDR || out_->sliceType == X265_TYPE_I;
      o.data = nals[0].payload;  // x265 lays the NAL units of one picture out back to back
      size_t total = 0;
      for (uint32_t i = 0; i < count; ++i) total += nals[i].sizeBytes;
      o.length = total;
      o.parameterSets = o.keyframe ? &sets_ : nullptr;
    }
    if (output_) output_(o);
    return true;
  }

 private:
  static bool fail(std::string* error, const char* message) {
    if (error) *error = message;
    return false;
  }

  void setRates(int bps, int limitBytes, double windowSeconds) {
    bitrate_ = bps;
    limitBytes_ = limitBytes;
    limitWindow_ = windowSeconds;
    const RateControlKbps rc = rateControlFor(bps, limitBytes, windowSeconds);
    param_->rc.bitrate = rc.bitrate;
    param_->rc.vbvMaxBitrate = rc.vbvMaxBitrate;
    param_->rc.vbvBufferSize = rc.vbvBufferSize;
  }

  VideoEncoderConfig config_;
  EncoderOutputHandler output_;
  x265_param* param_ = nullptr;
  x265_picture* out_ = nullptr;
  x265_encoder* enc_ = nullptr;
  ParameterSets sets_;
  std::vector<uint8_t> u_, v_;
  int bitrate_ = 0;
  int limitBytes_ = 0;
  double limitWindow_ = 0;
  static constexpr int64_t kRebuildSpacingNs = 1'000'000'000;
  int builtBitrate_ = 0, builtLimitBytes_ = 0, builtFps_ = 0;
  int64_t picturesSinceOpen_ = 0;
  int64_t openedPtsNs_ = 0;
};

}  // namespace

std::unique_ptr<VideoEncoder> createX265Encoder(const VideoEncoderConfig& config, EncoderOutputHandler output,
                                                std::string* error) {
  return openSoftwareEncoder<X265Encoder>(config, std::move(output), error, VideoCodec::hevc,
                                      "The HEVC encoder needs an even picture size.");
}

}  // namespace mk::codec

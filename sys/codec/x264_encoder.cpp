// Software H.264 on libx264: zero latency, no B-frames, headers out of band, 4-byte length prefixes. When
// pictures take most of their frame interval, the analysis turns faster (EncodeSpeed) until they no longer do.
#include <stdint.h>
#include <x264.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "sys/codec/video_encoder.h"
#include "sys/codec/encode_speed.h"
#include "sys/codec/rate_control.h"
#include "sys/codec/software_encoder.h"

namespace mk::codec {
namespace {

const char* profileName(H264Profile p) {
  switch (p) {
    case H264Profile::baseline: return "baseline";
    case H264Profile::main: return "main";
    case H264Profile::high: return "high";
  }
  return "high";
}

class X264Encoder final : public VideoEncoder {
 public:
  X264Encoder(const VideoEncoderConfig& config, EncoderOutputHandler output) : config_(config), output_(std::move(output)) {}
  ~X264Encoder() override {
    if (enc_) x264_encoder_close(enc_);
  }

  bool open(std::string* error) {
    x264_param_t& p = param_;
    if (x264_param_default_preset(&p, "superfast", "zerolatency") < 0) return fail(error, "The H.264 encoder rejected its preset.");
    p.i_log_level = X264_LOG_ERROR;
    p.i_width = config_.width;
    p.i_height = config_.height;
    p.i_csp = X264_CSP_NV12;
    p.i_threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
    p.b_sliced_threads = 1;
    p.i_fps_num = static_cast<uint32_t>(std::max(config_.expectedFps, 1));
    p.i_fps_den = 1;
    // Variable-frame-rate input would hold every picture back until the next one's time stamp is known; the
    // rate control works from the expected frame rate instead, which the owner keeps up to date.
    p.b_vfr_input = 0;
    p.i_bframe = 0;
    p.i_keyint_max = std::max(1, std::min(config_.maxKeyFrameInterval, config_.maxKeyFrameIntervalSeconds * std::max(config_.expectedFps, 1)));
    p.b_intra_refresh = 0;
    p.b_repeat_headers = 0;
    p.b_annexb = 0;
    p.b_aud = 0;
    p.rc.i_lookahead = std::max(0, config_.maxFrameDelayCount);
    p.i_sync_lookahead = 0;
    p.rc.b_mb_tree = 0;
    p.rc.i_qp_max = config_.maxQp;
    p.vui.i_colorprim = 1;  // BT.709
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 1;
    p.vui.b_fullrange = 0;
    p.i_level_idc = config_.profileLevel.levelIdc > 0 ? config_.profileLevel.levelIdc : -1;
    p.rc.i_rc_method = X264_RC_ABR;
    setRates(std::max(config_.averageBitRate, 1), 0, 0.0);
    if (x264_param_apply_profile(&p, profileName(config_.profileLevel.profile)) < 0)
      return fail(error, "The H.264 encoder rejected its profile.");
    full_ = p;
    enc_ = x264_encoder_open(&p);
    if (!enc_) return fail(error, "The H.264 encoder could not be opened.");
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(enc_, &nals, &count) < 0) return fail(error, "The H.264 encoder gave no parameter sets.");
    for (int i = 0; i < count; ++i) {
      const auto& n = nals[i];
      if (n.i_payload <= 4) continue;
      std::vector<uint8_t> body(n.p_payload + 4, n.p_payload + n.i_payload);
      if (n.i_type == NAL_SPS && sets_.sps.empty()) sets_.sps = std::move(body);
      if (n.i_type == NAL_PPS && sets_.pps.empty()) sets_.pps = std::move(body);
    }
    if (sets_.sps.empty() || sets_.pps.empty()) return fail(error, "The H.264 encoder gave no parameter sets.");
    return true;
  }

  std::string implementationName() const override { return "x264 (software)"; }
  bool isHardware() const override { return false; }
  bool lowLatencyRateControl() const override { return false; }
  VideoCodec codec() const override { return VideoCodec::h264; }

  void setExpectedFrameRate(int fps) override {
    param_.i_fps_num = static_cast<uint32_t>(std::max(fps, 1));
    reconfigure();
  }
  void setAverageBitRate(int bps) override {
    setRates(std::max(bps, 1), limitBytes_, limitWindow_);
    reconfigure();
  }
  void setDataRateLimit(int bytes, double windowSeconds) override {
    setRates(bitrate_, bytes, windowSeconds);
    reconfigure();
  }

  bool encode(const Nv12ConstView& picture, int64_t ptsNs, int64_t durationNs, bool forceKeyframe, uint64_t frameRef) override {
    if (!enc_ || picture.width != config_.width || picture.height != config_.height) return false;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = const_cast<uint8_t*>(picture.y);
    in.img.i_stride[0] = picture.yStride;
    in.img.plane[1] = const_cast<uint8_t*>(picture.uv);
    in.img.i_stride[1] = picture.uvStride;
    in.i_pts = ptsNs;
    in.i_type = forceKeyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.opaque = reinterpret_cast<void*>(static_cast<uintptr_t>(frameRef));
    (void)durationNs;  // the rate control paces by the expected frame rate
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const auto start = std::chrono::steady_clock::now();
    const int size = x264_encoder_encode(enc_, &nals, &count, &in, &out);
    const double tookMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (speed_.record(tookMs, 1000.0 / std::max<uint32_t>(param_.i_fps_num, 1))) {
      applyAnalysis(speed_.fast());
      reconfigure();
    }
    EncoderOutput o;
    o.frameRef = frameRef;
    o.ptsNs = ptsNs;
    if (size < 0) {
      o.status = size;
      if (output_) output_(o);
      return true;
    }
    if (size == 0) {
      // With zero latency nothing is held back; no output means the picture was not coded.
      o.dropped = true;
      if (output_) output_(o);
      return true;
    }
    o.frameRef = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(out.opaque));
    o.ptsNs = out.i_pts;
    o.keyframe = out.b_keyframe != 0;
    o.data = nals[0].p_payload;  // x264 lays the NAL units of one picture out back to back
    o.length = static_cast<size_t>(size);
    o.parameterSets = o.keyframe ? &sets_ : nullptr;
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
    param_.rc.i_bitrate = rc.bitrate;
    param_.rc.i_vbv_max_bitrate = rc.vbvMaxBitrate;
    param_.rc.i_vbv_buffer_size = rc.vbvBufferSize;
  }

  void reconfigure() {
    if (enc_) x264_encoder_reconfig(enc_, &param_);
  }

  // The faster analysis leaves out what costs most and gains least on a moving picture: deblocking,
  // sub-partitions and the 8x8 transform. Only settings that x264_encoder_reconfig really takes are changed:
  // it ignores adaptive quantisation and weighted prediction, and it never leaves sub-pixel refinement 0 once
  // there, so the preset's refinement (1) stays as it is.
  void applyAnalysis(bool fast) {
    x264_param_t& p = param_;
    p.b_deblocking_filter = fast ? 0 : full_.b_deblocking_filter;
    p.analyse.inter = fast ? 0 : full_.analyse.inter;
    p.analyse.b_transform_8x8 = fast ? 0 : full_.analyse.b_transform_8x8;
  }

  bool fullAnalysis() const override {
    if (!enc_) return true;
    x264_param_t now;
    x264_encoder_parameters(enc_, &now);
    return now.b_deblocking_filter == full_.b_deblocking_filter && now.analyse.inter == full_.analyse.inter &&
           now.analyse.b_transform_8x8 == full_.analyse.b_transform_8x8 &&
           now.analyse.i_subpel_refine == full_.analyse.i_subpel_refine;
  }

  VideoEncoderConfig config_;
  EncoderOutputHandler output_;
  x264_param_t param_{};
  x264_param_t full_{};  // the full analysis, as opened
  EncodeSpeed speed_;
  x264_t* enc_ = nullptr;
  ParameterSets sets_;
  int bitrate_ = 0;
  int limitBytes_ = 0;
  double limitWindow_ = 0;
};

}  // namespace

std::unique_ptr<VideoEncoder> createX264Encoder(const VideoEncoderConfig& config, EncoderOutputHandler output,
                                                std::string* error) {
  return openSoftwareEncoder<X264Encoder>(config, std::move(output), error, VideoCodec::h264,
                                      "The H.264 encoder needs an even picture size.");
}

}  // namespace mk::codec

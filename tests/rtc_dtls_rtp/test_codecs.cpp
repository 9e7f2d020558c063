/*
 * Draws a numbered test picture, encodes it with x264 or x265, and decodes access units so that
 * colours can be sampled from the result. Both encoders collect their parameter sets once, in the
 * constructor, and leave them out of what encode returns, so a decoder has to be given them
 * separately. The decoder holds on to its newest picture, which the size and colour getters read.
 * Errors are found both from return codes and from a process-wide count of libavcodec's log
 * messages.
 */
#include "test_codecs.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <x264.h>
}
#include <x265.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace mk::rtc::test {

const Yuv kQuadrants[4] = {{63, 102, 240}, {173, 42, 26}, {32, 240, 118}, {219, 16, 138}};

namespace {

// Paints in layers, later ones over earlier ones. The noise and the bar change luma only, so
// chroma keeps the quadrant colours everywhere. The width must exceed 32 for the bar's modulo, and
// the height must be at least 24 for the band to start inside the picture.
void fillPattern(uint8_t* y, int ys, uint8_t* u, int us, uint8_t* v, int vs, int w, int h, int index) {
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const Yuv& q = kQuadrants[(r >= h / 2 ? 2 : 0) + (c >= w / 2 ? 1 : 0)];
      y[r * ys + c] = q.y;
    }
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      const Yuv& q = kQuadrants[(r >= h / 4 ? 2 : 0) + (c >= w / 4 ? 1 : 0)];
      u[r * us + c] = q.u;
      v[r * vs + c] = q.v;
    }
  // A noisy band across the middle, so that pictures need fragmentation.
  uint32_t seed = 0x9E3779B9u * uint32_t(index + 1);
  // At height 360 the band covers rows 168 to 191, where luma no longer matches the quadrants. The
  // seed depends on the index alone, so a given frame number always gets the same noise, with
  // values from 16 to 215.
  for (int r = h / 2 - 12; r < h / 2 + 12; ++r)
    for (int c = 0; c < w; ++c) {
      seed = seed * 1664525u + 1013904223u;
      y[r * ys + c] = uint8_t(16 + (seed >> 24) % 200);
    }
  // A bar that moves along the top edge, so that inter frames carry something.
  const int x0 = (index * 8) % (w - 32);
  // At width 640 the bar advances 8 pixels a frame and is back at the left edge at index 76, since
  // 76 * 8 = 608 = 640 - 32.
  for (int r = 0; r < 16; ++r)
    for (int c = x0; c < x0 + 32; ++c) y[r * ys + c] = 235;
}

// Drops a 4-byte length prefix or an Annex B start code from one parameter set.
std::vector<uint8_t> rawNal(const uint8_t* p, int n, bool lengthPrefixed) {
  // Ends up as the offset of the NAL header. Start codes have two or three zeros before the 01, so
  // the zeros are counted, giving 3 or 4.
  int skip = 0;
  if (lengthPrefixed) {
    skip = 4;
  } else {
    while (skip < n && p[skip] == 0) ++skip;
    ++skip;  // the 01
  }
  return std::vector<uint8_t>(p + skip, p + n);
}

class X264Encoder final : public PatternEncoder {
 public:
  X264Encoder(bool lengthPrefixed, int w, int h, int keyint, int kbps) : w_(w), h_(h) {
    x264_param_t p;
    x264_param_default_preset(&p, "ultrafast", "zerolatency");
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = 30;
    p.i_fps_den = 1;
    p.i_keyint_max = keyint;
    p.i_keyint_min = keyint;
    // Keeps SPS and PPS out of the frames; the x264_encoder_headers call below is the one place
    // they are obtained.
    p.b_repeat_headers = 0;
    p.b_annexb = lengthPrefixed ? 0 : 1;
    p.i_threads = 1;
    p.i_log_level = X264_LOG_NONE;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    // Say what the pattern is: BT.709, video range.
    p.vui.i_colorprim = 1;
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 1;
    p.vui.b_fullrange = 0;
    x264_param_apply_profile(&p, "baseline");
    enc_ = x264_encoder_open(&p);
    if (!enc_) throw std::runtime_error("x264_encoder_open");
    x264_nal_t* nals;
    int n;
    x264_encoder_headers(enc_, &nals, &n);
    for (int i = 0; i < n; ++i) {
      if (nals[i].i_type == NAL_SPS) sps = rawNal(nals[i].p_payload, nals[i].i_payload, lengthPrefixed);
      if (nals[i].i_type == NAL_PPS) pps = rawNal(nals[i].p_payload, nals[i].i_payload, lengthPrefixed);
    }
    x264_picture_alloc(&pic_, X264_CSP_I420, w, h);
  }
  ~X264Encoder() override {
    x264_picture_clean(&pic_);
    x264_encoder_close(enc_);
  }
  EncodedFrame encode(int index) override {
    fillPattern(pic_.img.plane[0], pic_.img.i_stride[0], pic_.img.plane[1], pic_.img.i_stride[1],
                pic_.img.plane[2], pic_.img.i_stride[2], w_, h_, index);
    pic_.i_pts = index;
    x264_nal_t* nals;
    int n;
    x264_picture_t out;
    const int size = x264_encoder_encode(enc_, &nals, &n, &pic_, &out);
    if (size < 0) throw std::runtime_error("x264_encoder_encode");
    EncodedFrame f;
    // The payloads belong to the encoder and are valid only until its next call, so they are
    // copied out here.
    for (int i = 0; i < n; ++i) f.data.insert(f.data.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    f.keyframe = out.b_keyframe;
    // 90000 / 30 = 3000 ticks a frame, so index 10 gives 30000. Using the index relies on
    // zerolatency, which returns each picture from the call that submitted it.
    f.rtpTimestamp = uint32_t(index) * 3000u;
    return f;
  }

 private:
  int w_, h_;
  x264_t* enc_ = nullptr;
  x264_picture_t pic_;
};

class X265Encoder final : public PatternEncoder {
 public:
  X265Encoder(bool lengthPrefixed, int w, int h, int keyint) : w_(w), h_(h), lengthPrefixed_(lengthPrefixed) {
    param_ = x265_param_alloc();
    x265_param_default_preset(param_, "ultrafast", "zerolatency");
    param_->sourceWidth = w;
    param_->sourceHeight = h;
    param_->fpsNum = 30;
    param_->fpsDenom = 1;
    param_->internalCsp = X265_CSP_I420;
    param_->keyframeMax = keyint;
    param_->keyframeMin = keyint;
    param_->bRepeatHeaders = 0;
    // With closed GOPs the keyframes are IDR pictures, the NAL types 19 and 20 that encode looks
    // for. An open GOP could use CRA pictures, which would not be marked as keyframes.
    param_->bOpenGOP = 0;
    param_->bAnnexB = lengthPrefixed ? 0 : 1;
    param_->logLevel = X265_LOG_NONE;
    // Several frame threads would delay output, and encode would then label an earlier picture
    // with the current index.
    param_->frameNumThreads = 1;
    enc_ = x265_encoder_open(param_);
    if (!enc_) throw std::runtime_error("x265_encoder_open");
    x265_nal* nals;
    uint32_t n;
    x265_encoder_headers(enc_, &nals, &n);
    for (uint32_t i = 0; i < n; ++i) {
      auto raw = rawNal(nals[i].payload, int(nals[i].sizeBytes), lengthPrefixed);
      // HEVC NAL types 32, 33 and 34 are VPS, SPS and PPS; any other header NAL is ignored.
      if (nals[i].type == 32) vps = raw;
      if (nals[i].type == 33) sps = raw;
      if (nals[i].type == 34) pps = raw;
    }
    // The planes are packed without row padding, which is why encode passes w_ and w_ / 2 as
    // strides. Width and height must be even for the quarter-size chroma planes to fit.
    y_.resize(size_t(w) * h);
    u_.resize(size_t(w) * h / 4);
    v_.resize(size_t(w) * h / 4);
  }
  ~X265Encoder() override {
    // Drain what the encoder still holds, or it keeps its frame buffers.
    x265_nal* nals;
    uint32_t n = 0;
    while (x265_encoder_encode(enc_, &nals, &n, nullptr, nullptr) > 0) {
    }
    x265_encoder_close(enc_);
    x265_param_free(param_);
  }
  EncodedFrame encode(int index) override {
    fillPattern(y_.data(), w_, u_.data(), w_ / 2, v_.data(), w_ / 2, w_, h_, index);
    x265_picture pic, out;
    // Takes the picture's format from param_, so the parameters have to live as long as the
    // encoder.
    x265_picture_init(param_, &pic);
    pic.planes[0] = y_.data();
    pic.planes[1] = u_.data();
    pic.planes[2] = v_.data();
    pic.stride[0] = w_;
    pic.stride[1] = pic.stride[2] = w_ / 2;
    pic.pts = index;
    x265_nal* nals;
    uint32_t n = 0;
    if (x265_encoder_encode(enc_, &nals, &n, &pic, &out) < 0) throw std::runtime_error("x265_encoder_encode");
    EncodedFrame f;
    for (uint32_t i = 0; i < n; ++i) {
      f.data.insert(f.data.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
      if (nals[i].type == 19 || nals[i].type == 20) f.keyframe = true;
    }
    f.rtpTimestamp = uint32_t(index) * 3000u;
    return f;
  }

 private:
  int w_, h_;
  bool lengthPrefixed_;
  x265_param* param_;
  x265_encoder* enc_ = nullptr;
  std::vector<uint8_t> y_, u_, v_;
};

// Shared by the whole process: an error logged by one codec context counts against every Decoder
// alive at that moment.
std::atomic<int> gAvErrors{0};
void avLog(void*, int level, const char*, va_list) {
  // More severe levels have lower numbers, so this counts fatal and panic messages too.
  if (level <= AV_LOG_ERROR) gAvErrors.fetch_add(1);
}

}  // namespace

std::unique_ptr<PatternEncoder> makeX264(bool lp, int w, int h, int keyint, int kbps) {
  return std::make_unique<X264Encoder>(lp, w, h, keyint, kbps);
}
std::unique_ptr<PatternEncoder> makeX265(bool lp, int w, int h, int keyint) {
  return std::make_unique<X265Encoder>(lp, w, h, keyint);
}

struct Decoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* last = nullptr;
  int errorsAtStart = 0;
  // The next receive call clears frame, so last needs a reference of its own to keep the pixels
  // alive. It is released first because av_frame_ref expects an empty destination.
  void keep() {
    av_frame_unref(last);
    av_frame_ref(last, frame);
  }
};

Decoder::Decoder(bool hevc) : impl_(std::make_unique<Impl>()) {
  av_log_set_callback(avLog);
  // Errors logged before this point, for instance by an earlier decoder in the same process, are
  // subtracted from this one's count.
  impl_->errorsAtStart = gAvErrors.load();
  const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (!codec) throw std::runtime_error("no decoder");
  impl_->ctx = avcodec_alloc_context3(codec);
  // Makes the decoder fail on damage it detects, so that a badly rebuilt stream shows up as an
  // error.
  impl_->ctx->err_recognition = AV_EF_EXPLODE;
  impl_->ctx->thread_count = 1;
  if (avcodec_open2(impl_->ctx, codec, nullptr) < 0) throw std::runtime_error("avcodec_open2");
  impl_->frame = av_frame_alloc();
  impl_->last = av_frame_alloc();
  impl_->pkt = av_packet_alloc();
}

Decoder::~Decoder() {
  av_packet_free(&impl_->pkt);
  av_frame_free(&impl_->frame);
  av_frame_free(&impl_->last);
  avcodec_free_context(&impl_->ctx);
}

bool Decoder::decode(const std::vector<uint8_t>& au) {
  av_packet_unref(impl_->pkt);
  // The copy gives the data the zeroed padding that libavcodec requires behind its input, which
  // the caller's vector does not promise.
  if (av_new_packet(impl_->pkt, int(au.size())) < 0) return false;
  std::memcpy(impl_->pkt->data, au.data(), au.size());
  if (avcodec_send_packet(impl_->ctx, impl_->pkt) < 0) return false;
  // One packet may yield no picture or several, so the loop runs until the decoder asks for more
  // input.
  for (;;) {
    const int rc = avcodec_receive_frame(impl_->ctx, impl_->frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return false;
    if (impl_->frame->decode_error_flags) return false;
    impl_->keep();
    ++frames_;
  }
  // The count is never reset: after one logged error every later call returns false, even if its
  // own pictures decode.
  return errors() == 0;
}

bool Decoder::flush() {
  // A null packet starts draining, after which the codec accepts no more input. Call this once,
  // after the last decode.
  if (avcodec_send_packet(impl_->ctx, nullptr) < 0) return false;
  for (;;) {
    const int rc = avcodec_receive_frame(impl_->ctx, impl_->frame);
    if (rc == AVERROR_EOF || rc == AVERROR(EAGAIN)) break;
    if (rc < 0) return false;
    impl_->keep();
    ++frames_;
  }
  return errors() == 0;
}

int Decoder::errors() const { return gAvErrors.load() - impl_->errorsAtStart; }
int Decoder::width() const { return impl_->last->width; }
int Decoder::height() const { return impl_->last->height; }

// Needs a decoded picture and coordinates inside it. Chroma is 4:2:0, so (100, 51) reads luma at
// column 100, row 51 and chroma at column 50, row 25. Rows are located by linesize because they
// may be wider than the picture.
Yuv Decoder::sample(int x, int y) const {
  const AVFrame* f = impl_->last;
  return {f->data[0][y * f->linesize[0] + x], f->data[1][(y / 2) * f->linesize[1] + x / 2],
          f->data[2][(y / 2) * f->linesize[2] + x / 2]};
}

}  // namespace mk::rtc::test

#pragma once
// Test pictures and a libavcodec decoder for checking what the encoders produce.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "sys/codec/video_encoder.h"

namespace mk::test {

struct Picture {
  int width, height;
  std::vector<uint8_t> y, uv;
  Picture(int w, int h) : width(w), height(h), y(size_t(w) * h), uv(size_t(w) * h / 2) {}
  codec::Nv12ConstView view() const {
    return codec::Nv12ConstView(codec::Nv12View{const_cast<uint8_t*>(y.data()), width, const_cast<uint8_t*>(uv.data()), width, width, height});
  }
  // Left half dark, right half light, with a bright square that moves with `frame`.
  void drawScene(int frame) {
    for (int row = 0; row < height; ++row)
      for (int x = 0; x < width; ++x) y[size_t(row) * width + x] = x < width / 2 ? 40 : 200;
    const int side = height / 4, ox = (frame * 8) % (width / 2), oy = height / 2;
    for (int row = oy; row < oy + side; ++row)
      for (int x = ox; x < ox + side; ++x) y[size_t(row) * width + x] = 235;
    for (size_t i = 0; i < uv.size(); i += 2) uv[i] = 110, uv[i + 1] = 150;
  }
  void drawNoise(std::mt19937& rng) {
    // Fine grain on a mid grey: costly at a high rate, cheap at the coarsest quantiser.
    for (auto& v : y) v = static_cast<uint8_t>(100 + rng() % 32);
    for (auto& v : uv) v = static_cast<uint8_t>(124 + rng() % 8);
  }
};

inline size_t readLength(const uint8_t* p) { return (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3]; }

// Annex B bytes of a length-prefixed access unit, with the given parameter sets (empty ones left out) first.
inline std::vector<uint8_t> annexB(const std::vector<std::vector<uint8_t>>& sets, const std::vector<uint8_t>& data) {
  static const uint8_t start[] = {0, 0, 0, 1};
  std::vector<uint8_t> out;
  auto put = [&](const uint8_t* p, size_t n) {
    out.insert(out.end(), start, start + 4);
    out.insert(out.end(), p, p + n);
  };
  for (const auto& s : sets)
    if (!s.empty()) put(s.data(), s.size());
  size_t pos = 0;
  while (pos + 4 <= data.size()) {
    const size_t n = readLength(data.data() + pos);
    if (pos + 4 + n > data.size()) break;
    put(data.data() + pos + 4, n);
    pos += 4 + n;
  }
  return out;
}

class Decoder {
 public:
  explicit Decoder(codec::VideoCodec codec) {
    const AVCodec* c = avcodec_find_decoder(codec == codec::VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(c);
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 1;
    EXPECT_EQ(avcodec_open2(ctx_, c, nullptr), 0);
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  // Decodes one access unit; gives the mean luma of the rectangle, -1 when no picture came out, -2 when the
  // decoder refused the bytes.
  double decode(const std::vector<uint8_t>& bytes, int x0, int y0, int w, int h) {
    av_new_packet(pkt_, static_cast<int>(bytes.size()));
    std::memcpy(pkt_->data, bytes.data(), bytes.size());
    const int sent = avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    if (sent < 0) return -2;
    if (avcodec_receive_frame(ctx_, frame_) < 0) return -1;
    width = frame_->width, height = frame_->height;
    double sum = 0;
    for (int row = y0; row < y0 + h; ++row)
      for (int x = x0; x < x0 + w; ++x) sum += frame_->data[0][size_t(row) * frame_->linesize[0] + x];
    av_frame_unref(frame_);
    return sum / (double(w) * h);
  }
  int width = 0, height = 0;

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
};

}  // namespace mk::test

#pragma once
// Real encoders and a real decoder for the packetisation tests: libx264 and libx265 encode a synthetic
// pattern (four coloured quadrants and a moving bar); libavcodec decodes what the receiver rebuilt.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mk::rtc::test {

struct EncodedFrame {
  std::vector<uint8_t> data;  // the access unit, length-prefixed or Annex B as asked
  bool keyframe = false;
  uint32_t rtpTimestamp = 0;
};

struct Yuv {
  uint8_t y, u, v;
};
// The colours of the quadrants (top-left, top-right, bottom-left, bottom-right) in BT.709 video range.
extern const Yuv kQuadrants[4];

class PatternEncoder {
 public:
  virtual ~PatternEncoder() = default;
  virtual EncodedFrame encode(int index) = 0;  // frame `index`, 90 kHz timestamps at 30 fps
  std::vector<uint8_t> vps, sps, pps;          // raw parameter sets (no prefix)
};
// 640x360 unless told otherwise; a keyframe every `keyint` frames.
std::unique_ptr<PatternEncoder> makeX264(bool lengthPrefixed, int width = 640, int height = 360, int keyint = 30,
                                         int bitrateKbps = 1500);
std::unique_ptr<PatternEncoder> makeX265(bool lengthPrefixed, int width = 640, int height = 360, int keyint = 30);

class Decoder {
 public:
  explicit Decoder(bool hevc);
  ~Decoder();
  // Decodes one Annex B access unit; false on any decoder error. Frames that came out are counted.
  bool decode(const std::vector<uint8_t>& au);
  // Drains the pictures the decoder still holds.
  bool flush();
  int frames() const { return frames_; }
  int errors() const;
  // The last decoded picture's colour at (x, y).
  Yuv sample(int x, int y) const;
  int width() const;
  int height() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int frames_ = 0;
};

}  // namespace mk::rtc::test

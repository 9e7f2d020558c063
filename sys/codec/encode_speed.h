#pragma once
// How much analysis a software encoder gives each picture. It starts with its full analysis; when pictures
// take most of their frame interval for a while (a busy or slow machine, a large picture at a high rate), it
// turns to a faster one, so that the encoder keeps up with the frame rate instead of dropping pictures, and it
// turns back once pictures take little of the interval again.
namespace mk::codec {

class EncodeSpeed {
 public:
  // A picture taking more than this share of its interval on average calls for the faster analysis ...
  static constexpr double kSlowShare = 0.6;
  // ... and less than this share, in the faster analysis, for the full one again.
  static constexpr double kQuickShare = 0.3;
  // Pictures between two changes, so that one slow picture (a keyframe) or a short pause changes nothing.
  static constexpr int kHoldPictures = 60;

  // One encoded picture: how long it took and the frame interval it had, in ms. Gives true when the analysis
  // changes with it (then fast() tells which to use from the next picture on).
  bool record(double tookMs, double intervalMs) {
    if (!(intervalMs > 0) || !(tookMs >= 0)) return false;
    const double share = tookMs / intervalMs;
    average_ = pictures_ == 0 ? share : average_ + (share - average_) / 16.0;
    ++pictures_;
    if (++sinceChange_ < kHoldPictures) return false;
    const bool next = fast_ ? average_ >= kQuickShare : average_ > kSlowShare;
    if (next == fast_) return false;
    fast_ = next;
    sinceChange_ = 0;
    return true;
  }
  bool fast() const { return fast_; }

 private:
  double average_ = 0;  // share of the interval, a running mean over about the last 16 pictures
  long pictures_ = 0;
  int sinceChange_ = 0;
  bool fast_ = false;
};

}  // namespace mk::codec

#pragma once
// Reads the host's stage times (the file named by MARROWKITE_STAGE_TIMES, see media/stage_times.h) as the host
// writes them: each take() parses the lines added since the last one.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mk::bench {

struct StageLog {
  struct Grab {
    int64_t pts = 0, start = 0, end = 0, converted = 0;
    int rows = 0;
  };
  struct Fed {
    int64_t pts = 0, submitted = 0, taken = 0;
  };
  struct Encoded {
    int64_t pts = 0, start = 0, end = 0, handedOver = 0;
    uint32_t rtp = 0;
    size_t bytes = 0;
    bool key = false;
  };

  explicit StageLog(std::string path) : path_(std::move(path)) {}

  // Parses what the host added since the last call.
  void take() {
    std::ifstream in(path_);
    if (!in) return;
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written: read it next time
      offset_ += std::streamoff(line.size() + 1);
      std::istringstream f(line);
      std::string kind;
      f >> kind;
      if (kind == "grab") {
        Grab g;
        f >> g.pts >> g.start >> g.end >> g.converted >> g.rows;
        grabs.push_back(g);
      } else if (kind == "fed") {
        Fed e;
        f >> e.pts >> e.submitted >> e.taken;
        fed.push_back(e);
      } else if (kind == "encoded") {
        Encoded e;
        int key = 0;
        f >> e.pts >> e.start >> e.end >> e.handedOver >> e.rtp >> e.bytes >> key;
        e.key = key != 0;
        encoded.push_back(e);
      } else if (kind == "replaced") {
        int64_t pts = 0;
        f >> pts;
        replaced.push_back(pts);
      } else if (kind == "skipped") {
        int64_t tick = 0;
        f >> tick;
        skipped.push_back(tick);
      } else if (kind == "refused") {
        int64_t pts = 0;
        f >> pts;
        refused.push_back(pts);
      }
    }
  }

  // The first grab that started at or after `t`, or null.
  const Grab* grabAfter(int64_t t) const {
    for (const auto& g : grabs)
      if (g.start >= t) return &g;
    return nullptr;
  }
  // The first record whose time stamp is `pts` or moved on from it by the encoder's spacing (under 2 ms).
  template <class Record>
  static const Record* carrying(const std::vector<Record>& records, int64_t pts) {
    for (const auto& r : records)
      if (r.pts >= pts && r.pts - pts < 2'000'000) return &r;
    return nullptr;
  }
  template <class T>
  static int countBetween(const std::vector<T>& times, int64_t from, int64_t to) {
    int n = 0;
    for (const auto& t : times)
      if (t >= from && t < to) ++n;
    return n;
  }

  std::vector<Grab> grabs;
  std::vector<Fed> fed;
  std::vector<Encoded> encoded;
  std::vector<int64_t> replaced, skipped, refused;

 private:
  std::string path_;
  std::streamoff offset_ = 0;
};

}  // namespace mk::bench

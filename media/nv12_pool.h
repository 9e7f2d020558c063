#pragma once
// A small pool of NV12 pictures of one size. A picture goes back to the pool when its last holder lets go,
// also after the pool itself is gone (then it is freed).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sys/codec/pixel_convert.h"

namespace mk {

struct Nv12Buffer {
  codec::Nv12View view;
  codec::Nv12ConstView constView() const { return codec::Nv12ConstView(view); }
};

class Nv12Pool {
 public:
  Nv12Pool(int width, int height, size_t capacity);
  // A free picture, or null when all `capacity` pictures are in use.
  std::shared_ptr<Nv12Buffer> acquire();
  int width() const { return width_; }
  int height() const { return height_; }
  size_t available() const;

 private:
  struct Storage;
  struct State;
  int width_, height_;
  std::shared_ptr<State> state_;
};

}  // namespace mk

#include "media/nv12_pool.h"

#include <cstdlib>

namespace mk {

struct Nv12Pool::Storage {
  Nv12Buffer buffer;
  void* memory = nullptr;
  ~Storage() { std::free(memory); }
};

struct Nv12Pool::State {
  std::mutex lock;
  std::vector<std::unique_ptr<Storage>> free;
};

namespace {
constexpr int alignUp(int v, int a) { return (v + a - 1) / a * a; }
}  // namespace

Nv12Pool::Nv12Pool(int width, int height, size_t capacity) : width_(width), height_(height), state_(std::make_shared<State>()) {
  // Rows start on 64-byte boundaries so that vector code never straddles a cache line needlessly.
  const int yStride = alignUp(width, 64);
  const int uvStride = alignUp(2 * ((width + 1) / 2), 64);
  const size_t ySize = size_t(yStride) * height;
  const size_t uvSize = size_t(uvStride) * ((height + 1) / 2);
  for (size_t i = 0; i < capacity; ++i) {
    auto s = std::make_unique<Storage>();
    s->memory = std::aligned_alloc(64, alignUp(static_cast<int>(ySize + uvSize), 64));
    if (!s->memory) throw std::bad_alloc();
    auto* base = static_cast<uint8_t*>(s->memory);
    s->buffer.view = codec::Nv12View{base, yStride, base + ySize, uvStride, width, height};
    state_->free.push_back(std::move(s));
  }
}

std::shared_ptr<Nv12Buffer> Nv12Pool::acquire() {
  std::unique_ptr<Storage> s;
  {
    std::lock_guard<std::mutex> g(state_->lock);
    if (state_->free.empty()) return nullptr;
    s = std::move(state_->free.back());
    state_->free.pop_back();
  }
  Nv12Buffer* buffer = &s->buffer;
  std::weak_ptr<State> weak = state_;
  return std::shared_ptr<Nv12Buffer>(buffer, [weak, storage = s.release()](Nv12Buffer*) {
    std::unique_ptr<Storage> back(storage);
    if (auto st = weak.lock()) {
      std::lock_guard<std::mutex> g(st->lock);
      st->free.push_back(std::move(back));
    }
  });
}

size_t Nv12Pool::available() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->free.size();
}

}  // namespace mk

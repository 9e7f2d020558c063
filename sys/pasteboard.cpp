#include "sys/pasteboard.h"

namespace mk {

int64_t MemoryPasteboard::changeCount() {
  std::lock_guard lock(mutex_);
  return count_;
}

std::vector<std::string> MemoryPasteboard::types() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& item : items_) out.push_back(item.type);
  return out;
}

std::optional<std::string> MemoryPasteboard::data(std::string_view type, size_t limit) {
  std::lock_guard lock(mutex_);
  for (const auto& item : items_)
    if (item.type == type) return item.data.substr(0, limit == SIZE_MAX ? limit : limit + 1);
  return std::nullopt;
}

void MemoryPasteboard::write(std::vector<PasteboardItem> items) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
  ++count_;
}

std::vector<PasteboardItem> MemoryPasteboard::items() {
  std::lock_guard lock(mutex_);
  return items_;
}

}  // namespace mk

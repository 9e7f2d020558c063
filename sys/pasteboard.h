#pragma once
// The desktop's clipboard as the transfer service sees it: a change counter, the list of types the current
// content offers, the bytes of one type, and replacing the whole content. The X11 CLIPBOARD selection
// implements it (sys/x11/x11_clipboard.h); MemoryPasteboard stands in for it in tests.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mk {

// Type names are MIME types. Plain text always goes by kPlainText, however the clipboard's owner names it.
namespace pasteboard_type {
inline constexpr std::string_view kPlainText = "text/plain;charset=utf-8";
inline constexpr std::string_view kHTML = "text/html";
inline constexpr std::string_view kFileURLs = "text/uri-list";
inline constexpr std::string_view kPNG = "image/png";
}  // namespace pasteboard_type

struct PasteboardItem {
  std::string type;
  std::string data;
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Rises whenever the content changes. A write of this process raises it before write() returns, so a
  // caller that reads it right after its own write never sees that write as somebody else's change.
  virtual int64_t changeCount() = 0;
  // The types of the current content in the owner's order; empty when nobody holds the clipboard.
  virtual std::vector<std::string> types() = 0;
  // The bytes of one type, or nothing when the content has no such type or its owner did not answer. At most
  // limit + 1 bytes are read: a longer answer than `limit` means the content is larger than that.
  virtual std::optional<std::string> data(std::string_view type, size_t limit) = 0;
  // Replaces the content with these representations, in this order; an empty list leaves it empty. Throws
  // PlatformError when the clipboard cannot be written.
  virtual void write(std::vector<PasteboardItem> items) = 0;
};

// An in-memory clipboard: every write is a change.
class MemoryPasteboard final : public Pasteboard {
 public:
  int64_t changeCount() override;
  std::vector<std::string> types() override;
  std::optional<std::string> data(std::string_view type, size_t limit) override;
  void write(std::vector<PasteboardItem> items) override;
  // What the last write left, for tests.
  std::vector<PasteboardItem> items();

 private:
  std::mutex mutex_;
  int64_t count_ = 0;
  std::vector<PasteboardItem> items_;
};

}  // namespace mk

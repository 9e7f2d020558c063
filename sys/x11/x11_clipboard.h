#pragma once
// The X11 CLIPBOARD selection as a Pasteboard. Two connections of its own: the owner's, served by a thread
// of this object, which holds what this process wrote, answers other clients' requests for it (TARGETS,
// TIMESTAMP and every written type, large ones by INCR) and counts changes from XFixes selection notices;
// and the reader's, used by the calling thread to convert the selection of another owner (INCR included).
// A write of this process raises the count itself and its own XFixes notice is not counted again.
#include <cstddef>
#include <memory>
#include <string>

#include "sys/pasteboard.h"

namespace mk::x11 {

class Clipboard final : public Pasteboard {
 public:
  struct Options {
    size_t incrChunk = 0;       // bytes per INCR piece served; 0: what one request of the server can carry
    int replyTimeoutMs = 1000;  // how long another owner may stay silent at each step of a read
  };

  // Opens both connections to `display` (empty: $DISPLAY). Throws PlatformError when there is no X display
  // or it lacks XFixes.
  explicit Clipboard(const std::string& display = {});
  Clipboard(const std::string& display, Options options);
  ~Clipboard() override;
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  int64_t changeCount() override;
  std::vector<std::string> types() override;
  std::optional<std::string> data(std::string_view type, size_t limit) override;
  void write(std::vector<PasteboardItem> items) override;

 private:
  struct Owner;
  struct Reader;
  std::unique_ptr<Owner> owner_;
  std::unique_ptr<Reader> reader_;
};

}  // namespace mk::x11

#pragma once
// The current X cursor as XFixes reports it: its name (set by Xcursor themes and toolkits) and its image.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mk {

struct CursorImage {
  std::string name;  // empty when the cursor has none
  int xhot = 0;
  int yhot = 0;
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;  // width x height, premultiplied ARGB, row by row
};

// The cursor-font shapes the viewer has CSS names for.
enum class StandardCursor {
  leftPtr,
  xterm,
  hand2,
  sbHDoubleArrow,
  leftSide,
  rightSide,
  sbVDoubleArrow,
  topSide,
  bottomSide,
  crosshair,
};

class CursorShapeSource {
 public:
  virtual ~CursorShapeSource() = default;
  // The cursor on screen now, or nothing when the system reports none.
  virtual std::optional<CursorImage> currentCursor() = 0;
  // The image the server gives a cursor-font cursor (black on white), or nothing.
  virtual std::optional<CursorImage> standardCursor(StandardCursor shape) = 0;
};

// XFixes on its own display connection. Throws PlatformError when the display cannot be opened or lacks
// XFixes 2.
std::unique_ptr<CursorShapeSource> openX11CursorShapeSource(const char* displayName = nullptr);

}  // namespace mk

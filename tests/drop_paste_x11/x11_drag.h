#pragma once
// The native file drag wired to one X server, as the host wires it to its own.
#include <memory>
#include <string>

#include "platform/native_file_drag.h"
#include "platform/x11_display_bounds.h"
#include "sys/x11/x11_input_sink.h"

namespace mk::test {

inline std::shared_ptr<NativeFileDrag> makeX11Drag(const std::string& display, double primaryHeight) {
  auto bounds = std::make_shared<X11DisplayBounds>(display);
  auto sink = std::make_shared<X11InputSink>(display.c_str());
  NativeFileDrag::Options o;
  o.displayBounds = [bounds](uint32_t id) { return bounds->displayBounds(id); };
  o.primaryDisplayHeight = [primaryHeight] { return primaryHeight; };
  o.inputSink = [sink] { return sink; };
  o.dragSource = makeX11FileDragSource(display);
  return NativeFileDrag::create(std::move(o));
}

}  // namespace mk::test

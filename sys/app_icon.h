#pragma once
// The application icon, drawn in code at any size; the web client's touch icon falls back to it.
#include <string>

namespace mk {

// The application icon drawn at `size` by `size` pixels as PNG bytes (8-bit RGBA); empty when compression
// fails.
std::string renderAppIconPNG(int size);

}  // namespace mk

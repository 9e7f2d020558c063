#pragma once
// Maps the current cursor to a CSS cursor name for the viewer's own pointer: by the cursor's name first
// (Xcursor themes and toolkits name their cursors), then by a 64-bit fingerprint of its image compared with
// the standard cursor-font cursors.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sys/x11/cursor_shape_source.h"

namespace mk {

// FNV-1a (64-bit) with the mixing rules of the cursor fingerprint.
class Fingerprint64 {
 public:
  void mixByte(uint8_t b) { state_ = (state_ ^ b) * kPrime; }
  void mixInt(int64_t v);     // 8 bytes, little-endian, two's complement
  void mixDouble(double v);   // -0.0 counts as +0.0
  void mixText(std::string_view s);  // UTF-8 byte count, then the bytes
  // Word mode: each whole 8-byte group as one little-endian word, then the remaining bytes one by one.
  void mixBlock(const uint8_t* data, size_t n);
  uint64_t value() const { return state_; }

 private:
  static constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t state_ = 0xcbf29ce484222325ULL;
};

// Nothing for an image without pixels or whose pixel count does not match its size.
std::optional<uint64_t> cursorFingerprint(const CursorImage& c);

// The CSS name for a cursor name of a theme or toolkit; empty when the name is not one of the standard shapes.
std::string_view cssCursorForName(std::string_view cursorName);

// Fingerprints of the standard cursors, built once from the source.
class CursorShapeTable {
 public:
  explicit CursorShapeTable(CursorShapeSource& source);
  // The table's name for the fingerprint, or empty.
  std::string_view lookup(uint64_t fingerprint) const;
  size_t size() const { return names_.size(); }

 private:
  std::unordered_map<uint64_t, std::string> names_;
};

// The CSS name of a cursor: its own name when that is a standard one, else its fingerprint's, else "default".
std::string cursorShapeName(const CursorImage& c, const CursorShapeTable& table);

// "default" when the source reports no cursor.
std::string currentCursorShapeName(CursorShapeSource& source, const CursorShapeTable& table);

// {"type":"cursor-shape","cursor":"NAME"}; the names are the table's own and need no escaping.
std::string cursorShapeNotice(std::string_view name);

}  // namespace mk

#include "media/cursor_shape_table.h"

#include <cstring>
#include <utility>

namespace mk {

void Fingerprint64::mixInt(int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) mixByte(static_cast<uint8_t>(u >> (8 * i)));
}

void Fingerprint64::mixDouble(double v) {
  v += 0.0;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  mixInt(static_cast<int64_t>(bits));
}

void Fingerprint64::mixText(std::string_view s) {
  mixInt(static_cast<int64_t>(s.size()));
  for (char ch : s) mixByte(static_cast<uint8_t>(ch));
}

void Fingerprint64::mixBlock(const uint8_t* data, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = 0;
    for (int k = 0; k < 8; ++k) w |= uint64_t(data[i + k]) << (8 * k);
    state_ = (state_ ^ w) * kPrime;
  }
  for (; i < n; ++i) mixByte(data[i]);
}

std::optional<uint64_t> cursorFingerprint(const CursorImage& c) {
  if (c.width < 1 || c.height < 1 || c.argb.size() != size_t(c.width) * size_t(c.height)) return std::nullopt;
  Fingerprint64 f;
  f.mixDouble(c.xhot);
  f.mixDouble(c.yhot);
  f.mixDouble(c.width);
  f.mixDouble(c.height);
  f.mixByte(0x01);
  f.mixInt(c.width);
  f.mixInt(c.height);
  f.mixInt(32);  // bits per pixel
  // Pixels as little-endian bytes, rows contiguous.
  std::string bytes(c.argb.size() * 4, '\0');
  for (size_t i = 0; i < c.argb.size(); ++i)
    for (int k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<char>(c.argb[i] >> (8 * k));
  f.mixBlock(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return f.value();
}

std::string_view cssCursorForName(std::string_view n) {
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"default", "default"},         {"left_ptr", "default"},          {"arrow", "default"},
      {"top_left_arrow", "default"},  {"text", "text"},                 {"xterm", "text"},
      {"ibeam", "text"},              {"vertical-text", "text"},        {"pointer", "pointer"},
      {"hand2", "pointer"},           {"hand1", "pointer"},             {"hand", "pointer"},
      {"pointing_hand", "pointer"},   {"grab", "grab"},                 {"openhand", "grab"},
      {"grabbing", "grabbing"},       {"closedhand", "grabbing"},       {"ew-resize", "ew-resize"},
      {"sb_h_double_arrow", "ew-resize"}, {"h_double_arrow", "ew-resize"}, {"size_hor", "ew-resize"},
      {"left_side", "ew-resize"},     {"w-resize", "ew-resize"},        {"right_side", "ew-resize"},
      {"e-resize", "ew-resize"},      {"ns-resize", "ns-resize"},       {"sb_v_double_arrow", "ns-resize"},
      {"v_double_arrow", "ns-resize"}, {"size_ver", "ns-resize"},       {"top_side", "ns-resize"},
      {"n-resize", "ns-resize"},      {"bottom_side", "ns-resize"},     {"s-resize", "ns-resize"},
      {"crosshair", "crosshair"},     {"cross", "crosshair"},           {"tcross", "crosshair"},
      {"not-allowed", "not-allowed"}, {"crossed_circle", "not-allowed"}, {"forbidden", "not-allowed"},
  };
  for (const auto& [name, css] : names)
    if (name == n) return css;
  return {};
}

CursorShapeTable::CursorShapeTable(CursorShapeSource& source) {
  // The standard shapes that the cursor font has, in order; an earlier entry keeps its name when two
  // images coincide.
  using S = StandardCursor;
  static const std::pair<StandardCursor, const char*> standard[] = {
      {S::leftPtr, "default"},          {S::xterm, "text"},          {S::hand2, "pointer"},
      {S::sbHDoubleArrow, "ew-resize"}, {S::leftSide, "ew-resize"},  {S::rightSide, "ew-resize"},
      {S::sbVDoubleArrow, "ns-resize"}, {S::topSide, "ns-resize"},   {S::bottomSide, "ns-resize"},
      {S::crosshair, "crosshair"},
  };
  for (const auto& [shape, css] : standard) {
    auto image = source.standardCursor(shape);
    if (!image) continue;
    if (auto fp = cursorFingerprint(*image)) names_.emplace(*fp, css);
  }
}

std::string_view CursorShapeTable::lookup(uint64_t fingerprint) const {
  auto it = names_.find(fingerprint);
  return it == names_.end() ? std::string_view() : std::string_view(it->second);
}

std::string cursorShapeName(const CursorImage& c, const CursorShapeTable& table) {
  if (auto css = cssCursorForName(c.name); !css.empty()) return std::string(css);
  if (auto fp = cursorFingerprint(c)) {
    if (auto css = table.lookup(*fp); !css.empty()) return std::string(css);
  }
  return "default";
}

std::string currentCursorShapeName(CursorShapeSource& source, const CursorShapeTable& table) {
  auto c = source.currentCursor();
  return c ? cursorShapeName(*c, table) : std::string("default");
}

std::string cursorShapeNotice(std::string_view name) {
  return std::string(R"({"type":"cursor-shape","cursor":")") + std::string(name) + "\"}";
}

}  // namespace mk

/*
 * Turns version texts into lists of numbers and orders them. isNewerVersion parses both sides with
 * versionComponents, which first strips white space through trimmedVersionText; that takes whole
 * UTF-8 sequences off either end. A text that cannot be read gives no list, and the comparison
 * then answers false.
 */
#include "update/version.h"

#include <algorithm>
#include <limits>

namespace mk {

namespace {

// White space and line breaks as Unicode has them (Zs, tab, the line and paragraph separators, U+0085).
bool isSpaceOrBreak(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence s[at, at+len), or U+FFFD for anything malformed.
uint32_t codePoint(std::string_view s, size_t at, size_t len) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[at + i]); };
  if (len == 1) return b(0) < 0x80 ? b(0) : 0xFFFD;
  // Keeps the payload bits of the lead byte. For E3 80 80 the mask is 0x0F, giving 3, and the two
  // shifts make U+3000.
  uint32_t c = b(0) & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b(i) & 0x3F);
  }
  return c;
}

size_t sequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A stray continuation byte or invalid lead counts as one byte, which codePoint turns into
  // U+FFFD, so trimming stops there.
  return 1;
}

}  // namespace

std::string trimmedVersionText(std::string_view text) {
  while (!text.empty()) {
    const size_t len = sequenceLength(static_cast<uint8_t>(text[0]));
    if (len > text.size() || !isSpaceOrBreak(codePoint(text, 0, len))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    // For a trailing C2 A0, start has backed up from A0 to C2, whose length 2 matches the bytes
    // left, and U+00A0 is removed.
    if (sequenceLength(static_cast<uint8_t>(text[start])) != text.size() - start) break;
    if (!isSpaceOrBreak(codePoint(text, start, text.size() - start))) break;
    text.remove_suffix(text.size() - start);
  }
  return std::string(text);
}

std::optional<std::vector<int64_t>> versionComponents(std::string_view raw) {
  std::string text = trimmedVersionText(raw);
  std::string_view v = text;
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+"));
  if (v.empty()) return std::nullopt;
  std::vector<int64_t> out;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Rejects "1..2", ".1" and "1.".
    if (part.empty()) return std::nullopt;
    int64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      const int d = c - '0';
      // Tested before multiplying, so n cannot overflow: 922337203685477580 may still take a 7 but
      // not an 8.
      if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Parts compare as numbers, so 1.2.10 is later than 1.2.9, and 1.2 equals 1.2.0. Suffixes are gone
// by then: 1.2.0-beta.1 and 1.2.0 count as equal.
bool isNewerVersion(std::string_view candidate, std::string_view installed) {
  auto a = versionComponents(candidate);
  auto b = versionComponents(installed);
  if (!a || !b) return false;
  const size_t n = std::max(a->size(), b->size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < a->size() ? (*a)[i] : 0;
    const int64_t y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace mk

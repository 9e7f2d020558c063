/*
 * Tests and converts text byte by byte, reporting refusal through the return value. The functions
 * are independent of each other; the one object kept between calls is the C locale that number
 * parsing creates on first use.
 */
#include "sys/text_checks.h"

#include <locale.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "sys/text.h"
#include "sys/utf8.h"

namespace mk {

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return false;
  volatile unsigned char acc = 0;
  // Differences are gathered without an early exit, so the position of a mismatch does not change
  // the time taken.
  for (size_t i = 0; i < a.size(); ++i)
    acc = acc | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return acc == 0;
}

bool containsInvalidIDCharacter(std::string_view text) {
  for (unsigned char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return true;
  }
  return false;
}

bool containsControlCharacter(std::string_view text) {
  // Unsigned matters here: as negative chars, UTF-8 bytes from 0x80 up would pass for control
  // characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexDigitValue(text[i + 1]), lo = hexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked only after decoding, since one character may span several escapes, as in "%C3%A9".
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

std::optional<double> parseFloatingPoint(std::string_view text) {
  // strtod_l would skip leading blanks, so they are refused first.
  if (text.empty() || kWhitespace.find(text.front()) != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  // The C locale of its own, never the process's: strtod would follow LC_NUMERIC.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (!c) return std::nullopt;
  char* end = nullptr;
  const double v = strtod_l(copy.c_str(), &end, c);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

}  // namespace mk

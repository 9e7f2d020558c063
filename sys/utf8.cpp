#include "sys/utf8.h"

#include <cstddef>
#include <cstdint>

namespace mk {

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// The length of the well-formed sequence at p[i] (i < n); 0 when there is none there, with `next` at the
// byte after its maximal invalid subpart (the byte that broke the sequence, or the one after a bad lead).
size_t sequenceAt(const unsigned char* p, size_t i, size_t n, size_t& next) {
  const unsigned char b = p[i];
  if (b < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    next = i + 1;
    return 0;
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; ++k, ++j) {
    if (j >= n || p[j] < lo || p[j] > hi) {
      next = j;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return j - i;
}

// UTF-8 decoding with replacement of each maximal invalid subpart by one U+FFFD.
std::string decodeUTF8Lossy(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    size_t next = i;
    if (const size_t len = sequenceAt(p, i, n, next)) {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    } else {
      appendUTF8(out, 0xFFFD);
      i = next;
    }
  }
  return out;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, next = 0;
  while (i < s.size()) {
    const size_t len = sequenceAt(p, i, s.size(), next);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string stringFromCBuffer(std::span<const unsigned char> buffer) {
  size_t n = 0;
  while (n < buffer.size() && buffer[n] != 0) ++n;
  return decodeUTF8Lossy(buffer.data(), n);
}

std::string decodeUTF8Lossy(std::string_view bytes) {
  return decodeUTF8Lossy(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string stringFromCBuffer(std::span<const char> buffer) {
  return stringFromCBuffer(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size()));
}

}  // namespace mk

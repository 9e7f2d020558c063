#include "sys/app_icon.h"

#include <zlib.h>

#include <cmath>
#include <cstdint>

namespace mk {

namespace {

void appendChunk(std::string& png, const char* type, const std::string& data) {
  auto put32 = [&](uint32_t v) {
    png.push_back(static_cast<char>(v >> 24));
    png.push_back(static_cast<char>(v >> 16));
    png.push_back(static_cast<char>(v >> 8));
    png.push_back(static_cast<char>(v));
  };
  put32(static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

std::string renderAppIconPNG(int size) {
  // The kite on its night-blue tile, drawn with 4x4 supersampling.
  std::string raw;
  raw.reserve(static_cast<size_t>(size) * (static_cast<size_t>(size) * 4 + 1));
  const double s = size;
  auto inside = [&](double x, double y, double& r, double& g, double& b) {
    double u = x / s, v = y / s;
    // Background: vertical gradient.
    r = 0.07 + 0.05 * v;
    g = 0.16 + 0.10 * v;
    b = 0.30 + 0.18 * v;
    // Kite: a diamond with its cross point high, tilted slightly.
    double cx = 0.52, top = 0.14, cross = 0.36, bottom = 0.78, half = 0.26;
    double dx = std::abs(u - cx);
    bool inKite = false;
    if (v >= top && v <= cross) inKite = dx <= half * (v - top) / (cross - top);
    else if (v > cross && v <= bottom) inKite = dx <= half * (bottom - v) / (bottom - cross);
    if (inKite) {
      bool left = u < cx, upper = v < cross;
      double shade = (left == upper) ? 1.0 : 0.82;
      r = 0.98 * shade;
      g = 0.55 * shade;
      b = 0.18 * shade;
    }
    // Tail: a thin wave below the kite.
    if (v > bottom && v < 0.95) {
      double tx = cx + 0.035 * std::sin((v - bottom) * 40.0);
      if (std::abs(u - tx) < 0.012) {
        r = 0.95;
        g = 0.93;
        b = 0.88;
      }
    }
  };
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < size; ++x) {
      double ar = 0, ag = 0, ab = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          double r, g, b;
          inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4, r, g, b);
          ar += r;
          ag += g;
          ab += b;
        }
      raw.push_back(static_cast<char>(std::lround(ar / 16 * 255)));
      raw.push_back(static_cast<char>(std::lround(ag / 16 * 255)));
      raw.push_back(static_cast<char>(std::lround(ab / 16 * 255)));
      raw.push_back(static_cast<char>(255));
    }
  }
  uLongf zsize = compressBound(static_cast<uLong>(raw.size()));
  std::string z(zsize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &zsize, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    return {};
  z.resize(zsize);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  for (uint32_t v : {static_cast<uint32_t>(size), static_cast<uint32_t>(size)})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<char>(v >> shift));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, deflate, adaptive filter, no interlace
  appendChunk(png, "IHDR", ihdr);
  appendChunk(png, "IDAT", z);
  appendChunk(png, "IEND", "");
  return png;
}

}  // namespace mk

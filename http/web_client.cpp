// The web client's static files, the status embedded in its page and the home-screen touch icon.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <mutex>

#include "http/file_io.h"
#include "http/host_http_server.h"

namespace mk {

namespace {

const char* contentTypeFor(std::string_view extension) {
  static const std::pair<std::string_view, const char*> kTypes[] = {
      {"js", "text/javascript"},         {"css", "text/css"},    {"svg", "image/svg+xml"},
      {"webmanifest", "application/manifest+json"}, {"png", "image/png"}, {"webp", "image/webp"},
  };
  for (const auto& [ext, type] : kTypes)
    if (ext == extension) return type;
  return nullptr;
}

// The whole file, or nothing when it cannot be read (missing, a folder, unreadable).
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    bool ok = true;
    while (ok) {
      if (got == data.size()) data.resize(data.size() + 65536);
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (ok) {
      data.resize(got);
      out = std::move(data);
    }
  }
  ::close(fd);
  return out;
}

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

std::optional<std::string> HostHTTPServer::injectInitialStatus(std::string_view page, std::string_view status) {
  if (!isValidUTF8(page) || !isValidUTF8(status)) return std::nullopt;
  size_t at = page.find("<script");
  if (at == std::string_view::npos) return std::nullopt;
  std::string escaped;
  escaped.reserve(status.size() + 16);
  for (size_t i = 0; i < status.size(); ++i) {
    char c = status[i];
    if (c == '<') {
      escaped += "\\u003c";
    } else if (c == '>') {
      escaped += "\\u003e";
    } else if (c == '&') {
      escaped += "\\u0026";
    } else if (c == '\xE2' && i + 2 < status.size() && status[i + 1] == '\x80' &&
               (status[i + 2] == '\xA8' || status[i + 2] == '\xA9')) {
      escaped += status[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      escaped.push_back(c);
    }
  }
  std::string out;
  out.reserve(page.size() + escaped.size() + 64);
  out.append(page.substr(0, at));
  out.append("<script>window.__mkInitialStatus=").append(escaped).append(";</script>");
  out.append(page.substr(at));
  return out;
}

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

std::optional<std::string> HostHTTPServer::touchIcon() {
  if (options_.appleTouchIconProvider)
    if (auto bytes = options_.appleTouchIconProvider()) return bytes;
  static std::once_flag once;
  static std::optional<std::string> cached;
  std::call_once(once, [] {
    std::string png = renderAppIconPNG(180);
    if (!png.empty()) cached = std::move(png);
  });
  return cached;
}

asio::awaitable<HostResponse> HostHTTPServer::serveWebRoot(HTTPRequest& request, bool isLocal, bool isDirect,
                                                           const std::optional<std::string>& clientAddress,
                                                           const std::string& host, bool authorised) {
  const std::string& path = request.path;
  std::string name;
  const char* type;
  const bool isPage = path == "/" || path.rfind("/display/", 0) == 0;
  if (isPage) {
    name = "index.html";
    type = "text/html; charset=utf-8";
  } else {
    name = path.substr(1);
    if (name.find('/') != std::string::npos) co_return errorResponse("Not found.", 404);
    size_t dot = name.rfind('.');
    type = dot == std::string::npos ? nullptr : contentTypeFor(std::string_view(name).substr(dot + 1));
    if (!type) co_return errorResponse("Not found.", 404);
  }
  const std::filesystem::path filePath = options_.webRoot / name;
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto readPage = [filePath] { return readWholeFile(filePath); };
  auto file = co_await runOnFileIO(std::move(readPage));
  if (!file) {
    if (name == "icon-180.png") {
      if (auto icon = touchIcon())
        co_return HostResponse(200, "image/png", std::move(*icon), {{"Cache-Control", "public, max-age=86400"}});
    }
    co_return errorResponse("Web resource not found.", 404);
  }
  if (isPage && request.method == "GET" && authorised && options_.handler) {
    HostRequest status = requestForHandler("GET", "/api/status", isLocal, isDirect, clientAddress, host);
    std::optional<HostResponse> answer;
    try {
      answer = co_await options_.handler(std::move(status));
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    if (answer && answer->status == 200) {
      if (auto page = injectInitialStatus(*file, answer->body))
        co_return HostResponse(200, "text/html; charset=utf-8", std::move(*page), {{"Cache-Control", "no-store"}});
    }
  }
  co_return HostResponse(200, type, std::move(*file));
}

}  // namespace mk

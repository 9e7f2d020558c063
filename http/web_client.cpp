// The web client's static files, the status embedded in its page and the home-screen touch icon.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "http/file_io.h"
#include "http/host_http_server.h"
#include "sys/app_icon.h"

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

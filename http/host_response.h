#pragma once
// One answer of the host's HTTP side: status, lower-case headers and either bytes or a streamed file.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mk {

using HTTPHeaders = std::map<std::string, std::string>;

// An open read-only file and the number of bytes to send from its current position. The body owns the
// descriptor: it is closed when the body is destroyed, unless the writer took it with release() to close it
// on the file-I/O pool itself.
class HTTPFileBody {
 public:
  HTTPFileBody(int handle, int64_t length) : handle_(handle), length_(length) {}
  ~HTTPFileBody() { close(); }
  HTTPFileBody(HTTPFileBody&& other) noexcept : handle_(other.handle_), length_(other.length_) {
    other.handle_ = -1;
  }
  HTTPFileBody& operator=(HTTPFileBody&& other) noexcept;
  HTTPFileBody(const HTTPFileBody&) = delete;
  HTTPFileBody& operator=(const HTTPFileBody&) = delete;

  int handle() const { return handle_; }
  int64_t length() const { return length_; }
  // Gives up ownership of the descriptor; the caller closes it.
  int release() {
    int fd = handle_;
    handle_ = -1;
    return fd;
  }
  void close();

 private:
  int handle_;
  int64_t length_;
};

struct HostResponse {
  int status = 200;
  HTTPHeaders headers;
  std::string body;
  std::optional<HTTPFileBody> file;

  HostResponse() = default;
  // Starts from content-type plus the standard headers (cache-control "no-store", x-frame-options "DENY",
  // x-content-type-options "nosniff"); extra headers are added with lower-cased names and replace a default
  // of the same name.
  HostResponse(int status, std::string_view contentType, std::string body, const HTTPHeaders& extraHeaders = {});
};

// A success reply: the compact serialisation of `object` as application/json. Throws when the value cannot
// be serialised (invalid UTF-8 in a text).
HostResponse jsonResponse(const nlohmann::json& object, int status = 200, const HTTPHeaders& extraHeaders = {});

// The API error reply {"error": message[, "code": code][, "authRequired": true]}. Never fails: a message that
// cannot be serialised gives an empty body with the same status.
HostResponse errorResponse(std::string_view message, int status, std::optional<std::string_view> code = std::nullopt,
                           bool authRequired = false);

}  // namespace mk

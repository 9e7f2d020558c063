#include "http/host_response.h"

#include <unistd.h>

namespace mk {

HTTPFileBody& HTTPFileBody::operator=(HTTPFileBody&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    length_ = other.length_;
    other.handle_ = -1;
  }
  return *this;
}

void HTTPFileBody::close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

namespace {
std::string lowercaseASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

HostResponse::HostResponse(int status_, std::string_view contentType, std::string body_,
                           const HTTPHeaders& extraHeaders)
    : status(status_), body(std::move(body_)) {
  headers = {
      {"content-type", std::string(contentType)},
      {"cache-control", "no-store"},
      {"x-frame-options", "DENY"},
      {"x-content-type-options", "nosniff"},
  };
  for (const auto& [name, value] : extraHeaders) headers[lowercaseASCII(name)] = value;
}

HostResponse jsonResponse(const nlohmann::json& object, int status, const HTTPHeaders& extraHeaders) {
  return HostResponse(status, "application/json", object.dump(), extraHeaders);
}

HostResponse errorResponse(std::string_view message, int status, std::optional<std::string_view> code,
                           bool authRequired) {
  std::string body;
  try {
    nlohmann::json reply = {{"error", std::string(message)}};
    if (code) reply["code"] = std::string(*code);
    if (authRequired) reply["authRequired"] = true;
    body = reply.dump();
  } catch (const std::exception&) {
    body.clear();
  }
  return HostResponse(status, "application/json", std::move(body));
}

}  // namespace mk

#pragma once
// One parsed HTTP/1.1 request head, and the pure parts of the request reader (head parsing, chunk sizes,
// target decoding). The connection that reads bodies lives in kite_http_connection.h.
#include <cstdint>
#include "sys/utf8.h"
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mk {

class KiteHTTPConnection;

// An HTTP framing error carrying the status to answer with: 400 for malformed input, 431 for a request head
// over its limit, 500 for a file body that ends early.
class FramingError : public std::runtime_error {
 public:
  explicit FramingError(int status);
  int status() const { return status_; }

 private:
  int status_;
};

struct HTTPRequest {
  std::string method;                          // exactly as sent
  std::string path;                            // percent-decoded path of the target
  std::map<std::string, std::string> query;    // later items of the same name replace earlier ones
  std::map<std::string, std::string> headers;  // by lower-case name, repeated fields merged
  std::string remoteAddress = "unknown";
  std::optional<int64_t> contentLength;        // none for a chunked body
  KiteHTTPConnection* connection = nullptr;    // for readBodyChunk; valid while the handler runs

  // The value of a header by lower-case name, or nullptr.
  const std::string* header(const std::string& name) const;
};

// What the head says about the body that follows it.
struct RequestHead {
  HTTPRequest request;
  int64_t remaining = 0;  // Content-Length bytes
  bool chunked = false;
  bool expectContinue = false;
};

// Parses a request head without its terminating empty line. Throws FramingError(400).
RequestHead parseRequestHead(std::string_view head);

// A chunk-size line without its CR LF: hex digits, optional ";extensions", trailing blanks. Throws 400.
int64_t parseChunkSize(std::string_view line);

// The target of a request line split into decoded path and query. Gives nothing when the target is not a
// well-formed origin-form reference (the caller then keeps the raw target as the path).
struct DecodedTarget {
  std::string path;
  std::map<std::string, std::string> query;
};
std::optional<DecodedTarget> decodeTarget(std::string_view target);

// Percent-encodes every byte except ASCII letters, digits and !$&'()*+,-./:=@_~.
std::string percentEncodePath(std::string_view path);


}  // namespace mk

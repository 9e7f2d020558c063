#include "http/http_request.h"

#include <limits>
#include <vector>
#include "sys/text.h"

namespace mk {

FramingError::FramingError(int status)
    : std::runtime_error(status == 431   ? "Request header fields too large."
                         : status == 500 ? "The file ended before its declared length."
                                         : "Invalid HTTP request."),
      status_(status) {}

const std::string* HTTPRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

namespace {

[[noreturn]] void bad() { throw FramingError(400); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses a non-empty run of digits in `base` into a signed 64-bit value; nothing on overflow or a bad digit.
std::optional<int64_t> parseNumber(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : s) {
    int d = base == 10 ? (isDigit(c) ? c - '0' : -1) : hexValue(c);
    if (d < 0) return std::nullopt;
    if (value > (std::numeric_limits<int64_t>::max() - d) / base) return std::nullopt;
    value = value * base + d;
  }
  return value;
}

// RFC 3986 character classes for an origin-form target.
bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(static_cast<char>(c)) || c == '-' ||
         c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
         c == ',' || c == ';' || c == '=';
}
bool isPchar(unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// Checks that every byte of `s` is allowed (a query also allows "?") and every "%" starts a valid escape.
bool wellFormed(std::string_view s, bool queryLike) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
      i += 2;
      continue;
    }
    if (isPchar(c) || c == '/') continue;
    if (queryLike && c == '?') continue;
    return false;
  }
  return true;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<DecodedTarget> decodeTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  std::string_view rest = target;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!wellFormed(rest.substr(hash + 1), true)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  std::string_view pathPart = rest, queryPart;
  bool hasQuery = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    pathPart = rest.substr(0, q);
    queryPart = rest.substr(q + 1);
    hasQuery = true;
  }
  if (!wellFormed(pathPart, false) || (hasQuery && !wellFormed(queryPart, true))) return std::nullopt;
  DecodedTarget out;
  out.path = percentDecode(pathPart);
  if (!isValidUTF8(out.path)) return std::nullopt;
  if (hasQuery) {
    size_t start = 0;
    while (start <= queryPart.size()) {
      size_t amp = queryPart.find('&', start);
      if (amp == std::string_view::npos) amp = queryPart.size();
      std::string_view item = queryPart.substr(start, amp - start);
      if (!item.empty()) {
        size_t eq = item.find('=');
        std::string name = percentDecode(item.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : percentDecode(item.substr(eq + 1));
        out.query[std::move(name)] = std::move(value);
      }
      start = amp + 1;
    }
  }
  return out;
}

int64_t parseChunkSize(std::string_view line) {
  if (auto semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  auto value = parseNumber(line, 16);
  if (!value) bad();
  return *value;
}

RequestHead parseRequestHead(std::string_view head) {
  if (!isValidUTF8(head)) bad();
  // Lines end in CR LF only; a lone CR or LF anywhere is refused.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') {
      if (i + 1 >= head.size() || head[i + 1] != '\n') bad();
      lines.push_back(head.substr(start, i - start));
      ++i;
      start = i + 1;
    } else if (head[i] == '\n') {
      bad();
    }
  }
  lines.push_back(head.substr(start));

  RequestHead out;
  HTTPRequest& req = out.request;
  std::string_view requestLine = lines.front();
  // A NUL in the method or target (raw, or decoded below) could cut a name short for whoever reads it.
  if (requestLine.find('\0') != std::string_view::npos) bad();
  size_t sp1 = requestLine.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) bad();
  size_t sp2 = requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) bad();
  std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target.empty() || target.front() != '/') bad();
  if (requestLine.substr(sp2 + 1) != "HTTP/1.1") bad();
  req.method = std::string(requestLine.substr(0, sp1));

  std::optional<std::string> contentLength;
  for (size_t li = 1; li < lines.size(); ++li) {
    std::string_view line = lines[li];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) bad();
    for (char c : line.substr(0, colon))
      if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) bad();
    std::string name = asciiLower(line.substr(0, colon));
    std::string_view value = trimBlanks(line.substr(colon + 1));
    // A NUL in a value could cut it short for whoever reads it as a C string.
    if (value.find('\0') != std::string_view::npos) bad();
    auto it = req.headers.find(name);
    if (it == req.headers.end()) {
      req.headers.emplace(name, std::string(value));
      continue;
    }
    if (name == "content-length") {
      if (it->second != value) bad();
    } else if (name == "host" || name == "transfer-encoding") {
      bad();
    } else if (name == "cookie") {
      it->second.append("; ").append(value);
    } else {
      it->second.append(", ").append(value);
    }
  }

  const std::string* cl = req.header("content-length");
  const std::string* te = req.header("transfer-encoding");
  if (cl && te) bad();
  if (cl) {
    auto n = parseNumber(*cl, 10);
    if (!n) bad();
    out.remaining = *n;
  } else if (te) {
    if (asciiLower(*te) != "chunked") bad();
    out.chunked = true;
  }
  if (const std::string* expect = req.header("expect"))
    out.expectContinue = asciiLower(*expect) == "100-continue" && req.method == "POST";

  if (auto decoded = decodeTarget(target)) {
    // A NUL in the decoded path would let "/index.html%00.js" pass for a script.
    if (decoded->path.find('\0') != std::string::npos) bad();
    req.path = std::move(decoded->path);
    req.query = std::move(decoded->query);
  } else {
    req.path = std::string(target);
  }
  if (out.chunked)
    req.contentLength.reset();
  else
    req.contentLength = out.remaining;
  return out;
}

}  // namespace mk

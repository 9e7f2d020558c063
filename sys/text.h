#pragma once
// Small ASCII text helpers for headers, paths and tool output.
#include <string>
#include <string_view>

namespace mk {

inline bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
inline bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Upper-case ASCII letters made lower-case; every other byte as it is.
inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The value of one hexadecimal digit of either case, or -1.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII white space and line breaks: space, tab, LF, CR, VT, FF.
inline constexpr std::string_view kWhitespace = " \t\n\r\v\f";

// `s` without any of `chars` at either end.
inline std::string_view trim(std::string_view s, std::string_view chars = " \t\r\n") {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace mk

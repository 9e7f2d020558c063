/*
 * Turns XML property-list text into one JSON value by recursive descent. A single cursor moves
 * forward through the text: the next tag name selects a branch, which consumes the whole element
 * and recurses for the children of arrays and dictionaries. A failure at any depth travels up as
 * an empty optional, so no partial result is returned. The cursor is not put back after a failure,
 * so a reader serves for one document.
 */
#include "update/property_list.h"

#include "sys/text_checks.h"
#include "sys/utf8.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace mk {
using nlohmann::json;

namespace {

// Keeps pos_ at or below s_.size(), which the substr calls rely on because a start beyond the end
// throws. The text is viewed, not copied, and must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<json> document() {
    skipMisc();
    if (!open("plist")) return std::nullopt;
    // A self-closed plist holds no value, and exactly one is required.
    if (selfClosed_) return std::nullopt;
    skipMisc();
    auto v = value(0);
    if (!v) return std::nullopt;
    skipMisc();
    if (!close("plist")) return std::nullopt;
    skipMisc();
    // Anything but white space, declarations and comments after the closing tag rejects the
    // document.
    if (pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  // Bounds the recursion, and so the stack, for deeply nested input. The top value has depth 0, so
  // depth 64 is still read and depth 65 is refused.
  static constexpr int kMaxDepth = 64;

  bool starts(std::string_view t) const { return s_.substr(pos_, t.size()) == t; }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  // White space, the XML declaration, the document type and comments.
  void skipMisc() {
    for (;;) {
      skipSpace();
      if (starts("<?") || starts("<!DOCTYPE")) {
        auto end = s_.find('>', pos_);
        // An unterminated construct moves the cursor to the end, where the next tag check fails.
        pos_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else if (starts("<!--")) {
        auto end = s_.find("-->", pos_);
        pos_ = end == std::string_view::npos ? s_.size() : end + 3;
      } else {
        return;
      }
    }
  }

  // Reads "<name attrs>" or "<name attrs/>".
  bool open(std::string_view name) {
    // The check for "<" comes first because it proves that pos_ + 1 is not past the end.
    if (!starts("<") || s_.substr(pos_ + 1, name.size()) != name) return false;
    size_t p = pos_ + 1 + name.size();
    // The name must end here, so open("plist") does not accept "<plists>". Attributes are skipped
    // without being read.
    if (p >= s_.size() || (s_[p] != '>' && s_[p] != '/' && s_[p] != ' ' && s_[p] != '\t' && s_[p] != '\n' &&
                           s_[p] != '\r'))
      return false;
    auto end = s_.find('>', p);
    if (end == std::string_view::npos) return false;
    // Each successful open overwrites this flag, so callers test it before they read a child
    // element.
    selfClosed_ = s_[end - 1] == '/';
    pos_ = end + 1;
    return true;
  }

  bool close(std::string_view name) {
    std::string tag = "</" + std::string(name);
    if (!starts(tag)) return false;
    pos_ += tag.size();
    // White space may stand before the bracket, as in "</dict >". A longer name such as "</dicts>"
    // fails at the next check.
    skipSpace();
    if (!starts(">")) return false;
    ++pos_;
    return true;
  }

  // Peeks at the name without moving the cursor, since open consumes the tag later. A closing tag
  // gives nothing, which is how a dict key without a value is refused.
  std::optional<std::string> tagName() const {
    if (!starts("<") || starts("</")) return std::nullopt;
    size_t p = pos_ + 1;
    size_t e = p;
    while (e < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[e])))) ++e;
    if (e == p) return std::nullopt;
    return std::string(s_.substr(p, e - p));
  }

  // Character data up to the next "<", with the five named entities and numeric references replaced.
  std::optional<std::string> text() {
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '<') {
      char c = s_[pos_];
      if (c != '&') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      auto semi = s_.find(';', pos_);
      if (semi == std::string_view::npos) return std::nullopt;
      std::string_view ent = s_.substr(pos_ + 1, semi - pos_ - 1);
      if (ent == "amp") out += '&';
      else if (ent == "lt") out += '<';
      else if (ent == "gt") out += '>';
      else if (ent == "quot") out += '"';
      else if (ent == "apos") out += '\'';
      else if (ent.size() > 1 && ent[0] == '#') {
        // For "&#x41;" ent is "#x41", so digits is "41", read in base 16 as 65, the letter A.
        // Decimal "&#65;" gives the same.
        const bool hex = ent[1] == 'x';
        std::string digits(ent.substr(hex ? 2 : 1));
        if (digits.empty()) return std::nullopt;
        char* end = nullptr;
        unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
        // Refuses trailing characters, zero, values above the Unicode range and the surrogate
        // halves, which have no UTF-8 form.
        if (*end || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        appendUTF8(out, static_cast<uint32_t>(cp));
      } else {
        return std::nullopt;
      }
      pos_ = semi + 1;
    }
    return out;
  }

  // <name>text</name>, or <name/> for the empty text.
  std::optional<std::string> textElement(const std::string& name) {
    if (!open(name)) return std::nullopt;
    if (selfClosed_) return std::string();
    auto t = text();
    // text stops at the next "<", so a nested element or a comment inside the text makes close
    // fail.
    if (!t || !close(name)) return std::nullopt;
    return t;
  }

  std::optional<json> value(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    auto name = tagName();
    if (!name) return std::nullopt;
    if (*name == "string" || *name == "date" || *name == "data") {
      auto t = textElement(*name);
      if (!t) return std::nullopt;
      return json(*t);
    }
    if (*name == "integer" || *name == "real") {
      auto t = textElement(*name);
      if (!t || t->empty()) return std::nullopt;
      char* end = nullptr;
      if (*name == "integer") {
        long long n = std::strtoll(t->c_str(), &end, 10);
        // The whole text must be consumed, so "12a" is refused rather than read as 12.
        if (*end) return std::nullopt;
        return json(n);
      }
      std::string_view text = *t;
      // find_first_not_of gives npos for text that is all white space; min turns that into the
      // full length, leaving an empty view instead of removing too much.
      text.remove_prefix(std::min(text.find_first_not_of(" \t\n\r\v\f"), text.size()));
      auto d = parseFloatingPoint(text);
      if (!d) return std::nullopt;
      return json(*d);
    }
    if (*name == "true" || *name == "false") {
      const bool b = *name == "true";
      if (!open(*name)) return std::nullopt;
      // Both "<true/>" and "<true></true>" are accepted, with nothing but white space between the
      // tags.
      if (!selfClosed_) {
        skipSpace();
        if (!close(*name)) return std::nullopt;
      }
      return json(b);
    }
    if (*name == "array") {
      if (!open("array")) return std::nullopt;
      json out = json::array();
      if (selfClosed_) return out;
      for (;;) {
        skipMisc();
        // Any closing tag ends the loop; close then checks that it is the right one.
        if (starts("</")) break;
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      if (!close("array")) return std::nullopt;
      return out;
    }
    if (*name == "dict") {
      if (!open("dict")) return std::nullopt;
      json out = json::object();
      if (selfClosed_) return out;
      for (;;) {
        skipMisc();
        if (starts("</")) break;
        auto key = textElement("key");
        if (!key) return std::nullopt;
        skipMisc();
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        // A repeated key replaces the earlier value, so the last one wins.
        out[*key] = std::move(*v);
      }
      if (!close("dict")) return std::nullopt;
      return out;
    }
    return std::nullopt;
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool selfClosed_ = false;
};

}  // namespace

// The result owns its strings and may outlive xml.
std::optional<json> parsePropertyList(std::string_view xml) {
  try {
    return Reader(xml).document();
  } catch (const std::exception&) {
    return std::nullopt;  // e.g. text that is not UTF-8 where JSON needs it
  }
}

}  // namespace mk

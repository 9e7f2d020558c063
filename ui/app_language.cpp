#include "ui/app_language.h"

#include "sys/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace mk {

namespace strings_data {
extern const std::pair<std::string_view, std::string_view> kFiles[];
extern const int kFileCount;
}  // namespace strings_data

namespace {

std::string_view embeddedFile(std::string_view stem) {
  for (int i = 0; i < strings_data::kFileCount; ++i)
    if (strings_data::kFiles[i].first == stem) return strings_data::kFiles[i].second;
  throw std::logic_error("missing string table " + std::string(stem));
}

// The key order of a file: nlohmann::ordered_json keeps members as written.
std::vector<std::pair<std::string, std::string>> readTable(std::string_view stem) {
  auto doc = nlohmann::ordered_json::parse(embeddedFile(stem));
  std::vector<std::pair<std::string, std::string>> entries;
  for (auto& [key, value] : doc.items()) entries.emplace_back(key, value.get<std::string>());
  return entries;
}

struct Built {
  std::map<std::string, AppLanguage::Table, std::less<>> tables;
  std::vector<std::string> keys;
  std::vector<std::string> extras;
};

const Built& built() {
  static const Built b = [] {
    Built out;
    for (const auto& [key, text] : readTable("en")) out.keys.push_back(key);
    for (const auto& code : AppLanguage::codes()) {
      AppLanguage::Table table;
      for (auto& [key, text] : readTable(code)) table[key] = std::move(text);
      out.tables[code] = std::move(table);
    }
    for (auto& [key, text] : readTable("en-extra")) {
      out.extras.push_back(key);
      out.tables["en"][key] = std::move(text);
    }
    return out;
  }();
  return b;
}

constexpr std::string_view kSpace = " \t\n\r\v\f";

// "de_DE.UTF-8@euro" -> "de_DE"; "C" and "POSIX" name no language.
std::optional<std::string> localeLanguage(std::string_view name) {
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  return std::string(name);
}

}  // namespace

const std::vector<std::string>& AppLanguage::codes() {
  static const std::vector<std::string> c = {"en", "zh-Hans", "zh-Hant", "ja", "ko", "de", "fr", "es", "pt"};
  return c;
}

AppLanguage& AppLanguage::shared() {
  static AppLanguage instance;
  return instance;
}

const std::map<std::string, AppLanguage::Table, std::less<>>& AppLanguage::tables() { return built().tables; }
const std::vector<std::string>& AppLanguage::keys() { return built().keys; }
const std::vector<std::string>& AppLanguage::englishOnlyKeys() { return built().extras; }

std::string AppLanguage::code() const {
  if (overrideCode) return *overrideCode;
  return resolvePreferred(preferredLanguages());
}

std::string AppLanguage::text(std::string_view key, const Params& params) const {
  const auto& all = tables();
  const std::string current = code();
  std::string_view found = key;
  if (auto t = all.find(current); t != all.end() && t->second.count(key)) {
    found = t->second.find(key)->second;
  } else if (auto en = all.find("en"); en != all.end() && en->second.count(key)) {
    found = en->second.find(key)->second;
  }
  return fillPlaceholders(found, params);
}

std::string AppLanguage::relativeTime(std::chrono::system_clock::time_point date,
                                      std::chrono::system_clock::time_point now) const {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - date).count();
  if (s <= 59) return text("time.justNow");
  if (s < 3600) return text("time.minAgo", {{"n", std::to_string(s / 60)}});
  if (s < 86400) return text("time.hourAgo", {{"n", std::to_string(s / 3600)}});
  return text("time.dayAgo", {{"n", std::to_string(s / 86400)}});
}

std::optional<std::string> AppLanguage::resolve(std::string_view tag) {
  tag = trim(tag, kSpace);
  if (tag.empty()) return std::nullopt;
  std::string t = asciiLower(tag);
  if (t.starts_with("zh")) {
    for (const char* mark : {"hant", "-tw", "_tw", "-hk", "_hk", "-mo", "_mo"})
      if (t.find(mark) != std::string::npos) return "zh-Hant";
    return "zh-Hans";
  }
  std::replace(t.begin(), t.end(), '_', '-');
  size_t start = t.find_first_not_of('-');
  if (start == std::string::npos) return std::nullopt;
  std::string first = t.substr(start, t.find('-', start) - start);
  for (const char* c : {"en", "ja", "ko", "de", "fr", "es", "pt"})
    if (first == c) return first;
  return std::nullopt;
}

std::string AppLanguage::resolvePreferred(const std::vector<std::string>& tags) {
  for (const auto& tag : tags)
    if (auto c = resolve(tag)) return *c;
  return "en";
}

std::vector<std::string> AppLanguage::preferredLanguages() {
  std::vector<std::string> tags;
  if (const char* list = std::getenv("LANGUAGE")) {
    std::string_view rest = list;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      if (auto l = localeLanguage(rest.substr(0, colon))) tags.push_back(*l);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    if (auto l = localeLanguage(v)) tags.push_back(*l);
    break;
  }
  return tags;
}

std::vector<std::string> AppLanguage::placeholders(std::string_view text) {
  std::vector<std::string> names;
  for (size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    size_t close = text.find_first_of("{}", open + 1);
    if (close == std::string_view::npos) break;
    if (text[close] == '}') names.emplace_back(text.substr(open + 1, close - open - 1));
  }
  return names;
}

std::string AppLanguage::fillPlaceholders(std::string_view text, const Params& params) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      size_t close = text.find_first_of("{}", i + 1);
      if (close != std::string_view::npos && text[close] == '}') {
        if (auto p = params.find(text.substr(i + 1, close - i - 1)); p != params.end()) {
          out += p->second;
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace mk

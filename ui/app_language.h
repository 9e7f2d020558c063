#pragma once
// The interface language: one of nine, chosen from the user's preferred languages, and every text of the
// menus, windows and alerts looked up by a dotted key in the string tables compiled from ui/strings/.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mk {

class AppLanguage {
 public:
  using Table = std::map<std::string, std::string, std::less<>>;
  using Params = std::map<std::string, std::string, std::less<>>;

  // The language codes, in table order.
  static const std::vector<std::string>& codes();

  static AppLanguage& shared();

  // overrideCode when set, else resolvePreferred(preferredLanguages()); worked out anew at every call.
  std::string code() const;
  // The current language's text, else the English one, else the key itself, with every "{name}" of params
  // filled in one pass (inserted text is never scanned again).
  std::string text(std::string_view key, const Params& params = {}) const;
  std::string relativeTime(std::chrono::system_clock::time_point date,
                           std::chrono::system_clock::time_point now) const;

  // A language tag such as "de-DE", "pt_BR" or "zh-Hant-TW" gives a supported code, or nothing.
  static std::optional<std::string> resolve(std::string_view tag);
  // The first tag that resolves, else "en".
  static std::string resolvePreferred(const std::vector<std::string>& tags);
  // The user's preferred languages from the environment: the colon-separated LANGUAGE list, then the first
  // set one of LC_ALL, LC_MESSAGES and LANG; the encoding and modifier of a locale name are dropped, and
  // "C" and "POSIX" name no language.
  static std::vector<std::string> preferredLanguages();

  // Language code -> key -> text, built once on first use.
  static const std::map<std::string, Table, std::less<>>& tables();
  // The keys of the English table in their order (the English-only extras not included).
  static const std::vector<std::string>& keys();
  // The keys that only English carries.
  static const std::vector<std::string>& englishOnlyKeys();

  // The names of the placeholders in a text, in order of appearance.
  static std::vector<std::string> placeholders(std::string_view text);
  // Replaces each "{name}" whose name is in params by its value in one left-to-right pass.
  static std::string fillPlaceholders(std::string_view text, const Params& params);

  // Posted (by whatever sets overrideCode) so that views redraw their texts.
  static constexpr const char* didChangeNotification = "MarrowkiteAppLanguageDidChange";

  std::optional<std::string> overrideCode;

 private:
  AppLanguage() = default;
};

}  // namespace mk

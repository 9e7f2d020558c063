/*
 * Reads the update manifest and picks from it the release that suits this machine. Parsing is
 * lenient about optional members, which simply become absent, but throws when the document has no
 * platforms object or no version anywhere. Selection then takes the first matching platform entry,
 * compares versions, and chooses the xz or the plain archive together with its digest and
 * signature. URLs are checked only at that point, so a parsed manifest may still hold unusable
 * ones.
 */
#include "update/update_manifest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "sys/errors.h"
#include "update/updater_error.h"
#include "update/version.h"

namespace mk {
using nlohmann::json;

// The order is a preference: the generic entry is used only when the architecture's own key is
// absent.
const std::vector<std::string>& updatePlatformKeys() {
#if defined(__x86_64__)
  static const std::vector<std::string> keys = {"linux-x86_64", "linux"};
#elif defined(__aarch64__)
  static const std::vector<std::string> keys = {"linux-aarch64", "linux"};
#else
  static const std::vector<std::string> keys = {"linux"};
#endif
  return keys;
}

// Signer and verifier must build the same bytes, down to the last line feed. Version 1.2.0 gives
// the fixed first line, then "1.2.0", then the digest, each ended by a line feed. Covering both
// values ties the digest to its version.
std::string updateSignatureMessage(std::string_view version, std::string_view sha256Hex) {
  return "com.quorvex.marrowkite update\n" + std::string(version) + "\n" + std::string(sha256Hex) + "\n";
}

std::optional<std::string> httpsURL(std::string_view text) {
  if (text.empty()) return std::nullopt;
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  // The curl call needs a null-terminated string, which a string_view does not promise.
  const std::string copy(text);
  if (curl_url_set(u, CURLUPART_URL, copy.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && scheme && host && *host &&
        std::string_view(scheme) == "https") {
      char* full = nullptr;
      // The result is the URL as curl writes it back, which may differ in spelling from the input.
      if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) out = full;
      // curl_free accepts null, so a failed get needs no separate case.
      curl_free(full);
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

namespace {

std::optional<std::string> stringMember(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Trimmed; an empty result counts as absent.
std::optional<std::string> trimmedMember(const json& o, const char* key) {
  auto v = stringMember(o, key);
  if (!v) return std::nullopt;
  std::string t = trimmedVersionText(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// An array of strings; any other element makes the whole member absent.
std::optional<std::vector<std::string>> stringArrayMember(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it) {
    // A partly usable list is not returned, so the caller sees either the whole list or none.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Drops each text httpsURL refuses and keeps the order of the rest, so the result may be empty.
std::vector<std::string> formURLs(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (auto u = httpsURL(t)) out.push_back(*u);
  return out;
}

std::string lowercased(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::optional<PlatformAsset> PlatformAsset::parse(const json& o) {
  auto sha = stringMember(o, "sha256");
  if (!sha) return std::nullopt;
  PlatformAsset a;
  a.sha256 = *sha;
  a.version = trimmedMember(o, "version");
  a.urls = stringArrayMember(o, "urls");
  a.url = stringMember(o, "url");
  a.xzUrls = stringArrayMember(o, "xzUrls");
  // Unlike the other trimmed members, this one may stay present but empty, which is why
  // xzDownloadURLs tests for that.
  if (auto xz = stringMember(o, "xzUrl")) a.xzUrl = trimmedVersionText(*xz);
  a.xzSha256 = trimmedMember(o, "xzSha256");
  a.signature = trimmedMember(o, "signature");
  a.xzSignature = trimmedMember(o, "xzSignature");
  return a;
}

std::vector<std::string> PlatformAsset::xzDownloadURLs() const {
  // A non-empty list takes precedence over the single URL even when none of its entries passes
  // httpsURL; the result is then empty.
  if (xzUrls && !xzUrls->empty()) return formURLs(*xzUrls);
  if (xzUrl && !xzUrl->empty()) return formURLs({*xzUrl});
  return {};
}

std::vector<std::string> PlatformAsset::downloadURLs() const {
  if (urls && !urls->empty()) return formURLs(*urls);
  if (url) return formURLs({*url});
  return {};
}

UpdateManifest UpdateManifest::parse(std::string_view bytes) {
  // The last argument turns off exceptions, so a syntax error gives a discarded value that the
  // next line tests.
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw PlatformError("Invalid JSON object.", 400);
  UpdateManifest m;
  m.version = trimmedMember(doc, "version");
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) throw UpdaterError(1, "Invalid update manifest.");
  for (const auto& [key, value] : platforms->items()) {
    if (!value.is_object()) continue;
    // An entry without a text digest is left out and does not fail the manifest.
    if (auto asset = PlatformAsset::parse(value)) m.platforms.emplace(key, std::move(*asset));
  }
  // One version is enough, at the top or in any kept platform entry. It may belong to another
  // platform, so releaseNewerThan checks again for its own.
  const bool anyVersion =
      m.version || std::any_of(m.platforms.begin(), m.platforms.end(), [](const auto& p) { return p.second.version; });
  if (!anyVersion) throw UpdaterError(1, "Invalid update manifest.");
  m.notes = stringMember(doc, "notes");
  if (auto it = doc.find("notesI18n"); it != doc.end() && it->is_object()) {
    std::map<std::string, std::string> notes;
    // One translation that is not text drops the whole map, while the manifest stays valid and the
    // plain notes still serve.
    bool allText = true;
    for (const auto& [code, text] : it->items()) {
      if (!text.is_string()) {
        allText = false;
        break;
      }
      notes[code] = text.get<std::string>();
    }
    if (allText) m.notesI18n = std::move(notes);
  }
  return m;
}

// The pointer refers into platforms and holds only while the manifest lives and that entry stays
// in place.
const PlatformAsset* UpdateManifest::currentPlatformAsset() const {
  for (const auto& key : updatePlatformKeys())
    if (auto it = platforms.find(key); it != platforms.end()) return &it->second;
  return nullptr;
}

std::optional<UpdateRelease> UpdateManifest::releaseNewerThan(std::string_view installedVersion,
                                                              std::string_view languageCode) const {
  const PlatformAsset* asset = currentPlatformAsset();
  if (!asset) return std::nullopt;
  // The entry's own version overrides the manifest's: with 2.0 at the top and 2.1 in the entry,
  // 2.1 is compared and reported.
  const auto& v = asset->version ? asset->version : version;
  if (!v || !isNewerVersion(*v, installedVersion)) return std::nullopt;
  UpdateRelease r;
  r.version = *v;
  auto xz = asset->xzDownloadURLs();
  // The xz archive needs both a usable URL and a digest; with xzUrls but no xzSha256 the plain
  // archive is chosen. URLs, digest and signature must come from the same branch, because each
  // signature covers its own archive's digest.
  if (!xz.empty() && asset->xzSha256) {
    r.urls = std::move(xz);
    r.sha256 = lowercased(*asset->xzSha256);
    r.signature = asset->xzSignature.value_or("");
  } else {
    r.urls = asset->downloadURLs();
    r.sha256 = lowercased(asset->sha256);
    r.signature = asset->signature.value_or("");
  }
  if (r.urls.empty()) return std::nullopt;
  r.notes = localizedNotes(languageCode);
  return r;
}

std::string UpdateManifest::localizedNotes(std::string_view languageCode) const {
  if (notesI18n) {
    auto it = notesI18n->find(std::string(languageCode));
    // An empty translation counts as missing and falls back to the plain notes.
    if (it != notesI18n->end() && !it->second.empty()) return it->second;
  }
  return notes.value_or("");
}

}  // namespace mk

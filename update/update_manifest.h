#pragma once
// The update manifest ("/latest.json" under the update server's base URL), the release chosen from it for
// this machine, and the URLs it names.
//
// Each platform entry may carry, besides its digests, an Ed25519 signature of each archive ("signature" for
// the plain archive, "xzSignature" for the xz one): base64 of the 64-byte signature over
// updateSignatureMessage(version, lower-case hex SHA-256 of that archive).
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mk {

// The platform keys tried in order: this machine's architecture first, then the generic entry.
const std::vector<std::string>& updatePlatformKeys();

// The bytes an update signature covers.
std::string updateSignatureMessage(std::string_view version, std::string_view sha256Hex);

// An absolute https URL with a host, or nothing.
std::optional<std::string> httpsURL(std::string_view text);

struct UpdateRelease {
  std::string version;
  std::string notes;
  std::vector<std::string> urls;  // non-empty, in order of preference
  std::string sha256;             // lower-case hexadecimal
  std::string signature;          // base64, empty when the manifest gave none
  bool operator==(const UpdateRelease&) const = default;
};

struct PlatformAsset {
  std::optional<std::string> version;
  std::optional<std::vector<std::string>> urls;
  std::optional<std::string> url;
  std::string sha256;
  std::optional<std::vector<std::string>> xzUrls;
  std::optional<std::string> xzUrl;
  std::optional<std::string> xzSha256;
  std::optional<std::string> signature;
  std::optional<std::string> xzSignature;

  // Nothing when "sha256" is missing or not text.
  static std::optional<PlatformAsset> parse(const nlohmann::json& object);
  std::vector<std::string> xzDownloadURLs() const;
  std::vector<std::string> downloadURLs() const;
};

struct UpdateManifest {
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::map<std::string, std::string>> notesI18n;
  std::map<std::string, PlatformAsset> platforms;

  // Throws PlatformError("Invalid JSON object.", 400) or UpdaterError code 1 "Invalid update manifest.".
  static UpdateManifest parse(std::string_view bytes);
  const PlatformAsset* currentPlatformAsset() const;
  // The release for this machine when it is newer than `installedVersion`.
  std::optional<UpdateRelease> releaseNewerThan(std::string_view installedVersion,
                                                std::string_view languageCode) const;
  std::string localizedNotes(std::string_view languageCode) const;
};

}  // namespace mk

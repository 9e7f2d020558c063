#pragma once
// Proving a downloaded release before anything on disk changes: its digest, its signature by a trusted
// key, then unpacking it into a fresh private staging folder and checking what came out.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "update/app_bundle.h"

namespace mk {

struct StagedUpdate {
  std::filesystem::path stagingFolder;
  std::filesystem::path bundle;  // the verified ".app" inside it
};

// A new random UUID in upper-case text form.
std::string newUUIDText();

// Throws UpdaterError code 4 when the file's SHA-256 is not `expected` (letter case ignored).
void verifySHA256(const std::filesystem::path& file, const std::string& expected);

// Throws UpdaterError code 7 unless `signature` (base64) is an Ed25519 signature of the version and digest by
// one of `trustedKeys` (32 raw bytes each); with no key at all the refusal says the build cannot verify.
void verifyUpdateSignature(const std::string& version, const std::string& sha256, const std::string& signature,
                           const std::vector<std::string>& trustedKeys);

// The first entry of the tree under `root` that may not be installed: a link whose target lies outside the
// tree, anything but a folder, regular file or link, or an entry with the setuid or setgid bit. Its path
// relative to `root`, or nothing when every entry is acceptable.
std::optional<std::filesystem::path> unsafeTreeEntry(const std::filesystem::path& root);

// Unpacks `archive` (".tar.xz" with tar, anything else as zip) into `staging` and gives the verified bundle.
std::filesystem::path extractAndValidate(const std::filesystem::path& archive, const std::filesystem::path& staging,
                                         const InstalledAppBundle& installed);

struct StageRequest {
  std::filesystem::path archive;
  std::string sha256;
  std::string signature;
  std::string version;  // the release's version, covered by the signature
  InstalledAppBundle installed;
  std::vector<std::string> trustedKeys;
  std::filesystem::path temporaryFolder;  // where "Marrowkite-Update-<UUID>" is made
};

// Digest, signature, staging folder, extraction and validation, in that order. A failure after the staging
// folder was made removes it.
StagedUpdate stageUpdate(const StageRequest& request);

}  // namespace mk

namespace mk {
// stageUpdate on a thread of its own; the awaiting coroutine resumes when it has ended.
asio::awaitable<StagedUpdate> stageUpdateOnThread(StageRequest request);
}  // namespace mk

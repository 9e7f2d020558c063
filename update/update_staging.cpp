/*
 * Checks a downloaded update archive and unpacks it into a private folder of its own. The digest
 * ties the file to the expected text and the signature ties that text to a version and a key, so
 * both checks come before any extraction tool sees the file. The unpacked tree is then inspected
 * before the bundle in it is validated and compared with the installed version. Failures are
 * thrown, and a staging folder already made is removed on the way out.
 */
#include "update/update_staging.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "sys/paths.h"
#include "sys/process.h"
#include "sys/signature.h"
#include "update/thread_await.h"
#include "update/update_manifest.h"
#include "update/updater_error.h"
#include "update/version.h"

namespace mk {
namespace fs = std::filesystem;

std::string newUUIDText() {
  uint8_t b[16];
  size_t have = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop runs
  // until all 16 are filled.
  while (have < sizeof b) {
    ssize_t n = getrandom(b + have, sizeof b - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "No random numbers");
    have += static_cast<size_t>(n);
  }
  // Sets the version 4 mark and, on the next line, the variant bits of a random UUID: 0xFF becomes
  // 0x4F here and 0xBF there.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  // 32 hexadecimal digits, 4 hyphens and the closing null make 37.
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

void verifySHA256(const fs::path& file, const std::string& expected) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Could not open " + file.string());
  Sha256Stream sha;
  // Reading in fixed pieces keeps memory use independent of the archive's size.
  std::vector<char> chunk(262'144);
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or a read error: the digest of what was read is compared
    sha.update(chunk.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  const auto digest = sha.digest();
  const std::string hex = hexText(digest.data(), digest.size());
  // The length test comes first so that expected[i] stays in range. Upper-case digits in expected
  // are accepted because each is lowered before the comparison.
  bool same = hex.size() == expected.size();
  for (size_t i = 0; same && i < hex.size(); ++i)
    same = hex[i] == static_cast<char>(std::tolower(static_cast<unsigned char>(expected[i])));
  if (!same) throw UpdaterError(4, "Downloaded update failed SHA-256 integrity check.");
}

void verifyUpdateSignature(const std::string& version, const std::string& sha256, const std::string& signature,
                           const std::vector<std::string>& trustedKeys) {
  // An empty key list is refused with its own message rather than treated as nothing to check.
  if (trustedKeys.empty())
    throw UpdaterError(7, "This build has no update signing key, so it cannot verify updates. Install the update "
                          "manually.");
  auto sig = decodeBinaryText(signature, 64);
  if (sig) {
    std::string digest = sha256;
    // The signed message holds the digest in lower case, so another spelling would fail against a
    // good signature.
    for (auto& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string message = updateSignatureMessage(version, digest);
    // One matching key is enough, so several can be accepted side by side.
    for (const auto& key : trustedKeys)
      if (verifyEd25519(key, message, *sig)) return;
  }
  throw UpdaterError(7, "Update package failed signature verification.");
}

namespace {

// Compares whole path components: /a/bc is not within /a/b, although its text starts the same way.
// The root itself counts as within.
bool within(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), i = p.begin();
  for (; r != root.end(); ++r, ++i)
    if (i == p.end() || *r != *i) return false;
  return true;
}

}  // namespace

// Gives the first refused entry relative to the root, or nothing when the tree passes.
std::optional<fs::path> unsafeTreeEntry(const fs::path& rootIn) {
  // Link targets are resolved to canonical form below, so the root must be canonical too;
  // otherwise a link in its own path would make inner targets look outside.
  const fs::path root = fs::canonical(rootIn);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) throw std::system_error(ec, "Could not list " + root.string());
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "Could not examine " + p.string());
    const fs::path rel = p.lexically_relative(root);
    // Set-user-ID and set-group-ID bits are refused on directories as well as files.
    if (st.st_mode & (S_ISUID | S_ISGID)) return rel;
    if (S_ISLNK(st.st_mode)) {
      // Resolved as the system would, through every link on the way; a dangling rest stays lexical.
      fs::path target = fs::read_symlink(p, ec);
      if (ec) throw std::system_error(ec, "Could not read " + p.string());
      fs::path resolved = fs::weakly_canonical(target.is_absolute() ? target : p.parent_path() / target, ec);
      // With root /tmp/s, a link /tmp/s/A.app/x to ../../y resolves to /tmp/y and is refused. A
      // link that cannot be resolved is refused too.
      if (ec || !within(root, resolved)) return rel;
    } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      // Devices, sockets and named pipes end up here.
      return rel;
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops; without
  // this test a half-read tree would pass.
  if (ec) throw std::system_error(ec, "Could not list " + root.string());
  return std::nullopt;
}

fs::path extractAndValidate(const fs::path& archive, const fs::path& staging, const InstalledAppBundle& installed) {
  const std::string name = archive.filename().string();
  // The suffix has 7 characters, and the size test keeps the subtraction from wrapping for shorter
  // names. Every other name is handed to unzip.
  const bool xz = name.size() >= 7 && name.compare(name.size() - 7, 7, ".tar.xz") == 0;
  ProcessOptions tool;
  if (xz)
    tool.argv = {"/usr/bin/tar", "--no-same-owner", "--no-overwrite-dir", "-xJf", archive.string(), "-C", staging.string()};
  else
    tool.argv = {"/usr/bin/unzip", "-q", archive.string(), "-d", staging.string()};
  const ProcessResult r = runProcess(tool);
  if (!r.succeeded()) throw UpdaterError(5, "Could not extract update archive.");

  if (auto bad = unsafeTreeEntry(staging))
    throw UpdaterError(6, "Update archive contains an entry that cannot be installed: " + bad->string() + ".");

  std::optional<fs::path> app;
  std::error_code ec;
  // Looks only at the top level and takes the first .app entry in directory order.
  for (auto it = fs::directory_iterator(staging, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".app") {
      app = it->path();
      break;
    }
  }
  if (ec) throw std::system_error(ec, "Could not list " + staging.string());
  if (!app) throw UpdaterError(6, "Update archive did not contain Marrowkite.app.");
  auto bundle = validateBundle(*app);
  if (!bundle) throw UpdaterError(6, "Update archive did not contain a valid Marrowkite.app bundle.");
  // Compares the version found in the bundle, not the one the manifest announced.
  if (!isNewerVersion(bundle->version, installed.version))
    throw UpdaterError(6, "Update archive version " + bundle->version + " is not newer than installed version " +
                              installed.version + ".");
  return bundle->url;
}

StagedUpdate stageUpdate(const StageRequest& q) {
  verifySHA256(q.archive, q.sha256);
  verifyUpdateSignature(q.version, q.sha256, q.signature, q.trustedKeys);
  fs::create_directories(q.temporaryFolder);
  // The prefix must match the pattern in the install script's cleanup_stage, which otherwise
  // leaves the folder in place.
  const fs::path staging = q.temporaryFolder / ("Marrowkite-Update-" + newUUIDText());
  // mkdir fails when the name already exists, so the folder is new, and its mode shuts out other
  // users before anything is unpacked.
  if (::mkdir(staging.c_str(), 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "Could not create " + staging.string());
  try {
    ensurePrivateDirectory(staging);
    fs::path bundle = extractAndValidate(q.archive, staging, q.installed);
    return {staging, bundle};
  } catch (...) {
    std::error_code ec;
    // The error code form does not throw, so a failed removal cannot replace the original
    // exception.
    fs::remove_all(staging, ec);
    throw;
  }
}

asio::awaitable<StagedUpdate> stageUpdateOnThread(StageRequest request) {
  // The work holds its own copy of the request, so the thread does not depend on the coroutine's
  // parameter.
  std::function<StagedUpdate()> work = [request] { return stageUpdate(request); };
  // Left empty, so awaitOnThread installs no cancellation handler and staging runs to its end once
  // started.
  std::function<void()> onCancel;
  StagedUpdate staged = co_await awaitOnThread<StagedUpdate>(std::move(work), std::move(onCancel));
  co_return staged;
}

}  // namespace mk

/*
 * Checks an update package step by step, then as a whole. The first tests cover the digest, the
 * signature, the decoding of keys and the search for entries that may not be installed, each on
 * its own. The StagingTest cases run stageUpdate on real archives signed with a key made for the
 * test. They expect either a complete private folder with the new bundle in it, or an error with
 * its code and message and an empty temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "update/update_staging.h"
#include "update/updater_error.h"
#include "update_fixture.h"

using namespace mk;
using namespace mk::test;

namespace {

// Runs f and expects an UpdaterError with this code and exact message. ADD_FAILURE only records
// the failure, so it does not end up in the catch block. An exception of another type passes
// through and fails the test in the framework.
template <typename F>
void expectUpdaterError(F f, int code, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error; expected " << message;
  } catch (const UpdaterError& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(std::string(e.what()), message);
  }
}

size_t entriesIn(const fs::path& dir) {
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

}  // namespace

TEST(Verification, DigestIgnoresLetterCase) {
  TempDir dir;
  // Bigger than one read chunk, so the digest spans chunks.
  std::string bytes(600'000, 'x');
  // Cut to one byte, i * 7 runs through all 256 values, zero included, so reading the file as text
  // that ends at a NUL would give another digest.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  writeText(dir / "a.zip", bytes);
  const std::string hex = sha256Hex(dir / "a.zip");
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_NO_THROW(verifySHA256(dir / "a.zip", hex));
  EXPECT_NO_THROW(verifySHA256(dir / "a.zip", upper));
  // Dropping the first digit and adding one at the end keeps the length at 64, so the refusal
  // comes from the value and not from the length.
  expectUpdaterError([&] { verifySHA256(dir / "a.zip", hex.substr(1) + "0"); }, 4,
                     "Downloaded update failed SHA-256 integrity check.");
  // An empty digest is a mismatch, not a request to skip the check.
  expectUpdaterError([&] { verifySHA256(dir / "a.zip", ""); }, 4, "Downloaded update failed SHA-256 integrity check.");
  // A file that cannot be read is reported as a system error, apart from the integrity error with
  // code 4.
  EXPECT_THROW(verifySHA256(dir / "missing.zip", hex), std::system_error);
}

TEST(Verification, SignatureByATrustedKeyOverVersionAndDigest) {
  SigningKey trusted, other;
  const std::string digest = std::string(64, 'a');
  const std::string good = trusted.sign(updateSignatureMessage("2.0.0", digest));
  // The key that signed comes second, so the check has to go on after the first key does not
  // match.
  const std::vector<std::string> keys = {*decodeBinaryText(other.publicHex(), 32),
                                         *decodeBinaryText(trusted.publicHex(), 32)};
  EXPECT_NO_THROW(verifyUpdateSignature("2.0.0", digest, good, keys)) << "any trusted key will do";
  // The signature was made over the lower-case digest, so letter case has to be levelled before
  // the message is built.
  EXPECT_NO_THROW(verifyUpdateSignature("2.0.0", std::string(64, 'A'), good, keys)) << "digest case";

  const std::string refused = "Update package failed signature verification.";
  struct Row {
    const char* what;
    std::string version, digest, signature;
  };
  // Each row departs in one point from the combination accepted above, so a wrong version, digest
  // or signature has to be enough by itself for the refusal.
  const Row rows[] = {
      {"another version", "2.0.1", digest, good},
      {"another digest", "2.0.0", std::string(64, 'b'), good},
      {"signed by an untrusted key", "2.0.0", digest, other.sign(updateSignatureMessage("2.0.0", digest)) + ""},
      {"no signature", "2.0.0", digest, ""},
      {"not base64", "2.0.0", digest, "!!!!"},
      {"truncated", "2.0.0", digest, good.substr(0, 40)},
  };
  // The keys above include the one of other, which would accept the row signed with it. This list
  // leaves that key out.
  const std::vector<std::string> onlyTrusted = {*decodeBinaryText(trusted.publicHex(), 32)};
  for (const auto& r : rows)
    expectUpdaterError([&] { verifyUpdateSignature(r.version, r.digest, r.signature, onlyTrusted); }, 7, refused);
  // Without keys even a good signature is refused. The code is 7 as well, but the message tells
  // the user to install manually.
  expectUpdaterError(
      [&] { verifyUpdateSignature("2.0.0", digest, good, {}); }, 7,
      "This build has no update signing key, so it cannot verify updates. Install the update manually.");
}

// A key may be written as hexadecimal in either case or as base64 with or without padding, and it
// has to decode to exactly the requested number of bytes.
TEST(Verification, KeyTexts) {
  SigningKey k;
  const std::string raw = *decodeBinaryText(k.publicHex(), 32);
  // 32 bytes become 44 base64 characters, and EVP_EncodeBlock adds a NUL, so 45 of the 64 bytes
  // are used.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(raw.data()), 32);
  const std::string base64(reinterpret_cast<char*>(b64), n);
  EXPECT_EQ(decodeBinaryText(base64, 32), raw);
  // 32 is ten groups of three bytes and two left over, so the text ends in a single = and cutting
  // one character removes just the padding.
  EXPECT_EQ(decodeBinaryText(base64.substr(0, base64.size() - 1), 32), raw) << "padding optional";
  std::string upperHex = k.publicHex();
  for (auto& c : upperHex) c = static_cast<char>(toupper(c));
  EXPECT_EQ(decodeBinaryText(upperHex, 32), raw);
  // 62 digits are 31 bytes as hexadecimal and 46 as base64, so neither reading gives 32.
  EXPECT_FALSE(decodeBinaryText(k.publicHex().substr(2), 32));
  EXPECT_FALSE(decodeBinaryText(base64 + "AAAA", 32));
  EXPECT_FALSE(decodeBinaryText("", 32));
}

TEST(Staging, RefusesEntriesThatMayNotBeInstalled) {
  // Each row fills an empty tree; entry is the path, relative to the tree's root, that has to be
  // reported.
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> add;
    const char* entry;  // nullptr: accepted
  };
  const Row rows[] = {
      {"links inside the tree", [](const fs::path& r) {
         // What counts is where a link leads, not whether something is there: a path that climbs
         // out of a/ and returns is accepted, and so is a link to a missing name inside the tree.
         writeText(r / "a" / "file", "x");
         fs::create_symlink("file", r / "a" / "same");
         fs::create_symlink("../a/file", r / "a" / "up-and-back");
         fs::create_symlink("a", r / "dir-link");
         fs::create_symlink("missing", r / "a" / "dangling");
       }, nullptr},
      {"absolute link", [](const fs::path& r) { fs::create_symlink("/etc/passwd", r / "abs"); }, "abs"},
      {"relative link leaving", [](const fs::path& r) {
         // The link lies in a/, so the first .. reaches the root of the tree and the second one
         // leaves it.
         fs::create_directories(r / "a");
         fs::create_symlink("../../outside", r / "a" / "up");
       }, "a/up"},
      {"link leaving through another link", [](const fs::path& r) {
         // Following x goes through here, which is a/ again, then up to the root and up once more,
         // out of the tree. Shortening the text would cancel here against the first .. and end
         // inside, so links have to be resolved on the way.
         fs::create_directories(r / "a");
         fs::create_symlink(".", r / "a" / "here");      // resolves to a/, inside
         fs::create_symlink("here/../..", r / "a" / "x");  // lexically a/, really the tree's parent
       }, "a/x"},
      {"setuid file", [](const fs::path& r) {
         writeText(r / "tool", "x");
         // The mode is set after the content, because writing to a file can clear its setuid bit.
         chmod((r / "tool").c_str(), 04755);
       }, "tool"},
      {"setgid folder", [](const fs::path& r) {
         fs::create_directories(r / "shared");
         chmod((r / "shared").c_str(), 02755);
       }, "shared"},
      {"fifo", [](const fs::path& r) { mkfifo((r / "pipe").c_str(), 0600); }, "pipe"},
  };
  for (const auto& row : rows) {
    TempDir d;
    row.add(d.path());
    auto bad = unsafeTreeEntry(d.path());
    if (!row.entry)
      EXPECT_FALSE(bad) << row.what << ": " << bad.value_or("");
    else
      EXPECT_EQ(bad, fs::path(row.entry)) << row.what;
  }
  // Creating a device file needs root rights, so this case runs only for that user. On Linux,
  // major 1 and minor 3 is the null device.
  if (geteuid() == 0) {
    TempDir d;
    ASSERT_EQ(mknod((d / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    EXPECT_EQ(unsafeTreeEntry(d.path()), fs::path("null")) << "device file";
  }
}

// Holds an installed bundle at version 1.0.0, a signing key and an empty temporary folder.
// Archives and their sources lie in dir, outside tmp, so whatever a test finds in tmp was put
// there by stageUpdate.
struct StagingTest : ::testing::Test {
  TempDir dir;
  SigningKey key;
  fs::path tmp = dir / "tmp";
  InstalledAppBundle installed;
  void SetUp() override {
    writeBundle(dir / "Applications" / "Marrowkite.app", BundleSpec("1.0.0"));
    installed = *validateBundle(dir / "Applications" / "Marrowkite.app");
    fs::create_directories(tmp);
    fs::permissions(tmp, fs::perms::owner_all);
  }
  // An archive of `content` (a folder) named `name`.
  fs::path archive(const std::string& name, const std::function<void(const fs::path&)>& content) {
    // The source folder carries the archive's name, so several archives in one test do not mix
    // their contents.
    const fs::path src = dir / ("src-" + name);
    fs::create_directories(src);
    content(src);
    makeArchive(dir / name, src);
    return dir / name;
  }
  // Builds a request that passes the digest and signature checks; tests then spoil single fields.
  // The archive has to exist already, since its digest is computed here, and the digest has to be
  // set before the signature that covers it.
  StageRequest request(const fs::path& a, const std::string& version = "2.0.0") {
    StageRequest q;
    q.archive = a;
    q.sha256 = sha256Hex(a);
    q.version = version;
    q.signature = key.sign(updateSignatureMessage(version, q.sha256));
    q.installed = installed;
    q.trustedKeys = {*decodeBinaryText(key.publicHex(), 32)};
    q.temporaryFolder = tmp;
    return q;
  }
};

TEST_F(StagingTest, UnpacksBothArchiveFormsIntoAPrivateFolder) {
  for (const char* name : {"r.tar.xz", "r.zip"}) {
    auto a = archive(name, [](const fs::path& s) { writeBundle(s / "Marrowkite.app", BundleSpec("2.0.0")); });
    StagedUpdate staged = stageUpdate(request(a));
    EXPECT_EQ(staged.stagingFolder.parent_path(), tmp) << name;
    EXPECT_EQ(staged.stagingFolder.filename().string().rfind("Marrowkite-Update-", 0), 0u) << name;
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder with the right mode would not pass.
    ASSERT_EQ(lstat(staged.stagingFolder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
    EXPECT_EQ(staged.bundle, staged.stagingFolder / "Marrowkite.app") << name;
    EXPECT_EQ(validateBundle(staged.bundle)->version, "2.0.0") << name;
    // The execute permission has to survive unpacking in both archive forms.
    EXPECT_EQ(access((staged.bundle / "Contents" / "MacOS" / "marrowkite").c_str(), X_OK), 0) << name;
    // After success the staging folder stays for the caller, so the test removes it itself.
    fs::remove_all(staged.stagingFolder);
  }
}

TEST_F(StagingTest, FailuresLeaveNothingBehind) {
  const auto newBundle = [](const fs::path& s) { writeBundle(s / "Marrowkite.app", BundleSpec("2.0.0")); };
  const auto good = archive("good.tar.xz", newBundle);
  struct Row {
    const char* what;
    StageRequest request;
    int code;
    std::string message;
  };
  StageRequest badDigest = request(good);
  // The signature still covers the old digest, so both checks would fail now. The expected code 4
  // shows that the digest is checked first.
  badDigest.sha256 = std::string(64, '0');
  StageRequest badSignature = request(good);
  // Made with the trusted key but over another text, so only the message differs.
  badSignature.signature = key.sign("something else");
  StageRequest mislabelled = request(good);
  // The bytes are the same, so digest and signature still hold. The failure comes from unpacking,
  // which goes by the file name.
  mislabelled.archive = dir / "good.zip";
  fs::copy_file(good, mislabelled.archive);

  // From the fourth row on, the requests are correctly signed, so the refusal with code 6 comes
  // from what the archive holds. In the row with the same version the request says 2.0.0, but the
  // bundle inside says 1.0.0, and the version inside is the one compared with the installed one.
  const Row rows[] = {
      {"digest", badDigest, 4, "Downloaded update failed SHA-256 integrity check."},
      {"signature", badSignature, 7, "Update package failed signature verification."},
      {"xz bytes named .zip", mislabelled, 5, "Could not extract update archive."},
      {"no bundle", request(archive("empty.tar.xz", [](const fs::path& s) { writeText(s / "README", "x"); })), 6,
       "Update archive did not contain Marrowkite.app."},
      {"another application", request(archive("other.tar.xz", [](const fs::path& s) {
         writeBundle(s / "Marrowkite.app", BundleSpec("2.0.0").withIdentifier("com.example.other"));
       })),
       6, "Update archive did not contain a valid Marrowkite.app bundle."},
      {"same version inside", request(archive("same.tar.xz", [](const fs::path& s) {
         writeBundle(s / "Marrowkite.app", BundleSpec("1.0.0"));
       })),
       6, "Update archive version 1.0.0 is not newer than installed version 1.0.0."},
      {"link out of the tree", request(archive("link.tar.xz", [](const fs::path& s) {
         writeBundle(s / "Marrowkite.app", BundleSpec("2.0.0"));
         fs::create_symlink("/etc", s / "Marrowkite.app" / "Contents" / "Resources" / "etc");
       })),
       6, "Update archive contains an entry that cannot be installed: Marrowkite.app/Contents/Resources/etc."},
  };
  for (const auto& r : rows) {
    expectUpdaterError([&] { stageUpdate(r.request); }, r.code, r.message);
    // Checked after each row, so a folder left behind is reported with the failure that caused it.
    EXPECT_EQ(entriesIn(tmp), 0u) << r.what << ": the staging folder is removed";
  }
}

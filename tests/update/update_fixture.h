#pragma once
// A local update server for the updater tests: its own CA, an HTTPS responder on 127.0.0.1, a throwaway
// Ed25519 signing key, application bundles written on disk and release archives made with tar and zip.
#include <openssl/evp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <thread>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sys/clock.h"
#include "sys/signature.h"
#include "test_process.h"
#include "test_support.h"
#include "tls_responder.h"
#include "update/app_updater.h"
#include "update/update_manifest.h"

namespace mk::test {

namespace fs = std::filesystem;

// Reads the file as raw bytes. A file that cannot be opened gives an empty string rather than an
// error, which lets callers poll for files that may not exist yet.
inline std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeText(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                     fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // permissions change and a script can be started straight away. The permissions are then set
  // exactly, whatever the umask left.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, perms);
}

// A throwaway Ed25519 key pair.
class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    // key_ must be null here: keygen then allocates the key, which this object owns and frees in
    // its destructor.
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  // The raw key pointer has one owner; a copy would free it a second time.
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::string publicHex() const {
    // A raw Ed25519 public key is 32 bytes, so the result has 64 hex digits.
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return hexText(raw, len);
  }
  // Base64 of the signature of `message`.
  std::string sign(const std::string& message) const {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named and the message is signed in one call
    // instead of through updates.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    // The 64 signature bytes encode to 88 characters, 22 groups of 4, plus a terminating zero that
    // the returned length leaves out, so 100 bytes are enough.
    unsigned char b64[100];
    int n = EVP_EncodeBlock(b64, sig, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(b64), n);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

inline std::string sha256Hex(const fs::path& file) {
  Sha256Stream sha;
  const std::string bytes = readText(file);
  sha.update(bytes.data(), bytes.size());
  auto d = sha.digest();
  return hexText(d.data(), d.size());
}

// Describes a bundle to write; the defaults give a valid one at version 1.0.0. The with... methods
// change one property and return the same object, so a test can spoil a single detail in one
// expression.
struct BundleSpec {
  std::string version = "1.0.0";
  std::string identifier = "com.quorvex.marrowkite";
  std::string packageType = "APPL";
  std::string executable = "marrowkite";
  // The executable: a script that appends "<version> <its arguments>" to the file named by
  // $MK_UPDATE_TEST_MARKER, so that a test sees which bundle was started.
  std::string script;

  BundleSpec() = default;
  explicit BundleSpec(std::string v) : version(std::move(v)) {}
  BundleSpec& withIdentifier(std::string s) { return identifier = std::move(s), *this; }
  BundleSpec& withPackageType(std::string s) { return packageType = std::move(s), *this; }
  BundleSpec& withExecutable(std::string s) { return executable = std::move(s), *this; }
};

// The values go into the XML as they are, so a spec must hold text that needs no escaping.
inline std::string infoPlist(const BundleSpec& b) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleIdentifier</key>\n  <string>" + b.identifier + "</string>\n"
         "  <key>CFBundlePackageType</key>\n  <string>" + b.packageType + "</string>\n"
         "  <key>CFBundleExecutable</key>\n  <string>" + b.executable + "</string>\n"
         "  <key>CFBundleShortVersionString</key>\n  <string>" + b.version + "</string>\n"
         "  <key>LSUIElement</key>\n  <true/>\n"
         "</dict>\n</plist>\n";
}

// The version ends up in the property list, the default script and a web resource, so a test can
// check each part of an installed bundle for the version it came from.
inline void writeBundle(const fs::path& app, const BundleSpec& b) {
  writeText(app / "Contents" / "Info.plist", infoPlist(b));
  // Started without arguments, the default script still writes the space before the empty argument
  // list, so version 2.0.0 leaves "2.0.0 " and a newline in the marker file.
  const std::string script = b.script.empty()
                                 ? "#!/bin/sh\necho \"" + b.version + " $*\" >> \"$MK_UPDATE_TEST_MARKER\"\n"
                                 : b.script;
  writeText(app / "Contents" / "MacOS" / b.executable, script, fs::perms::owner_all | fs::perms::group_read |
                                                                    fs::perms::group_exec | fs::perms::others_read |
                                                                    fs::perms::others_exec);
  writeText(app / "Contents" / "Resources" / "Web" / "index.html", "<!doctype html>" + b.version + "\n");
}

// `folder` holds what goes into the archive (typically one Marrowkite.app).
inline void makeArchive(const fs::path& archive, const fs::path& folder) {
  const std::string log = (archive.parent_path() / "archive.log").string();
  const std::string name = archive.filename().string();
  int rc;
  // The suffix is 7 characters long, and the size check keeps the subtraction from wrapping round
  // on shorter names. Names without this suffix are packed as zip.
  if (name.size() > 7 && name.substr(name.size() - 7) == ".tar.xz") {
    rc = runCommand({"tar", "-cJf", archive.string(), "-C", folder.string(), "."}, log);
  } else {
    // zip adds to an archive that already exists, so entries of an earlier release would stay in
    // it; tar -c starts afresh.
    fs::remove(archive);
    // The folder arrives as $0 and the archive as $1, so neither path is spliced into the shell
    // text. The shell changes directory first, so the archive path must be absolute. -y stores
    // symbolic links as links.
    rc = runCommand({"/bin/sh", "-c", "cd \"$0\" && zip -qry \"$1\" .", folder.string(), archive.string()}, log);
  }
  if (rc != 0) throw std::runtime_error("could not make " + archive.string() + ", see " + log);
}

// One HTTPS server with the test's CA and one signing key.
class UpdateServer {
 public:
  explicit UpdateServer(const TempDir& dir) : ca_(dir, "update-ca") {
    // The certificate is issued for the same address that baseURL() uses, so the host name check
    // passes for clients that have this CA.
    auto leaf = ca_.issue("127.0.0.1", "update-server");
    responder_ = std::make_unique<TlsResponder>(leaf.first, leaf.second);
  }
  TlsResponder& responder() { return *responder_; }
  const SigningKey& key() const { return key_; }
  std::string caFile() const { return ca_.cert(); }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(responder_->port()); }
  std::string url(const std::string& path) const { return baseURL() + path; }

  // Tests call this again for the same path to change what the next request gets.
  void serve(const std::string& path, const std::string& body, int status = 200) {
    responder_->route(path, TlsResponder::reply(status, body));
  }
  void serveFile(const std::string& path, const fs::path& file) { serve(path, readText(file)); }
  void serveManifest(const nlohmann::json& manifest) { serve("/latest.json", manifest.dump()); }
  size_t requestsFor(const std::string& path) {
    size_t n = 0;
    for (const auto& r : responder_->requests()) n += r.path == path;
    return n;
  }

 private:
  TestCA ca_;
  std::unique_ptr<TlsResponder> responder_;
  SigningKey key_;
};

// An archive on the server and the manifest entry that names it.
struct PublishedRelease {
  std::string version;
  std::string url;
  std::string sha256;
  std::string signature;
  // The single platform entry sits under the first key that updatePlatformKeys() gives for this
  // machine. A test may alter the digest, signature or URL beforehand to make a faulty release.
  nlohmann::json manifest() const {
    nlohmann::json entry{{"sha256", sha256}, {"url", url}, {"signature", signature}};
    return {{"version", version}, {"notes", "Fixes."}, {"platforms", {{updatePlatformKeys().front(), entry}}}};
  }
};

// An updater under test: the installed bundle in a temporary Applications folder, the local update server,
// the throwaway key, virtual time, and a stand-in process for the host that the install script waits for.
struct UpdaterFixture : ::testing::Test {
  // The declaration order matters: the server and the paths are built from dir, and destruction
  // runs backwards, so the updater goes before the clock and context it uses.
  TempDir dir;
  UpdateServer server{dir};
  asio::io_context ctx;
  VirtualClock clock;
  fs::path apps = dir / "Applications";
  fs::path installedApp = apps / "Marrowkite.app";
  fs::path tmp = dir / "tmp";
  fs::path marker = dir / "marker";
  ScopedEnv markerEnv{"MK_UPDATE_TEST_MARKER", marker.c_str()};
  std::optional<std::string> skippedVersion;
  std::unique_ptr<ChildProcess> host;
  int terminations = 0;
  std::vector<nlohmann::json> published;
  std::unique_ptr<AppUpdater> updater;

  // Creates no updater, so that a test can change the options first.
  void SetUp() override {
    writeBundle(installedApp, BundleSpec("1.0.0"));
    fs::create_directories(tmp);
    fs::permissions(tmp, fs::perms::owner_all);
    host = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sleep", "600"},
                                          std::map<std::string, std::string>{}, "/dev/null");
  }
  // The updater goes first, then its remaining handlers run while the members they may refer to
  // still exist. restart() is needed because a context that has run out of work ignores poll().
  void TearDown() override {
    updater.reset();
    ctx.restart();
    ctx.poll();
  }

  AppUpdaterOptions options() {
    AppUpdaterOptions o;
    const std::string ca = server.caFile();
    o.makeSessionConfiguration = [ca] {
      UpdateSessionConfiguration c;
      c.caFile = ca;
      return c;
    };
    const fs::path exe = installedApp / "Contents" / "MacOS" / "marrowkite";
    o.executableURLProvider = [exe] { return std::optional<fs::path>(exe); };
    o.baseURL = server.baseURL();
    o.trustedPublicKeys = std::vector<std::string>{server.key().publicHex()};
    o.clock = &clock;
    o.executor = ctx.get_executor();
    o.skippedUpdateVersion = [this] { return skippedVersion; };
    o.terminateApplication = [this] {
      ++terminations;
      host->stop();  // the host ends; the script sees it gone
    };
    o.hostProcessID = host->pid();
    const fs::path t = tmp;
    o.temporaryDirectory = [t] { return t; };
    return o;
  }

  // Replaces an earlier updater if there is one. published is not cleared, so documents from
  // several updaters add up unless the test clears it.
  void makeUpdater(AppUpdaterOptions o) {
    updater = std::make_unique<AppUpdater>(std::move(o));
    updater->onStateChanged = [this](const nlohmann::json& doc) { published.push_back(doc); };
  }
  void makeUpdater() { makeUpdater(options()); }

  // Puts an archive of `bundle` on the server and gives the manifest data for it, signed for `version`.
  PublishedRelease publish(const std::string& version, BundleSpec bundle,
                           const std::string& name = "Marrowkite.tar.xz") {
    // The source folder is emptied first so that files of an earlier release under the same name
    // do not get packed again.
    const fs::path src = dir / ("release-" + name);
    fs::remove_all(src);
    writeBundle(src / "Marrowkite.app", bundle);
    const fs::path archive = dir / name;
    makeArchive(archive, src);
    PublishedRelease r;
    r.version = version;
    r.url = server.url("/releases/" + name);
    r.sha256 = sha256Hex(archive);
    // The signature covers both version and digest, so a test that changes r.sha256 must sign
    // again if it wants the signature to hold. version may also differ from the version in the
    // bundle, which is how a mismatched archive is made.
    r.signature = server.key().sign(updateSignatureMessage(version, r.sha256));
    server.serveFile("/releases/" + name, archive);
    return r;
  }
  PublishedRelease publishNewer() { return publish("2.0.0", BundleSpec("2.0.0")); }

  // Runs the main actor in real time, moving virtual time on to the next deadline whenever nothing else is
  // ready, until `done` holds.
  template <typename Done>
  bool pump(Done done, std::chrono::seconds limit = std::chrono::seconds(60), bool moveTime = true) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      ctx.restart();
      const size_t ran = ctx.poll();
      if (done()) return true;
      if (ran) continue;
      // A deadline of 0 means that nobody is waiting on the clock. Otherwise time jumps straight
      // to the deadline, even while a network answer is outstanding; callers that must stay inside
      // a virtual wait pass moveTime as false. Without a jump, a short real sleep gives other
      // threads and processes time to work.
      if (const uint64_t next = clock.nextDeadlineNs(); next && moveTime)
        clock.advance(Nanos(next - clock.nowNs()));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }

  std::optional<std::string> check(bool interactive, bool alert = false) {
    // The outer optional says whether the check has ended; the inner one is its error message,
    // empty when there was none. An exception is rethrown in the handler and so surfaces from
    // poll() inside pump().
    std::optional<std::optional<std::string>> out;
    asio::co_spawn(ctx, updater->checkForUpdates(interactive, alert), [&](std::exception_ptr e, std::optional<std::string> r) {
      if (e) std::rethrow_exception(e);
      out = r;
    });
    EXPECT_TRUE(pump([&] { return out.has_value(); }));
    return out.value_or(std::nullopt);
  }

  std::string stateText() const { return updater->statusJSON()["state"]; }
  // True in the states where no check or install is under way, so tests wait on it after a
  // cancellation or a failure.
  bool settled() const {
    auto k = updater->state().kind;
    using K = AppUpdater::State::Kind;
    return k == K::available || k == K::failed || k == K::idle;
  }
  // Lists whatever lies in the temporary folder, downloaded archives as well as staging folders,
  // so an empty result shows that both are gone.
  std::vector<std::string> stagingFolders() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(tmp)) out.push_back(e.path().filename().string());
    return out;
  }
  std::vector<std::string> applications() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(apps)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to allow a plain comparison.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives an empty string when there is no valid bundle, for example while it is being swapped.
  std::string installedVersion() const {
    auto b = validateBundle(installedApp);
    return b ? b->version : "";
  }
};

}  // namespace mk::test

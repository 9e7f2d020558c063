/*
 * Covers the path from manifest text to a release offered for this machine: version comparison,
 * refusal of malformed manifests, choice of the platform entry, choice of URLs with their digest,
 * notes by language, and the message that is signed. Most tests build the manifest as JSON and
 * pass it through releaseFrom, which parses it and asks for a release newer than the installed
 * version. An empty result means there is nothing to offer, while a text that is no manifest
 * throws.
 */
#include <gtest/gtest.h>

#include "sys/errors.h"
#include "update/update_manifest.h"
#include "update/updater_error.h"
#include "update/version.h"

using namespace mk;
using nlohmann::json;

namespace {

// The first key is the one for this machine's architecture; the tests set it against the generic
// key "linux".
const std::string kArch = updatePlatformKeys().front();

// Turns the JSON back into text so that the real parser sees it. With the default installed
// version 1.2, a manifest at 2.0 is newer, and an empty result then comes from the entry under
// test.
std::optional<UpdateRelease> releaseFrom(const json& manifest, const std::string& installed = "1.2",
                                         const std::string& lang = "en") {
  return UpdateManifest::parse(manifest.dump()).releaseNewerThan(installed, lang);
}

}  // namespace

TEST(Versions, ComponentsAndOrder) {
  struct Row {
    const char* candidate;
    const char* installed;
    bool newer;
  };
  // Missing components count as zero, so 1.2.0 equals 1.2, and components compare as numbers, so
  // 1.10 is above 1.9. A suffix after - or + is ignored. Each component has to fit a signed 64-bit
  // integer: 9223372036854775807 is accepted and one more is not. If either side cannot be read,
  // the answer is false, as for 2.0 against 1..2, so no update is offered.
  const Row rows[] = {
      {"1.2.0", "1.2", false},        {"1.2.1", "1.2", true},          {"1.10", "1.9", true},
      {"V2.0", "2", false},           {"v2.0.1", "2", true},           {"1.2.0-beta.1", "1.2", false},
      {"1.3+build.7", "1.2.9", true}, {" 2.0\n", "1.0", true},         {"1.2a", "1.0", false},
      {"1..2", "1.0", false},         {"2.0", "1..2", false},          {"", "1.0", false},
      {"-1", "1.0", false},           {"v", "1.0", false},             {"1.2.", "1.0", false},
      {"9223372036854775807", "1", true}, {"9223372036854775808", "1", false}, {"1.0", "1.0.0.0", false},
      {"\u00a02.0\u2028", "1.0", true},  {"1.0", "0.9", true},        {"0.9", "1.0", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(isNewerVersion(r.candidate, r.installed), r.newer) << r.candidate << " vs " << r.installed;
  // A leading v, leading zeros and the suffix all disappear: 02 is read as 2, and rc1 adds no
  // component.
  EXPECT_EQ(versionComponents("v1.02.3-rc1"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(versionComponents("1.-2"));
}

TEST(Manifest, RefusesWhatIsNotAManifest) {
  struct Row {
    const char* body;
    const char* message;
  };
  // The first four rows are not JSON objects at all; the others are objects that lack a usable
  // version or a platforms object. A version of blanks counts as missing.
  const Row rows[] = {
      {"[]", "Invalid JSON object."},
      {"null", "Invalid JSON object."},
      {"\"x\"", "Invalid JSON object."},
      {"{", "Invalid JSON object."},
      {R"({"version": "2.0"})", "Invalid update manifest."},
      {R"({"version": "2.0", "platforms": []})", "Invalid update manifest."},
      {R"({"version": "  ", "platforms": {"linux": {"sha256": "ab"}}})", "Invalid update manifest."},
      // A dropped entry's version does not count.
      {R"({"platforms": {"linux": {"version": "2.0"}}})", "Invalid update manifest."},
  };
  // The two levels of refusal may arrive as different exception types, so both are caught. The row
  // fixes the message, and the type decides which number is checked, status or code.
  for (const auto& r : rows) {
    try {
      UpdateManifest::parse(r.body);
      ADD_FAILURE() << r.body << " was accepted";
    } catch (const PlatformError& e) {
      EXPECT_STREQ(e.what(), r.message) << r.body;
      EXPECT_EQ(e.status(), 400);
    } catch (const UpdaterError& e) {
      EXPECT_STREQ(e.what(), r.message) << r.body;
      EXPECT_EQ(e.code(), 1);
    }
  }
  // Entries elsewhere may carry the only version.
  EXPECT_NO_THROW(UpdateManifest::parse(R"({"platforms": {"other": {"sha256": "ab", "version": "3"}}})"));
}

TEST(Manifest, ChoosesThisMachinesEntry) {
  const json plain{{"sha256", "AA"}, {"url", "https://example.test/generic.zip"}};
  const json arch{{"sha256", "BB"}, {"url", "https://example.test/arch.zip"}};

  auto generic = releaseFrom({{"version", "2.0"}, {"platforms", {{"linux", plain}}}});
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->urls, std::vector<std::string>{"https://example.test/generic.zip"});
  EXPECT_EQ(generic->sha256, "aa") << "the digest is lower-cased";

  json higherGeneric = plain;
  higherGeneric["version"] = "9.0";
  // The architecture's entry has no version of its own, so the release takes 2.0 from the top
  // level, not 9.0 from the generic entry.
  auto both = releaseFrom({{"version", "2.0"}, {"platforms", {{"linux", higherGeneric}, {kArch, arch}}}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->version, "2.0") << "the architecture's entry wins even against a higher generic version";
  EXPECT_EQ(both->sha256, "bb");

  // The manifest is newer than the installed version, but entries for other platforms alone give
  // no release.
  EXPECT_FALSE(releaseFrom({{"version", "2.0"}, {"platforms", {{"macos-arm64", arch}, {"windows", arch}}}}));
  // A malformed architecture entry is dropped, so the generic one is used.
  auto fallback = releaseFrom({{"version", "2.0"}, {"platforms", {{kArch, {{"sha256", 5}}}, {"linux", plain}}}});
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->sha256, "aa");
}

TEST(Manifest, VersionsAndURLLists) {
  // An entry and the release expected from it. Digest and signature default to empty texts, so a
  // row lists them only when it expects them.
  struct Row {
    const char* what;
    json entry;
    std::optional<std::vector<std::string>> urls;  // nothing: no release
    const char* sha256 = "";
    const char* signature = "";
  };
  const std::string a = "https://a.test/r.tar.xz", b = "https://b.test/r.zip";
  // URLs, digest and signature are taken together from one archive form. The first row has a valid
  // xz URL and an xz digest, so it gives a, x and S; the second lacks the digest and gives b, p
  // and T. Digests are trimmed and lower-cased, which turns " X " into x. In the last row the
  // entry's version 1.1 replaces 2.0 and is not newer than 1.2, so there is no release.
  const Row rows[] = {
      {"xz with its digest", {{"sha256", "P"}, {"url", b}, {"xzUrls", {a}}, {"xzSha256", " X "}, {"xzSignature", "S"}},
       std::vector<std::string>{a}, "x", "S"},
      {"xz URLs without xz digest use the plain archive",
       {{"sha256", "P"}, {"url", b}, {"xzUrls", {a}}, {"signature", "T"}}, std::vector<std::string>{b}, "p", "T"},
      {"only invalid xz URL texts use the plain archive",
       {{"sha256", "P"}, {"urls", {b}}, {"xzUrls", {"not a url", "http://plain.test/r.tar.xz"}}, {"xzSha256", "X"}},
       std::vector<std::string>{b}, "p"},
      {"empty xzUrls falls back to xzUrl",
       {{"sha256", "P"}, {"xzUrls", json::array()}, {"xzUrl", " " + a + " "}, {"xzSha256", "X"}},
       std::vector<std::string>{a}, "x"},
      {"urls keep their order, invalid ones are dropped",
       {{"sha256", "P"}, {"urls", {b, "ftp://c.test/x", a}}}, std::vector<std::string>{b, a}, "p"},
      {"urls with a non-string count as absent", {{"sha256", "P"}, {"urls", {b, 5}}, {"url", a}},
       std::vector<std::string>{a}, "p"},
      {"an empty url gives no release", {{"sha256", "P"}, {"url", ""}}, std::nullopt},
      {"no URL at all gives no release", {{"sha256", "P"}}, std::nullopt},
      {"http is never used", {{"sha256", "P"}, {"url", "http://b.test/r.zip"}}, std::nullopt},
      {"entry version wins", {{"sha256", "P"}, {"url", b}, {"version", "1.1"}}, std::nullopt},
  };
  for (const auto& r : rows) {
    auto release = releaseFrom({{"version", "2.0"}, {"platforms", {{"linux", r.entry}}}});
    if (!r.urls) {
      EXPECT_FALSE(release) << r.what;
      continue;
    }
    ASSERT_TRUE(release) << r.what;
    EXPECT_EQ(release->urls, *r.urls) << r.what;
    EXPECT_EQ(release->sha256, r.sha256) << r.what;
    EXPECT_EQ(release->signature, r.signature) << r.what;
  }
  EXPECT_FALSE(releaseFrom({{"version", "1.2.0"}, {"platforms", {{"linux", {{"sha256", "P"}, {"url", b}}}}}}))
      << "1.2.0 is not newer than 1.2";
}

TEST(Manifest, LocalisedNotes) {
  const json base{{"version", "2.0"}, {"platforms", {{"linux", {{"sha256", "P"}, {"url", "https://a.test/x.zip"}}}}}};
  // A copy, so that base stays without notes for the last check, which expects an empty text.
  json m = base;
  m["notes"] = "  English.\n";
  m["notesI18n"] = {{"de", "Deutsch."}, {"fr", ""}};
  EXPECT_EQ(releaseFrom(m, "1.0", "de")->notes, "Deutsch.");
  EXPECT_EQ(releaseFrom(m, "1.0", "fr")->notes, "  English.\n") << "an empty text falls back, untrimmed";
  EXPECT_EQ(releaseFrom(m, "1.0", "ja")->notes, "  English.\n");
  m["notesI18n"] = {{"de", "Deutsch."}, {"ja", 3}};
  EXPECT_EQ(releaseFrom(m, "1.0", "de")->notes, "  English.\n") << "a map with a non-text counts as absent";
  EXPECT_EQ(releaseFrom(base, "1.0", "de")->notes, "");
}

TEST(Manifest, SignatureMessageBindsVersionAndDigest) {
  // The signing side has to produce exactly these bytes, final newline included. A change in the
  // layout makes existing signatures fail.
  EXPECT_EQ(updateSignatureMessage("2.0.1", "ab12"), "com.quorvex.marrowkite update\n2.0.1\nab12\n");
  // Without a separator both pairs would join to 2.01ab, and a signature for one would also fit
  // the other. The newline between the fields keeps them apart.
  EXPECT_NE(updateSignatureMessage("2.0", "1ab"), updateSignatureMessage("2.01", "ab"));
}

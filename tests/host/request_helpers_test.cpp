/*
 * Checks the small helpers that turn outside input into plain values: JSON bodies and their
 * members, C buffers, file types, identifier characters and decimal numbers, along with a
 * comparison of whole texts. Most tests walk a table and name the current row in the trace, so a
 * new case is usually one more row. The reader tests build their objects with requestJSONObject,
 * so a fault there shows in them as well. Strict readers run through capture, which turns a
 * refusal into data that can be compared like a result. The last test switches the locale halfway
 * and repeats its table.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "sys/errors.h"
#include "sys/json_readers.h"
#include "sys/paths.h"
#include "sys/text_checks.h"
#include "sys/utf8.h"
#include "test_support.h"

using nlohmann::json;

namespace {

// What a reader gave: a value, nothing, or a PlatformError message.
template <typename T>
struct Outcome {
  // Unset both when the member is missing and when the reader threw; the error text tells the two
  // apart.
  std::optional<T> value;
  std::string error;
};

// Takes the value type from the optional that f returns, so one helper serves the bool, integer
// and string readers. A PlatformError must have status 400; an exception of another type is not
// caught and fails the test.
template <typename F>
auto capture(F f) -> Outcome<typename decltype(f())::value_type> {
  Outcome<typename decltype(f())::value_type> out;
  try {
    out.value = f();
  } catch (const mk::PlatformError& e) {
    EXPECT_EQ(e.status(), 400);
    out.error = e.what();
  }
  return out;
}

}  // namespace

// A body either comes back as an object or is refused with one fixed message and status 400,
// whatever was wrong with it.
TEST(RequestJSONObject, AcceptsOnlyObjects) {
  struct Case {
    std::string body;
    bool accepted;
  };
  // The outer object counts as the first nesting level: with seven arrays inside it the depth is
  // eight and the body is read, with eight arrays it is nine and refused.
  const std::vector<Case> cases = {
      {"{}", true},
      {" {\"a\": 1} \n", true},
      {"{\"nested\": {\"x\": [1, 2]}}", true},
      {"", false},
      {"   ", false},
      {"[1,2]", false},
      {"\"text\"", false},
      {"42", false},
      {"null", false},
      {"true", false},
      {"{\"a\": 1", false},
      {"{\"a\": 1} trailing", false},
      {"{'a': 1}", false},
      {"{\"a\": 1 /* comment */}", false},
      {std::string("{\"a\": \"\xff\"}"), false},  // invalid UTF-8 inside a string
      // Nesting: eight levels are read, a ninth is refused before anything is built; brackets inside
      // strings, escaped quotes included, are text.
      {"{\"a\": [[[[[[[1]]]]]]]}", true},
      {"{\"a\": [[[[[[[[1]]]]]]]]}", false},
      {"{\"a\": {\"b\": {\"c\": {\"d\": {\"e\": {\"f\": {\"g\": {\"h\": 1}}}}}}}}", true},
      {"{\"a\": {\"b\": {\"c\": {\"d\": {\"e\": {\"f\": {\"g\": {\"h\": {\"i\": 1}}}}}}}}}", false},
      {"{\"a\": \"[[[[[[[[[[{{{{{{\\\"[[[[\"}", true},
      {"{\"files\": " + std::string(100000, '[') + std::string(100000, ']') + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      json obj = mk::requestJSONObject(c.body);
      // Reaching this line means nothing was thrown, so a row marked as refused fails here; the
      // handler below makes the opposite check.
      EXPECT_TRUE(c.accepted);
      EXPECT_TRUE(obj.is_object());
    } catch (const mk::PlatformError& e) {
      EXPECT_FALSE(c.accepted);
      EXPECT_STREQ(e.what(), "Invalid JSON object.");
      EXPECT_EQ(e.status(), 400);
    }
  }
}

TEST(JSONMemberReaders, TableOfAcceptedAndRefusedValues) {
  // Each row: the JSON text of member "v", then what every reader makes of it. Lenient readers give nothing
  // where the strict ones throw "Invalid v.".
  struct Case {
    // This is raw JSON, so a string value carries its own quotes. An unset column stands for two
    // results: nothing from the lenient reader and an error from the strict one.
    const char* value;
    std::optional<bool> asBool;
    std::optional<int64_t> asInt;
    std::optional<double> asDouble;
    std::optional<std::string> asString;
  };
  using std::nullopt;
  // No type is converted into another: 1 is not a bool and "5" is not a number. A number counts as
  // an integer when it is whole and fits 64 bits, however it is written, so 7.0 gives 7.
  // 9223372036854775808 is one too large and can be read only as a double, while
  // -9.2233720368547758e18 is exactly INT64_MIN and still fits.
  const std::vector<Case> cases = {
      {"true", true, nullopt, nullopt, nullopt},
      {"false", false, nullopt, nullopt, nullopt},
      {"0", nullopt, 0, 0.0, nullopt},
      {"1", nullopt, 1, 1.0, nullopt},
      {"7", nullopt, 7, 7.0, nullopt},
      {"7.0", nullopt, 7, 7.0, nullopt},
      {"-3", nullopt, -3, -3.0, nullopt},
      {"3.0", nullopt, 3, 3.0, nullopt},
      {"7.5", nullopt, nullopt, 7.5, nullopt},
      {"3.5", nullopt, nullopt, 3.5, nullopt},
      {"1e300", nullopt, nullopt, 1e300, nullopt},
      {"-1e300", nullopt, nullopt, -1e300, nullopt},
      {"9223372036854775807", nullopt, INT64_MAX, 9223372036854775807.0, nullopt},
      {"-9223372036854775808", nullopt, INT64_MIN, -9223372036854775808.0, nullopt},
      {"9223372036854775808", nullopt, nullopt, 9223372036854775808.0, nullopt},
      {"18446744073709551615", nullopt, nullopt, 18446744073709551615.0, nullopt},
      {"9.3e18", nullopt, nullopt, 9.3e18, nullopt},
      {"-9.2233720368547758e18", nullopt, INT64_MIN, -9.2233720368547758e18, nullopt},
      {"\"5\"", nullopt, nullopt, nullopt, "5"},
      {"\"true\"", nullopt, nullopt, nullopt, "true"},
      {"\"\"", nullopt, nullopt, nullopt, ""},
      {"[]", nullopt, nullopt, nullopt, nullopt},
      {"{}", nullopt, nullopt, nullopt, nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    json obj = mk::requestJSONObject(std::string("{\"v\": ") + c.value + "}");
    EXPECT_EQ(mk::jsonBool(obj, "v"), c.asBool);
    EXPECT_EQ(mk::jsonInt(obj, "v"), c.asInt);
    EXPECT_EQ(mk::jsonDouble(obj, "v"), c.asDouble);

    // The strict calls are wrapped so that a refusal in one does not end the row and the others
    // are still checked.
    auto strictBool = capture([&] { return mk::optionalJSONBool(obj, "v"); });
    auto strictInt = capture([&] { return mk::optionalJSONInt(obj, "v"); });
    auto strictString = capture([&] { return mk::optionalJSONString(obj, "v"); });
    EXPECT_EQ(strictBool.value, c.asBool);
    EXPECT_EQ(strictBool.error, c.asBool ? "" : "Invalid v.");
    EXPECT_EQ(strictInt.value, c.asInt);
    EXPECT_EQ(strictInt.error, c.asInt ? "" : "Invalid v.");
    EXPECT_EQ(strictString.value, c.asString);
    EXPECT_EQ(strictString.error, c.asString ? "" : "Invalid v.");
  }
}

// A null member is treated like an absent one. The strict readers must return nothing here too; if
// one threw, the exception would leave the test, as nothing catches it.
TEST(JSONMemberReaders, MissingAndNullAreNotSetForEveryReader) {
  json obj = mk::requestJSONObject(R"({"nothing": null, "other": 1})");
  for (const char* key : {"nothing", "absent"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(mk::jsonBool(obj, key), std::nullopt);
    EXPECT_EQ(mk::jsonInt(obj, key), std::nullopt);
    EXPECT_EQ(mk::jsonDouble(obj, key), std::nullopt);
    EXPECT_EQ(mk::optionalJSONBool(obj, key), std::nullopt);
    EXPECT_EQ(mk::optionalJSONInt(obj, key), std::nullopt);
    EXPECT_EQ(mk::optionalJSONString(obj, key), std::nullopt);
  }
}

// The key in the message comes from the call and is not fixed text, so a client can tell which
// member was wrong.
TEST(JSONMemberReaders, ErrorNamesTheMemberKey) {
  json obj = mk::requestJSONObject(R"({"frameRate": "fast"})");
  try {
    mk::optionalJSONInt(obj, "frameRate");
    FAIL() << "no error";
  } catch (const mk::PlatformError& e) {
    EXPECT_STREQ(e.what(), "Invalid frameRate.");
    EXPECT_EQ(e.status(), 400);
  }
}

// Length and every byte count: a text does not equal its own beginning, and case matters. The rows
// with a zero byte are built with explicit lengths and differ only after it, so a comparison that
// stopped at the zero would call them equal.
TEST(ConstantTimeEquals, ComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"secret", "secret", true},  {"", "", false},           {"", "x", false},
      {"x", "", false},            {"secret", "secreT", false}, {"secret", "Secret", false},
      {"secret", "secret1", false}, {"abc", "ab", false},       {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},   {"\xc3\xa9", "\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(mk::constantTimeEquals(c.a, c.b), c.equal);
  }
}

// The text ends at the first zero byte or at the end of the buffer, whichever comes first, and
// bytes after the zero are ignored.
TEST(StringFromCBuffer, StopsAtFirstZeroAndReplacesInvalidUTF8) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string fffd = "\xef\xbf\xbd";
  // A sequence that starts correctly but is cut short becomes one replacement character. In an
  // encoded surrogate or an overlong form the second byte is already not allowed, so each byte is
  // replaced by itself: three for ed a0 80, two for c0 af. The literal after \xff is split because
  // the b would otherwise be read as a further hex digit.
  const std::vector<Case> cases = {
      {std::string("hello\0world", 11), "hello"},
      {std::string("\0abc", 4), ""},
      {std::string("\0", 1), ""},
      {std::string("caf\xc3\xa9\0\0\0", 8), "caf\xc3\xa9"},
      {std::string("a\xff" "b\0", 4), "a" + fffd + "b"},
      {std::string("\xc3\0", 2), fffd},                           // truncated two-byte sequence
      {std::string("\xe2\x82" "x\0", 4), fffd + "x"},              // truncated three-byte sequence: one U+FFFD
      {std::string("\xed\xa0\x80\0", 4), fffd + fffd + fffd},     // encoded surrogate
      {std::string("\xc0\xaf\0", 3), fffd + fffd},                // overlong
      {std::string("\xf0\x9f\x98\x80\0", 5), "\xf0\x9f\x98\x80"},  // emoji
      {"no terminator", "no terminator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Copies exactly the bytes of the row without adding a terminator, so the last row has no zero
    // and the helper must stop at the length of the span.
    std::vector<char> buf(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(mk::stringFromCBuffer(std::span<const char>(buf)), c.text);
  }
}

// A link is reported as a link even when its target is a folder or does not exist. A missing path,
// or one that goes through a plain file, gives the unknown type and no error.
TEST(FileType, ReportsTypeWithoutFollowingLinks) {
  mk::test::TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  { std::ofstream(dir / "file") << "x"; }
  std::filesystem::create_directory_symlink(dir / "folder", dir / "link-to-folder");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  // Opening a pipe for reading waits for a writer, so a helper that opened the path to find its
  // type would hang on this entry.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    uint32_t type;
  };
  const std::vector<Case> cases = {
      {"folder", S_IFDIR},      {"file", S_IFREG},   {"link-to-folder", S_IFLNK},
      {"dangling", S_IFLNK},    {"fifo", S_IFIFO},   {"missing", mk::kFileTypeUnknown},
      {"file/below", mk::kFileTypeUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as a whole value, so the permission bits must already be removed from the mode.
    EXPECT_EQ(mk::fileType(dir / c.name), c.type);
  }
}

// Identifiers may hold ASCII letters, digits, "-" and "_". Control characters are those below a
// space and 0x7f. The bytes of non-ASCII letters are invalid in an identifier but are not control
// characters, which a comparison on signed char would get wrong, as those bytes are negative
// there.
TEST(CharacterValidators, IdentifiersAndControlCharacters) {
  struct Case {
    std::string text;
    bool invalidID;
    bool control;
  };
  const std::vector<Case> cases = {
      {"", false, false},
      {"a-Z_09", false, false},
      {"abcXYZ-_", false, false},
      {"a.b", true, false},
      {"a b", true, false},
      {"caf\xc3\xa9", true, false},
      {"tab\there", true, true},
      {"del\x7f", true, true},
      {"line\nfeed", true, true},
      {std::string("nul\0", 4), true, true},
      {"\x1f", true, true},
      {"printable ~!@#", true, false},
      {"\xe6\x97\xa5\xe6\x9c\xac", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mk::containsInvalidIDCharacter(c.text), c.invalidID);
    EXPECT_EQ(mk::containsControlCharacter(c.text), c.control);
  }
}

// Under a desktop locale whose decimal separator is "," the C library reads "0.5" as 0 and stops at the
// point; the reader must give every row the same answer in both locales.
TEST(ParseFloatingPoint, ReadsTheSameInEveryLocale) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  // The whole text must be a number: a space, a trailing letter or a zero byte at either end or
  // inside refuses it. A leading "+", a missing leading zero and hexadecimal form are read, so
  // 0x1p-2 is 0.25. 1e999 is too large for a double and gives infinity, not a refusal.
  const std::vector<Case> cases = {
      {"0.5", 0.5},        {"-1.25e2", -125},   {"+2.5", 2.5},       {".5", 0.5},
      {"3", 3},            {"0x1p-2", 0.25},    {"1e999", HUGE_VAL}, {"0,5", std::nullopt},
      {" 0.5", std::nullopt}, {"0.5 ", std::nullopt}, {"", std::nullopt},   {"0.5x", std::nullopt},
      {std::string("0.5\0" "1", 5), std::nullopt},
  };
  // The same table runs once per locale; the name in the trace tells which run failed.
  auto check = [&](const char* where) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(where) + ": " + c.text);
      EXPECT_EQ(mk::parseFloatingPoint(c.text), c.want);
    }
    // These words are accepted as values. They are kept out of the table because NaN is not equal
    // to itself and would fail the comparison there.
    for (const char* text : {"nan", "inf", "-infinity"}) EXPECT_FALSE(std::isfinite(*mk::parseFloatingPoint(text)));
  };
  check("C");
  mk::test::ScopedLocale german(mk::test::kCommaLocale);
  // By now the run in the "C" locale has finished and its failures are recorded; only the second
  // run is left out.
  if (!german.active()) GTEST_SKIP() << mk::test::kCommaLocale << " is not generated (tools/test does it)";
  check(mk::test::kCommaLocale);
}

#include "platform/input_message.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "input_test_messages.h"

namespace mk {
namespace {

using namespace mk::test;

TEST(InputMessageDecode, LengthsPerOperation) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool valid;
  };
  Bytes move = binMove(0, 1, 2, 3);
  Bytes down = binButton(true, 0, 0, 1, 2, 3);
  Bytes wheel = binWheel(0, 3, 1, 2, 1.f, 2.f);
  Bytes key = binKey(true, 0, false, "KeyA");
  auto resized = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  Bytes keyZero = key;
  keyZero[3] = 0;
  Bytes keyLong = key;
  keyLong[3] = 5;
  const Case cases[] = {
      {"empty", {}, false},
      {"move 10", move, true},
      {"move 9", resized(move, 9), false},
      {"move 11", resized(move, 11), false},
      {"down 11", down, true},
      {"down 10", resized(down, 10), false},
      {"up 12", resized(binButton(false, 0, 0, 1, 2, 3), 12), false},
      {"wheel 15", wheel, true},
      {"wheel 14", resized(wheel, 14), false},
      {"key 4+n", key, true},
      {"key 3 bytes", resized(key, 3), false},
      {"key n = 0", resized(keyZero, 4), false},
      {"key length not n+4", keyLong, false},
      {"key code invalid UTF-8", binKey(true, 0, false, std::string("\xC3\x28", 2)), false},
      {"key code 255 bytes", binKey(false, 0, false, std::string(255, 'x')), true},
      {"op 0", Bytes{0, 0, 0, 0}, false},
      {"op 7", resized(Bytes{7}, 10), false},
      {"json brace", Bytes{'{', '}'}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BinaryInputMessage::decode(c.bytes).has_value(), c.valid) << c.name;
}

TEST(InputMessageDecode, FieldsAreLittleEndian) {
  auto m = BinaryInputMessage::decode(Bytes{1, 0x1F, 0x34, 0x12, 0xCD, 0xAB, 0x04, 0x03, 0x02, 0x01});
  ASSERT_TRUE(m);
  auto mv = std::get<BinaryInputMessage::Move>(m->value);
  EXPECT_EQ(mv.modifiers, 0x1F);
  EXPECT_EQ(mv.x, 0x1234);
  EXPECT_EQ(mv.y, 0xABCD);
  EXPECT_EQ(mv.seq, 0x01020304u);

  auto b = BinaryInputMessage::decode(Bytes{3, 2, 4, 0xFF, 0xFF, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(b);
  auto bt = std::get<BinaryInputMessage::Button>(b->value);
  EXPECT_FALSE(bt.pressed);
  EXPECT_EQ(bt.button, 4);
  EXPECT_EQ(bt.x, 65535);
  EXPECT_EQ(bt.y, 0x8000);
  EXPECT_EQ(bt.seq, 0xFFFFFFFFu);

  auto w = BinaryInputMessage::decode(binWheel(4, 2, 7, 9, -1.5f, 1e30f));
  ASSERT_TRUE(w);
  auto wh = std::get<BinaryInputMessage::Wheel>(w->value);
  EXPECT_FALSE(wh.pixelUnits);
  EXPECT_TRUE(wh.hasPosition);
  EXPECT_EQ(wh.x, 7);
  EXPECT_EQ(wh.y, 9);
  EXPECT_EQ(wh.dx, -1.5f);
  EXPECT_EQ(wh.dy, 1e30f);

  auto k = BinaryInputMessage::decode(binKey(false, 8, true, "ArrowUp"));
  ASSERT_TRUE(k);
  auto key = std::get<BinaryInputMessage::Key>(k->value);
  EXPECT_FALSE(key.pressed);
  EXPECT_EQ(key.modifiers, 8);
  EXPECT_TRUE(key.repeat);
  EXPECT_EQ(key.code, "ArrowUp");
}

TEST(InputMessageDecode, NonFiniteWheelDeltasAreInvalid) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (float f : bad) {
    EXPECT_FALSE(BinaryInputMessage::decode(binWheel(0, 1, 0, 0, f, 1)));
    EXPECT_FALSE(BinaryInputMessage::decode(binWheel(0, 1, 0, 0, 1, f)));
  }
  EXPECT_TRUE(BinaryInputMessage::decode(binWheel(0, 1, 0, 0, std::numeric_limits<float>::max(), 0)));
}

TEST(InputMessageTables, ScrollWheelDelta) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    int32_t out;
  } cases[] = {
      {2.5, -3},          {-2.5, 3},          {0.4, 0},          {-0.4, 0},
      {1e12, INT32_MIN},  {-1e12, INT32_MAX}, {inf, INT32_MIN},  {-inf, INT32_MAX},
      {2147483647.0, -2147483647}, {2147483647.5, INT32_MIN}, {-2147483647.0, 2147483647},
      {-2147483648.0, INT32_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(scrollWheelDelta(c.in), c.out) << c.in;
}

TEST(InputMessageTables, KeyCodesButtonsAndModifiers) {
  EXPECT_EQ(domKeyCode("Insert"), 114);
  EXPECT_EQ(domKeyCode("Help"), 114);
  EXPECT_EQ(domKeyCode("KeyA"), 0);
  EXPECT_EQ(domKeyCode("NumLock"), 71);
  EXPECT_EQ(domKeyCode("MetaRight"), 54);
  EXPECT_EQ(domKeyCode("MetaLeft"), 55);
  EXPECT_EQ(domKeyCode("IntlRo"), 94);
  EXPECT_EQ(domKeyCode("Lang2"), 102);
  EXPECT_EQ(domKeyCode("ArrowUp"), 126);
  EXPECT_FALSE(domKeyCode("Pause"));
  EXPECT_FALSE(domKeyCode("keya"));
  EXPECT_EQ(tableKeyCodes().size(), 119u);  // 120 rows; Insert and Help share a code

  const std::pair<int64_t, std::optional<int>> buttons[] = {{0, 0}, {1, 2}, {2, 1}, {3, 3},
                                                            {4, 4}, {5, {}}, {-1, {}}, {255, {}}};
  for (auto [in, out] : buttons) EXPECT_EQ(mouseButtonNumber(in), out) << in;

  EXPECT_EQ(modifierFlags(1), input_flags::kShift);
  EXPECT_EQ(modifierFlags(2), input_flags::kControl);
  EXPECT_EQ(modifierFlags(4), input_flags::kAlternate);
  EXPECT_EQ(modifierFlags(8), input_flags::kCommand);
  EXPECT_EQ(modifierFlags(16), input_flags::kAlphaShift);
  EXPECT_EQ(modifierFlags(0xE0), 0u);
  EXPECT_EQ(modifierFlags(-1), 0x1F0000u);
}

TEST(InputMessageJson, IntegersAreRangeCheckedBeforeConversion) {
  auto j = nlohmann::json::parse(
      R"({"a":3,"b":3.0,"c":1.5,"d":1e300,"e":-1e300,"f":18446744073709551615,"g":"3","h":-7,
          "i":9223372036854775807,"j":9.2233720368547758e18,"k":true})");
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"a", 3}, {"b", 3},  {"c", {}}, {"d", {}}, {"e", {}}, {"f", {}}, {"g", {}}, {"h", -7},
      {"i", INT64_MAX}, {"j", {}}, {"k", {}}, {"missing", {}}};
  for (auto [key, want] : cases) EXPECT_EQ(jsonInteger(j, key), want) << key;
  EXPECT_EQ(jsonNumber(j, "d"), 1e300);
  EXPECT_FALSE(jsonNumber(j, "g"));
  EXPECT_FALSE(jsonBoolean(j, "a"));
  EXPECT_EQ(jsonBoolean(j, "k"), true);
}

TEST(InputMessageJson, OnlyObjectsAreMessages) {
  EXPECT_TRUE(parseJsonObject(text(R"({"type":"key"})")));
  EXPECT_FALSE(parseJsonObject(text(R"([{"type":"key"}])")));
  EXPECT_FALSE(parseJsonObject(text(R"({"type":"key"} {})")));
  EXPECT_FALSE(parseJsonObject(text("{\"type\":\"\xC3\x28\"}")));
  EXPECT_FALSE(parseJsonObject(text("")));
  // A message nested deeper than any message needs is refused before it is built.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(parseJsonObject(text("{\"type\":\"key\",\"x\":" + deep + "}")));
}

TEST(InputMessageRouting, MediaControlTexts) {
  EXPECT_TRUE(isMediaControlMessage(text("video-ready")));
  EXPECT_TRUE(isMediaControlMessage(text("request-keyframe")));
  EXPECT_FALSE(isMediaControlMessage(text("video-ready ")));
  EXPECT_FALSE(isMediaControlMessage(text(R"({"type":"text","text":"video-ready"})")));
  EXPECT_FALSE(isMediaControlMessage(binMove(0, 0, 0, 0)));
  EXPECT_FALSE(isMediaControlMessage(Bytes{}));
}

TEST(InputMessageText, UserPerceivedCharacters) {
  auto chars = userPerceivedCharacters("ae\xCC\x81\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xE2\x82\xAC");
  ASSERT_EQ(chars.size(), 4u);
  EXPECT_EQ(chars[0], u"a");
  EXPECT_EQ(chars[1], u"e\u0301");
  EXPECT_EQ(chars[2], u"\U0001F1E9\U0001F1EA");
  EXPECT_EQ(chars[3], u"\u20AC");
  EXPECT_TRUE(userPerceivedCharacters("").empty());
}

TEST(InputMessageText, Utf8Validation) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},          {"\xC3\xA9", true},         {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},          {"\xC0\xAF", false},        {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false}, {"\xFF", false},         {"\xE2\x82", false}};
  for (const auto& [s, ok] : cases) EXPECT_EQ(isValidUTF8(s), ok);
}

}  // namespace
}  // namespace mk

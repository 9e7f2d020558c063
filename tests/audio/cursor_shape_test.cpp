#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "media/cursor_shape_reporter.h"
#include "media/cursor_shape_table.h"
#include "sys/runtime.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

mk::CursorImage image(int w, int h, uint32_t seed, std::string name = "") {
  mk::CursorImage c;
  c.name = std::move(name);
  c.xhot = 1;
  c.yhot = 2;
  c.width = w;
  c.height = h;
  for (int i = 0; i < w * h; ++i) c.argb.push_back(seed * 2654435761u + uint32_t(i));
  return c;
}

// A source with a fixed set of standard images, keyed by cursor-font shape.
struct FakeSource : mk::CursorShapeSource {
  std::map<mk::StandardCursor, mk::CursorImage> standard;
  std::optional<mk::CursorImage> current;
  std::optional<mk::CursorImage> currentCursor() override { return current; }
  std::optional<mk::CursorImage> standardCursor(mk::StandardCursor shape) override {
    auto it = standard.find(shape);
    if (it == standard.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace

TEST(CursorFingerprint, MixingRules) {
  // Byte-wise FNV-1a of "a" is the published value.
  mk::Fingerprint64 a;
  a.mixByte('a');
  EXPECT_EQ(a.value(), 0xaf63dc4c8601ec8cULL);
  // -0.0 mixes like +0.0.
  mk::Fingerprint64 pz, nz;
  pz.mixDouble(0.0);
  nz.mixDouble(-0.0);
  EXPECT_EQ(pz.value(), nz.value());
  // Word mode differs from byte mode for 8 bytes or more, equals it below.
  const uint8_t bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  mk::Fingerprint64 word, byteWise, shortWord, shortBytes;
  word.mixBlock(bytes, 9);
  for (uint8_t b : bytes) byteWise.mixByte(b);
  shortWord.mixBlock(bytes, 7);
  for (int i = 0; i < 7; ++i) shortBytes.mixByte(bytes[i]);
  EXPECT_NE(word.value(), byteWise.value());
  EXPECT_EQ(shortWord.value(), shortBytes.value());
  // An integer is its 8 little-endian bytes; a text is its length then its bytes.
  mk::Fingerprint64 i1, i2, t1, t2;
  i1.mixInt(0x0102);
  for (uint8_t b : {0x02, 0x01, 0, 0, 0, 0, 0, 0}) i2.mixByte(b);
  EXPECT_EQ(i1.value(), i2.value());
  t1.mixText("ab");
  t2.mixInt(2);
  t2.mixByte('a');
  t2.mixByte('b');
  EXPECT_EQ(t1.value(), t2.value());
}

TEST(CursorFingerprint, StableAndSensitiveToImageAndHotSpot) {
  auto base = image(16, 16, 1);
  EXPECT_EQ(mk::cursorFingerprint(base), mk::cursorFingerprint(image(16, 16, 1)));
  auto moved = base;
  moved.xhot = 2;
  auto pixel = base;
  pixel.argb[100] ^= 1;
  auto reshaped = image(32, 8, 1);
  for (const auto* other : {&moved, &pixel, &reshaped})
    EXPECT_NE(mk::cursorFingerprint(base), mk::cursorFingerprint(*other));
  auto broken = base;
  broken.argb.pop_back();
  EXPECT_EQ(mk::cursorFingerprint(broken), std::nullopt);
  EXPECT_EQ(mk::cursorFingerprint(mk::CursorImage{}), std::nullopt);
}

TEST(CursorShapeTable, NamesFirstThenFingerprintsThenDefault) {
  FakeSource src;
  src.standard[mk::StandardCursor::leftPtr] = image(16, 16, 1);
  src.standard[mk::StandardCursor::xterm] = image(16, 16, 2);
  // The same image: the earlier entry keeps it.
  src.standard[mk::StandardCursor::hand2] = image(16, 16, 2);
  src.standard[mk::StandardCursor::sbHDoubleArrow] = image(16, 16, 3);
  mk::CursorShapeTable table(src);
  EXPECT_EQ(table.size(), 3u);
  struct Case {
    const char* what;
    mk::CursorImage cursor;
    const char* css;
  } cases[] = {
      {"named I-beam", image(4, 4, 9, "xterm"), "text"},
      {"CSS-named", image(4, 4, 9, "vertical-text"), "text"},
      {"named left side", image(4, 4, 9, "left_side"), "ew-resize"},
      {"named down", image(4, 4, 9, "bottom_side"), "ns-resize"},
      {"named not-allowed", image(4, 4, 9, "crossed_circle"), "not-allowed"},
      {"named grab", image(4, 4, 9, "openhand"), "grab"},
      {"name wins over the image", image(16, 16, 2, "left_ptr"), "default"},
      {"unnamed I-beam image", image(16, 16, 2), "text"},
      {"unknown name, standard image", image(16, 16, 3, "size_fdiag_custom"), "ew-resize"},
      {"custom cursor", image(16, 16, 77), "default"},
      {"custom named cursor", image(16, 16, 77, "watch"), "default"},
      {"no pixels", mk::CursorImage{}, "default"},
  };
  for (const auto& c : cases) EXPECT_EQ(mk::cursorShapeName(c.cursor, table), c.css) << c.what;
  EXPECT_EQ(mk::currentCursorShapeName(src, table), "default");  // no current cursor
  src.current = image(16, 16, 2);
  EXPECT_EQ(mk::currentCursorShapeName(src, table), "text");
}

TEST(CursorShapeReporter, SendsOneNoticePerChangeOnThePollingPeriod) {
  asio::io_context ctx;
  mk::VirtualClock clock;
  std::string shape = "default";
  std::vector<std::pair<uint64_t, std::string>> sent;
  bool open = true;
  const uint64_t start = clock.nowNs();
  mk::CursorShapeReporter reporter([&] { return shape; },
                                   [&](const std::string& n) { sent.emplace_back(clock.nowNs() - start, n); });
  auto task = mk::spawnTask(ctx.get_executor(), mk::reportCursorShapes(clock, reporter, [&] { return open; }),
                            "cursor");
  auto runFor = [&](std::chrono::milliseconds d) {
    const uint64_t until = clock.nowNs() + d.count() * 1'000'000ULL;
    mk::test::runVirtual(ctx, clock, [&] { return clock.nextDeadlineNs() > until || task.finished(); });
  };
  runFor(1000ms);
  EXPECT_TRUE(sent.empty()) << "an arrow all along sends nothing";
  shape = "text";
  runFor(1000ms);
  shape = "default";
  runFor(1000ms);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].second, R"({"type":"cursor-shape","cursor":"text"})");
  EXPECT_EQ(sent[1].second, R"({"type":"cursor-shape","cursor":"default"})");
  // Polls fall on multiples of 75 ms after the start.
  EXPECT_EQ(sent[0].first % 75'000'000, 0u);
  EXPECT_EQ(sent[1].first % 75'000'000, 0u);

  // A closed session's task ends within one period and sends nothing further.
  open = false;
  shape = "pointer";
  runFor(75ms);
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(sent.size(), 2u);
}

TEST(CursorShapeReporter, CancellationEndsTheTask) {
  asio::io_context ctx;
  mk::VirtualClock clock;
  mk::CursorShapeReporter reporter([] { return std::string("text"); }, nullptr);
  auto task = mk::spawnTask(ctx.get_executor(), mk::reportCursorShapes(clock, reporter, [] { return true; }),
                            "cursor");
  ctx.poll();
  EXPECT_EQ(reporter.lastCursorShape(), "text");
  task.cancel();
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(task.finished());
}

#include "platform/native_file_drag.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cmath>

#include "test_support.h"

namespace mk {
namespace {

using namespace mk::test;
namespace fs = std::filesystem;
using T = InputEventType;

const NativeDropResult kNothing{};
const NativeDropResult kDropped{true, true, false, false};
const NativeDropResult kPasted{false, true, false, false};
const NativeDropResult kCancelled{false, false, true, false};
const NativeDropResult kPending{false, false, false, true};

TEST(NativeFileDragGeometry, TheDragStartsBesideTheTargetInsideTheDisplay) {
  const InputRect b{100, 0, 1000, 800};
  const struct {
    std::string name;
    InputRect bounds;
    double x, y;
    InputPoint target, start;
  } cases[] = {
      {"middle: start to the left and above", b, 0.5, 0.5, {600, 400}, {588, 388}},
      {"top-left corner: start to the right and below", b, 0, 0, {101, 1}, {113, 13}},
      {"outside is clamped to the far edge", b, 7, 7, {1099, 799}, {1087, 787}},
      {"NaN counts as the near edge", b, NAN, 0.5, {101, 400}, {113, 388}},
      {"too narrow for the panel: start in the middle", InputRect{0, 0, 20, 800}, 0.9, 0.5, {18, 400}, {10, 388}},
      {"two points wide: the middle", InputRect{0, 0, 2, 800}, 0.9, 0.5, {1, 400}, {1, 388}},
  };
  for (const auto& c : cases) {
    auto g = NativeFileDrag::geometry(c.x, c.y, c.bounds, 800, 6, 24, 12);
    EXPECT_EQ(g.target, c.target) << c.name;
    EXPECT_EQ(g.start, c.start) << c.name;
    ASSERT_EQ(g.points.size(), 6u) << c.name;
    EXPECT_EQ(g.points.back(), c.target) << c.name;
    EXPECT_DOUBLE_EQ(g.points[2].x, c.start.x + (c.target.x - c.start.x) / 2) << c.name;
    EXPECT_EQ(g.panelOrigin, (InputPoint{c.start.x - 12, 800 - c.start.y - 12})) << c.name;
    EXPECT_EQ(g.panelWidth, 24);
  }
  EXPECT_EQ(NativeFileDrag::geometry(0.5, 0.5, InputRect{0, 0, 0, 100}, 800, 6, 24, 12), DragGeometry{});
  EXPECT_EQ(NativeFileDrag::geometry(0.5, 0.5, b, 800, 0, 24, 12).points, (std::vector<InputPoint>{{600, 400}}));
}

// A drag whose executor the test holds: each call waits until the test answers it.
class NativeFileDragTest : public ::testing::Test {
 protected:
  struct Call {
    std::vector<fs::path> files;
    DragGeometry geometry;
    std::shared_ptr<OnceSlot<NativeFileDrag::ExecutorResult>> answer = OnceSlot<NativeFileDrag::ExecutorResult>::make();
  };

  std::shared_ptr<NativeFileDrag> makeDrag(bool heldExecutor = true) {
    NativeFileDrag::Options o;
    o.hasPostEventAccess = [this] { return mayPost; };
    o.displayBounds = [this](uint32_t id) -> std::optional<InputRect> {
      if (id == 1) return bounds;
      return std::nullopt;
    };
    o.primaryDisplayHeight = [] { return 800.0; };
    o.clock = &clock;
    o.inputSink = [this] { return sink; };
    o.dragSource = source;
    if (heldExecutor) {
      o.executor = [this](std::vector<fs::path> files, DragGeometry g,
                          double) -> asio::awaitable<NativeFileDrag::ExecutorResult> {
        auto call = std::make_shared<Call>();
        call->files = std::move(files);
        call->geometry = std::move(g);
        calls.push_back(call);
        co_return co_await call->answer->wait();
      };
    }
    return NativeFileDrag::create(std::move(o));
  }

  // Starts a drop; its result lands in the returned slot. `cancel` cancels it when emitted.
  std::shared_ptr<std::optional<NativeDropResult>> start(std::shared_ptr<NativeFileDrag> drag, std::vector<fs::path> files,
                                                         double x = 0.5, double y = 0.5, uint32_t display = 1,
                                                         asio::cancellation_signal* cancel = nullptr) {
    auto out = std::make_shared<std::optional<NativeDropResult>>();
    std::function<asio::awaitable<bool>()> fallback = [this]() -> asio::awaitable<bool> {
      ++fallbacks;
      co_return fallbackAnswer;
    };
    auto body = drag->drop(std::move(files), x, y, display, std::move(fallback));
    auto done = [out](std::exception_ptr e, NativeDropResult r) {
      if (e) std::rethrow_exception(e);
      *out = r;
    };
    if (cancel) asio::co_spawn(ctx, std::move(body), asio::bind_cancellation_slot(cancel->slot(), done));
    else asio::co_spawn(ctx, std::move(body), done);
    settle();
    return out;
  }
  void settle() {
    ctx.restart();
    ctx.poll();
  }
  static NativeFileDrag::ExecutorResult outcome(DragOutcome o) {
    NativeFileDrag::ExecutorResult r;
    r.outcome = o;
    return r;
  }

  asio::io_context ctx;
  VirtualClock clock;
  InputRect bounds{0, 0, 1000, 800};
  bool mayPost = true;
  bool fallbackAnswer = true;
  int fallbacks = 0;
  std::vector<std::shared_ptr<Call>> calls;
  std::shared_ptr<RecordingInputSink> sink = std::make_shared<RecordingInputSink>();
  std::shared_ptr<FakeFileDragSource> source = std::make_shared<FakeFileDragSource>();
};

TEST_F(NativeFileDragTest, BadInputDragsNothing) {
  auto drag = makeDrag();
  EXPECT_EQ(*start(drag, {}), kNothing);
  EXPECT_EQ(*start(drag, {"/tmp/a"}, NAN, 0.5), kNothing);
  EXPECT_EQ(*start(drag, {"/tmp/a"}, 0.5, INFINITY), kNothing);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(fallbacks, 0);
  EXPECT_FALSE(drag->inFlight());
}

TEST_F(NativeFileDragTest, WithoutPostingOrADisplayTheFallbackPastes) {
  auto drag = makeDrag();
  mayPost = false;
  EXPECT_EQ(*start(drag, {"/tmp/a"}), kPasted);
  fallbackAnswer = false;
  EXPECT_EQ(*start(drag, {"/tmp/a"}), kNothing);
  mayPost = true;
  fallbackAnswer = true;
  EXPECT_EQ(*start(drag, {"/tmp/a"}, 0.5, 0.5, 9), kPasted);  // no such display
  EXPECT_EQ(fallbacks, 3);
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(drag->inFlight());
}

TEST_F(NativeFileDragTest, EachOutcomeOfTheDragAnswersAsItShould) {
  const struct {
    DragOutcome outcome;
    NativeDropResult want;
    int fallbacks;
  } cases[] = {
      {DragOutcome::dropped, kDropped, 0},
      {DragOutcome::failed, kPasted, 1},
      {DragOutcome::cancelled, kCancelled, 0},
      {DragOutcome::pending, kPending, 0},
  };
  for (const auto& c : cases) {
    auto drag = makeDrag();
    fallbacks = 0;
    auto r = start(drag, {"/tmp/a b"}, 0.25, 0.75);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->files, std::vector<fs::path>{"/tmp/a b"});
    EXPECT_EQ(calls[0]->geometry.target, (InputPoint{250, 600}));
    calls[0]->answer->resume(outcome(c.outcome));
    settle();
    EXPECT_EQ(*r, std::optional(c.want)) << int(c.outcome);
    EXPECT_EQ(fallbacks, c.fallbacks) << int(c.outcome);
    // Without a way to learn of a late end, the slot is free again at once.
    EXPECT_FALSE(drag->inFlight()) << int(c.outcome);
    calls.clear();
  }
}

TEST_F(NativeFileDragTest, OneDragAtATimeAndWaitersInArrivalOrder) {
  auto drag = makeDrag();
  auto first = start(drag, {"/tmp/1"});
  auto second = start(drag, {"/tmp/2"});
  asio::cancellation_signal cancelThird;
  auto third = start(drag, {"/tmp/3"}, 0.5, 0.5, 1, &cancelThird);
  auto fourth = start(drag, {"/tmp/4"});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(drag->waiterCount(), 3u);

  // A waiter that is cancelled leaves the queue and answers cancelled; the others keep their places.
  cancelThird.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(*third, std::optional(kCancelled));
  EXPECT_EQ(drag->waiterCount(), 2u);

  calls[0]->answer->resume(outcome(DragOutcome::dropped));
  settle();
  EXPECT_EQ(*first, std::optional(kDropped));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]->files, std::vector<fs::path>{"/tmp/2"});
  EXPECT_FALSE(fourth->has_value());

  calls[1]->answer->resume(outcome(DragOutcome::failed));
  settle();
  EXPECT_EQ(*second, std::optional(kPasted));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2]->files, std::vector<fs::path>{"/tmp/4"});
  calls[2]->answer->resume(outcome(DragOutcome::dropped));
  settle();
  EXPECT_EQ(*fourth, std::optional(kDropped));
  EXPECT_FALSE(drag->inFlight());
  EXPECT_EQ(drag->waiterCount(), 0u);
}

TEST_F(NativeFileDragTest, ARunningSessionKeepsTheSlotUntilItEndsOrTenSecondsPass) {
  for (bool endsBySelf : {true, false}) {
    auto drag = makeDrag();
    calls.clear();
    std::function<void()> lateEnd;
    int forced = 0;
    auto first = start(drag, {"/tmp/1"});
    auto result = outcome(DragOutcome::pending);
    result.registrar = [&](std::function<void()> h) { lateEnd = std::move(h); };
    result.forceEnd = [&] { ++forced; };
    calls[0]->answer->resume(result);
    settle();
    EXPECT_EQ(*first, std::optional(kPending));
    ASSERT_TRUE(lateEnd);
    EXPECT_TRUE(drag->inFlight());

    auto second = start(drag, {"/tmp/2"});
    EXPECT_EQ(calls.size(), 1u);
    if (endsBySelf) {
      clock.advance(std::chrono::seconds(3));
      settle();
      lateEnd();
      settle();
      EXPECT_EQ(calls.size(), 2u);
      // The guard finds the session ended and does nothing more.
      clock.advance(std::chrono::seconds(7));
      settle();
      EXPECT_EQ(forced, 0);
      lateEnd();  // a second report of the end frees nothing twice
      EXPECT_TRUE(drag->inFlight());
    } else {
      clock.advance(std::chrono::milliseconds(9999));
      settle();
      EXPECT_EQ(calls.size(), 1u);
      clock.advance(std::chrono::milliseconds(1));
      settle();
      EXPECT_EQ(forced, 1);
      EXPECT_EQ(calls.size(), 2u);
    }
    calls[1]->answer->resume(outcome(DragOutcome::dropped));
    settle();
    EXPECT_EQ(*second, std::optional(kDropped));
    EXPECT_FALSE(drag->inFlight());
  }
}

// The built-in drag against the fake drag source, the fake desktop playing the window system.
class PerformDragTest : public NativeFileDragTest {
 protected:
  PerformDragTest() { world = std::make_shared<FakeDragDesktop>(source, sink); }
  std::shared_ptr<NativeFileDrag> makeBuiltIn() {
    NativeFileDrag::Options o;
    o.displayBounds = [this](uint32_t) -> std::optional<InputRect> { return bounds; };
    o.primaryDisplayHeight = [] { return 800.0; };
    o.clock = &clock;
    o.inputSink = [this] { return world; };
    o.dragSource = source;
    return NativeFileDrag::create(std::move(o));
  }
  NativeDropResult runDrop(std::shared_ptr<NativeFileDrag> drag, std::vector<fs::path> files) {
    auto r = start(drag, std::move(files), 0.5, 0.5);
    EXPECT_TRUE(runVirtual(ctx, clock, [&] { return r->has_value(); }, std::chrono::seconds(5)));
    return r->value_or(NativeDropResult{});
  }
  std::vector<std::pair<T, InputPoint>> pointer() {
    std::vector<std::pair<T, InputPoint>> out;
    for (const auto& e : sink->take())
      out.emplace_back(e.type, e.location.value_or(InputPoint{-1, -1}));
    return out;
  }
  std::shared_ptr<FakeDragDesktop> world;
};

TEST_F(PerformDragTest, APressOnTheSourceWindowDragsTheFilesToTheTarget) {
  auto drag = makeBuiltIn();
  EXPECT_EQ(runDrop(drag, {"/tmp/a b", "/tmp/c"}), kDropped);
  auto prepared = source->prepared();
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0]->uris, (std::vector<std::string>{"file:///tmp/a%20b", "file:///tmp/c"}));
  // 24 by 24, centred on the start point 12 up and left of the target.
  EXPECT_EQ(prepared[0]->frame, (InputRect{476, 376, 24, 24}));
  EXPECT_TRUE(prepared[0]->closed);

  auto events = pointer();
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[0], std::pair(T::MouseMoved, InputPoint{488, 388}));
  EXPECT_EQ(events[1], std::pair(T::LeftMouseDown, InputPoint{488, 388}));
  for (int i = 2; i < 8; ++i) EXPECT_EQ(events[i].first, T::LeftMouseDragged) << i;
  EXPECT_EQ(events[7].second, (InputPoint{500, 400}));
  EXPECT_EQ(events[8], std::pair(T::LeftMouseUp, InputPoint{500, 400}));
  EXPECT_FALSE(drag->inFlight());
}

TEST_F(PerformDragTest, ADragThatCannotBeDoneFallsBackToThePaste) {
  auto drag = makeBuiltIn();
  // The session never begins: the button is let go where it was pressed, and the paste takes over.
  world->begins = false;
  EXPECT_EQ(runDrop(drag, {"/tmp/a"}), kPasted);
  auto events = pointer();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], std::pair(T::LeftMouseUp, InputPoint{488, 388}));
  EXPECT_TRUE(source->prepared().back()->closed);

  // The receiver refuses the drop.
  world->begins = true;
  world->endOperation = DragOperation::none;
  EXPECT_EQ(runDrop(drag, {"/tmp/a"}), kPasted);

  // No drag source window.
  source->setRefuse(true);
  sink->take();
  EXPECT_EQ(runDrop(drag, {"/tmp/a"}), kPasted);
  EXPECT_TRUE(sink->take().empty());
  EXPECT_EQ(fallbacks, 3);
  EXPECT_FALSE(drag->inFlight());
}

TEST_F(PerformDragTest, ASessionThatNeverEndsIsCalledOffAfterTenSeconds) {
  auto drag = makeBuiltIn();
  world->ends = false;
  EXPECT_EQ(runDrop(drag, {"/tmp/a"}), kPending);
  EXPECT_TRUE(drag->inFlight());
  auto session = source->prepared().back();
  EXPECT_FALSE(session->closed);
  sink->take();

  EXPECT_TRUE(runVirtual(ctx, clock, [&] { return !drag->inFlight(); }, std::chrono::seconds(11)));
  EXPECT_TRUE(session->cancelled);
  EXPECT_TRUE(session->closed);
  auto events = sink->take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, T::KeyDown);
  EXPECT_EQ(events[0].keyCode, 53);  // Escape
  EXPECT_EQ(events[1].type, T::KeyUp);
  EXPECT_EQ(events[2].type, T::LeftMouseUp);
  EXPECT_EQ(events[2].location, (InputPoint{488, 388}));

  // The slot works again.
  world->ends = true;
  EXPECT_EQ(runDrop(drag, {"/tmp/a"}), kDropped);
}

TEST_F(PerformDragTest, DragsOfTheSourceRunOneAtATimeInArrivalOrder) {
  auto drag = makeBuiltIn();
  world->ends = false;  // the first session runs on until the test ends it
  auto first = start(drag, {"/tmp/1"});
  EXPECT_TRUE(runVirtual(ctx, clock, [&] { return first->has_value(); }, std::chrono::seconds(5)));
  EXPECT_EQ(*first, std::optional(kPending));
  world->ends = true;
  auto second = start(drag, {"/tmp/2"});
  auto third = start(drag, {"/tmp/3"});
  runVirtual(ctx, clock, [] { return false; }, std::chrono::seconds(2));
  EXPECT_EQ(source->prepared().size(), 1u) << "the others wait while the first session runs";
  EXPECT_EQ(drag->waiterCount(), 2u);

  // The system reports the end of the first session: the slot passes to the second, then the third.
  source->prepared()[0]->handlers.ended(DragOperation::copy);
  EXPECT_TRUE(runVirtual(ctx, clock, [&] { return third->has_value(); }, std::chrono::seconds(5)));
  EXPECT_EQ(*second, std::optional(kDropped));
  EXPECT_EQ(*third, std::optional(kDropped));
  auto prepared = source->prepared();
  ASSERT_EQ(prepared.size(), 3u);
  EXPECT_EQ(prepared[1]->uris, std::vector<std::string>{"file:///tmp/2"});
  EXPECT_EQ(prepared[2]->uris, std::vector<std::string>{"file:///tmp/3"});
  EXPECT_TRUE(prepared[0]->closed);
  EXPECT_FALSE(drag->inFlight());
}

}  // namespace
}  // namespace mk

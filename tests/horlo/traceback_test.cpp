// Call-site texts, trace texts and the async traceback rewrite.
#include <gtest/gtest.h>

#include "horlo/asyncfutures2.hpp"
#include "horlo/timer.hpp"

namespace horlo {
namespace {

// Only the last part of the path is kept, and an empty procedure name still fills its column.
TEST(SrcLocText, FileLineAndProcedure) {
  EXPECT_EQ(toString(SrcLoc("readUntil", "/a/b/stream.cpp", 42)), "stream.cpp(42)    readUntil");
  EXPECT_EQ(toString(SrcLoc("", "x.cpp", 7)), "x.cpp(7)    [unspecified]");
}

// The place column is as wide as the longest entry plus one blank: net/peer.x(140) has 15
// characters, so main.x(7) with its 9 is followed by seven blanks.
TEST(TraceText, AlignsNamesAndIndentsReRaises) {
  StackTrace t = {{"run", 7, "main.x"}, {"dial", 140, "net/peer.x"}};
  EXPECT_EQ(toString(t), "  main.x(7)       run\n  net/peer.x(140) dial\n");
  // Marker entries have a null procedure and carry the marker in the line field. They print as
  // brackets, and what lies between them is indented by two more.
  StackTrace nested = {{"a", 1, "f"},
                       {nullptr, kTraceBeginMarker, ""},
                       {"b", 2, "f"},
                       {nullptr, kTraceEndMarker, ""}};
  EXPECT_EQ(toString(nested), "  f(1) a\n  #[\n    f(2) b\n  ]#\n");
  EXPECT_EQ(toString(StackTrace{}), "");
}

TEST(InjectStacktrace, KeepsOneTracebackAndTheOriginalMessage) {
  auto e = std::make_exception_ptr(toolbin::ValueError("bad thing"));
  injectStacktrace(e);
  auto text = [&] {
    try {
      std::rethrow_exception(e);
    } catch (const toolbin::Error& err) {
      return err.msg;
    }
  };
  // Never raised: nothing between the header and the message line.
  EXPECT_EQ(text(), "bad thing\nAsync traceback:\nException message: bad thing\nException type:");
  // A second pass has to take the plain message back out of the block, or each pass would nest
  // another traceback.
  injectStacktrace(e);
  EXPECT_EQ(text(), "bad thing\nAsync traceback:\nException message: bad thing\nException type:");

  // A text that starts with the header has nothing before it, so the original message counts as
  // empty and the old block is dropped.
  auto h = std::make_exception_ptr(toolbin::ValueError("\nAsync traceback:\nold"));
  injectStacktrace(h);
  try {
    std::rethrow_exception(h);
  } catch (const toolbin::Error& err) {
    EXPECT_EQ(err.msg, "\nAsync traceback:\nException message: \nException type:");
  }
}

// Values count nanoseconds, and InfiniteDuration does not absorb: adding to it throws like any
// other overflow.
TEST(DurationMath, CheckedArithmeticAndHelpers) {
  EXPECT_EQ(milliseconds(3).value, 3000000);
  EXPECT_EQ(seconds(2), milliseconds(2000));
  EXPECT_EQ(min(seconds(1), milliseconds(5)), milliseconds(5));
  EXPECT_THROW(seconds(INT64_MAX / 10), toolbin::OverflowError);
  EXPECT_THROW(milliseconds(1) * INT64_MAX, toolbin::OverflowError);
  EXPECT_THROW(InfiniteDuration + milliseconds(1), toolbin::OverflowError);
  try {
    (void)seconds(INT64_MAX);
  } catch (const toolbin::OverflowError& e) {
    EXPECT_STREQ(e.what(), "over- or underflow");
  }
  EXPECT_TRUE(ZeroDuration.isZero());
  EXPECT_TRUE(InfiniteDuration.isInfinite());
}

TEST(EpochTime, SeamReplacesTheWallClock) {
  double real = epochTime();
  EXPECT_GT(real, 1.6e9);
  setEpochTimeSource([] { return 1234.5; });
  EXPECT_EQ(epochTime(), 1234.5);
  // The replaced source outlives the test body, so null has to bring the real clock back.
  setEpochTimeSource(nullptr);
  EXPECT_GT(epochTime(), 1.6e9);
}

}  // namespace
}  // namespace horlo

/*
 * Checks the error types: recoverable errors and defects are caught separately, a message can grow
 * while its exception propagates, and TB_ASSERT reports what failed. Later code can thus add
 * context without changing the type that callers catch.
 */
#include "toolbin/errors.hpp"

#include <gtest/gtest.h>

namespace {

using namespace toolbin;

TEST(Errors, HierarchyAndTypeNames) {
  try {
    throw ValueError("bad value");
  } catch (const CatchableError& e) {
    EXPECT_STREQ(e.what(), "bad value");
    EXPECT_STREQ(e.typeName(), "ValueError");
  }
  // Defects must pass through handlers of recoverable errors.
  EXPECT_THROW(
      {
        try {
          throw IndexDefect("index 3 not in 0 .. 2");
        } catch (const CatchableError&) {
          FAIL() << "a defect was caught as recoverable";
        }
      },
      Defect);
}

TEST(Errors, MessageCanBeExtendedInFlight) {
  try {
    try {
      throw KeyError("missing");
    } catch (const Error& e) {
      // Changes the message through a const reference; the bare throw then passes on the same
      // object, still a KeyError, so the outer handler sees the added line.
      e.msg += "\nasync traceback";
      throw;
    }
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "missing\nasync traceback");
  }
}

TEST(Errors, AssertThrowsWithConditionAndMessage) {
  int x = 1;
  EXPECT_NO_THROW(TB_ASSERT(x == 1));
  try {
    TB_ASSERT(x == 2, "x was " + std::to_string(x));
    FAIL();
  } catch (const AssertionDefect& e) {
    std::string text = e.what();
    // The text must hold both the condition's source and the evaluated message.
    EXPECT_NE(text.find("`x == 2` x was 1"), std::string::npos) << text;
    EXPECT_NE(text.find("errors_test.cpp("), std::string::npos) << text;
  }
}

}  // namespace

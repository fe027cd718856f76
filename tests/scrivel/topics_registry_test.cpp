/*
 * Checks which statements the log filter lets through, how topic records are registered and looked
 * up, and how level names convert in both directions. The filter tests set the process-wide level
 * and topic states, then either ask topicsMatch directly or run SLOG statements with stdout
 * captured. The registry tests call initTopicsRegistry before they register static records, and
 * compare addresses to see which record a name leads to.
 */
#include "scrivel/scrivel.hpp"

#include "scrivel/line_fixture.hpp"
#include "toolbin/errors.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Statements in this file carry this topic, so the evaluation test can switch them off and on
// through topicRecord("whisper").
SLOG_TOPIC("whisper");

namespace {

using namespace scrivel_test;
using scrivel::LogLevel;
using scrivel::LogTopic;
using scrivel::TopicState;

// Records live for the process, as the registry expects.
LogTopic gTopicA, gTopicB;

struct TopicSetting {
  TopicState state;
  // NONE gives the topic no level of its own, so the active level decides. Another value replaces
  // the active level for this topic: with FATAL active, a topic at ERROR still lets an ERROR
  // statement through.
  LogLevel level;
};

struct FilterRow {
  const char* what;
  LogLevel active;
  LogLevel statement;
  std::vector<TopicSetting> topics;  // the statement's topics, at most two (records A and B)
  bool expected;
};

TEST_F(LineTest, FilterTable) {
  using L = LogLevel;
  using S = TopicState;
  // A topic's level is weighed before its state. In "disabled but skipped by level" the INFO
  // statement is below record B's ERROR, so B's Disabled state has no say and record A's Normal
  // match passes it; with B at NONE the same pair is rejected. An Enabled topic alone gives false,
  // and adding a Normal one gives true.
  const FilterRow rows[] = {
      {"no level set lets trace through", L::NONE, L::TRACE, {}, true},
      {"no level set, with topic", L::NONE, L::TRACE, {{S::Normal, L::NONE}}, true},
      {"below active", L::INFO, L::TRACE, {}, false},
      {"debug below info", L::INFO, L::DEBUG, {{S::Normal, L::NONE}}, false},
      {"equal to active", L::INFO, L::INFO, {}, true},
      {"equal, with topic", L::INFO, L::INFO, {{S::Normal, L::NONE}}, true},
      {"fatal above", L::INFO, L::FATAL, {}, true},
      {"topic's own level lets error through", L::FATAL, L::ERROR, {{S::Normal, L::ERROR}}, true},
      {"topic's own level below active", L::INFO, L::DEBUG, {{S::Normal, L::DEBUG}}, true},
      {"below the topic's own level: skipped", L::TRACE, L::WARN, {{S::Normal, L::ERROR}}, false},
      {"disabled topic rejects", L::NONE, L::INFO, {{S::Normal, L::NONE}, {S::Disabled, L::NONE}}, false},
      {"disabled but skipped by level", L::NONE, L::INFO, {{S::Normal, L::NONE}, {S::Disabled, L::ERROR}}, true},
      {"enabled topic passes alone? only normal-match writes", L::NONE, L::INFO, {{S::Enabled, L::NONE}}, false},
      {"enabled plus normal", L::NONE, L::INFO, {{S::Enabled, L::NONE}, {S::Normal, L::NONE}}, true},
      {"required topic present plus normal", L::NONE, L::INFO, {{S::Required, L::NONE}, {S::Normal, L::NONE}}, true},
  };
  for (const auto& row : rows) {
    // Both records are shared by all rows, and a row with fewer topics does not overwrite what an
    // earlier one set on the other record, so each row starts from a reset.
    scrivel::detail::resetFilterForTesting();
    scrivel::setLogLevel(row.active);
    LogTopic* records[2] = {&gTopicA, &gTopicB};
    for (std::size_t i = 0; i < row.topics.size(); ++i)
      scrivel::setTopicState(*records[i], row.topics[i].state, row.topics[i].level);
    // The span covers just the records the row uses; a row without topics gives an empty span,
    // which stands for a statement with no topic.
    const std::span<LogTopic* const> topics(records, row.topics.size());
    EXPECT_EQ(scrivel::topicsMatch(row.statement, topics), row.expected) << row.what;
    // The lock-free pre-check must never reject what the filter accepts.
    if (row.expected) {
      // Only this direction is checked: the pre-check may let through a statement that topicsMatch
      // then drops, so rows expecting false say nothing about it.
      EXPECT_TRUE(scrivel::detail::mayPass(row.statement)) << row.what;
    }
  }
}

TEST_F(LineTest, EnabledAndRequiredCountsActOnOtherStatements) {
  // An Enabled topic elsewhere turns statements without it off.
  scrivel::setTopicState(gTopicA, TopicState::Enabled, LogLevel::NONE);
  EXPECT_FALSE(scrivel::topicsMatch(LogLevel::INFO, {}));
  LogTopic* b[] = {&gTopicB};
  EXPECT_FALSE(scrivel::topicsMatch(LogLevel::INFO, b));
  // Moving straight from Enabled to Required replaces one demand on other statements with another,
  // so a statement carrying only record B stays off.
  scrivel::setTopicState(gTopicA, TopicState::Required, LogLevel::NONE);
  EXPECT_FALSE(scrivel::topicsMatch(LogLevel::INFO, b));  // the required topic is missing
  // Back at Normal, record A must leave no demand behind, or the statement with only record B
  // would still be rejected.
  scrivel::setTopicState(gTopicA, TopicState::Normal, LogLevel::NONE);
  EXPECT_TRUE(scrivel::topicsMatch(LogLevel::INFO, b));
}

TEST_F(LineTest, FilteredStatementEvaluatesNoProperty) {
  // The counter rises whenever a property expression runs, so zero proves that a dropped statement
  // did not even compute its arguments.
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  scrivel::setLogLevel(LogLevel::INFO);
  std::string out = captureStdout([&] {
    SLOG_TRACE("dropped", ("a", count()), ("b", count()));
    SLOG_DEBUG("dropped", ("a", count()));
  });
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(out, "");
  // A topic switched off drops its statements at any level, again unevaluated.
  scrivel::setTopicState(scrivel::topicRecord("whisper"), TopicState::Disabled, LogLevel::NONE);
  out = captureStdout([&] { SLOG_FATAL("dropped", ("a", count())); });
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(out, "");
  // The topic has to be Normal again before the last statement, which would otherwise be dropped
  // like the FATAL one.
  scrivel::setTopicState(scrivel::topicRecord("whisper"), TopicState::Normal, LogLevel::NONE);
  out = captureStdout([&] { SLOG_INFO("written", ("a", count()), ("b", count())); });
  EXPECT_EQ(evaluated, 2);
  EXPECT_NE(out.find("topics=\"" + T + "whisper"), std::string::npos);
  // The value 1 shows that the first property is evaluated first: count() gives 1 for a and 2 for
  // b.
  EXPECT_NE(out.find("a" + R + "=" + V + "1" + R + " "), std::string::npos);
}

TEST(TopicsRegistry, RegistrationReplacesAndKeepsRecords) {
  // Static because the registry keeps the records' addresses after this test has returned.
  static LogTopic first, second;
  scrivel::initTopicsRegistry();
  scrivel::registerTopic("rlpx-dup", first);
  EXPECT_EQ(&scrivel::registerTopic("rlpx-dup", second), &second);
  EXPECT_EQ(scrivel::findTopic("rlpx-dup"), &second);
  EXPECT_EQ(&scrivel::topicRecord("rlpx-dup"), &second);
  // A file's cached record stays the one registration at start-up reuses.
  LogTopic& lazy = scrivel::topicRecord("lazy-topic");
  // One name already has a record and the other does not: the first must keep its address, since
  // callers may hold it, while the second gets a new record.
  const std::string_view names[] = {"lazy-topic", "fresh-topic"};
  scrivel::registerTopics(names);
  EXPECT_EQ(scrivel::findTopic("lazy-topic"), &lazy);
  ASSERT_NE(scrivel::findTopic("fresh-topic"), nullptr);
  EXPECT_EQ(scrivel::findTopic("nope"), nullptr);
}

// The registry is initialised on the test's thread, so registering from a second thread must raise
// and leave the name unknown.
TEST(TopicsRegistry, RegisteringFromAnotherThreadIsAnAssertion) {
  static LogTopic t;
  scrivel::initTopicsRegistry();
  bool threw = false;
  std::thread([&] {
    // The exception is caught inside the thread because one escaping a thread function ends the
    // process. The join then makes it sound to read the plain bool.
    try {
      scrivel::registerTopic("from-thread", t);
    } catch (const toolbin::AssertionDefect&) {
      threw = true;
    }
  }).join();
  EXPECT_TRUE(threw);
  EXPECT_EQ(scrivel::findTopic("from-thread"), nullptr);
}

TEST(LogLevelText, NamesAndParsing) {
  EXPECT_EQ(scrivel::name(LogLevel::NOTICE), "NOTICE");
  // A number outside the enum must still give a printable name.
  EXPECT_EQ(scrivel::name(static_cast<LogLevel>(200)), "NONE");
  LogLevel l = LogLevel::NONE;
  // Lower and upper case are both accepted; unknown or empty text returns false.
  EXPECT_TRUE(scrivel::parseLogLevel("debug", l));
  EXPECT_EQ(l, LogLevel::DEBUG);
  EXPECT_TRUE(scrivel::parseLogLevel("FATAL", l));
  EXPECT_EQ(l, LogLevel::FATAL);
  EXPECT_FALSE(scrivel::parseLogLevel("verbose", l));
  EXPECT_FALSE(scrivel::parseLogLevel("", l));
}

}  // namespace

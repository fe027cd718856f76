/*
 * Checks the rules for metric names, label names and label values, then how a registry accepts and
 * refuses collectors. Validation errors are compared by their whole message, so a change of
 * wording fails here too. The registry tests rely on newGauge registering what it creates, and
 * read the outcome back with collectors.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using metrics::validateLabels;
using metrics::validateName;

// Follows the quoted name in the message, so the name itself can be put in front unchanged.
const std::string kNameTail = "'. It should match the regex: ^[a-zA-Z_:][a-zA-Z0-9_:]*$";

// Turns the outcome of f into text, with a marker when nothing is thrown. Exceptions other than
// ValueError pass through and fail the test.
std::string errorOf(auto&& f) {
  try {
    f();
  } catch (const toolbin::ValueError& e) {
    return e.msg;  // the whole text, also past a zero byte
  }
  return "(no error)";
}

TEST(MetricNames, Table) {
  struct Row {
    std::string name;
    bool valid;
  };
  // One final newline is accepted and two are not, as a Perl-style pattern ending in $ behaves.
  // The name with a zero byte needs its length given, or the string would end after the a.
  const Row rows[] = {{"connected_peers", true}, {"a:b", true},     {"_x", true},          {":x", true},
                      {"X9", true},              {"9x", false},     {"a-b", false},        {"", false},
                      {"ok\n", true},            {"ok\n\n", false}, {"a b", false},        {std::string("a\0b", 3), false},
                      {"\nok", false},           {"caf\xc3\xa9", false}};
  for (const auto& row : rows) {
    if (row.valid) {
      EXPECT_NO_THROW(validateName(row.name)) << row.name;
    } else {
      EXPECT_EQ(errorOf([&] { validateName(row.name); }), "Invalid name: '" + row.name + kNameTail) << row.name;
    }
  }
}

TEST(LabelNames, TableAndMessages) {
  struct Row {
    std::vector<std::string> labels;
    // Names reserved by the caller; a label equal to one of them is refused.
    std::vector<std::string> invalid;
    std::string error;  // empty: valid
  };
  const std::string pattern = "It should match the regex: '^[a-zA-Z_][a-zA-Z0-9_]*$'.";
  // A colon is fine in a metric name but not in a label. The label __x fits the pattern and is
  // refused by a rule of its own.
  const Row rows[] = {
      {{"a", "b", "a"}, {}, ""},  // duplicates allowed
      {{"_a"}, {}, ""},
      {{"a:b"}, {}, "Invalid label: 'a:b'. " + pattern},
      {{"ok", "9z", "b:c"}, {}, "Invalid label: '9z'. " + pattern},  // the first bad one only
      {{"__x"}, {}, "Invalid label: '__x'. It should not start with '__'."},
      {{"x"}, {"x", "y"}, "Invalid label: 'x'. It should not be one of: [\"x\", \"y\"]."},
      {{"z"}, {"x", "y"}, ""},
  };
  for (const auto& row : rows) {
    const std::string err = errorOf([&] { validateLabels(row.labels, row.invalid); });
    EXPECT_EQ(err, row.error.empty() ? "(no error)" : row.error);
  }
}

TEST(LabelValues, KeysAndCountErrors) {
  auto reg = metrics::newRegistry();
  auto two = metrics::newGauge("two_labels", "h", {"a", "b"}, *reg);
  auto none = metrics::newGauge("no_labels", "h", {}, *reg);
  // No values for two labels gives two empty strings, so the key keeps one value per label.
  EXPECT_EQ(metrics::validateLabelValues(*two, {}), (metrics::LabelValues{"", ""}));
  EXPECT_EQ(metrics::validateLabelValues(*two, {"x", "y"}), (metrics::LabelValues{"x", "y"}));
  const std::string countError = "The number of label values doesn't match the number of labels.";
  EXPECT_EQ(errorOf([&] { metrics::validateLabelValues(*two, {"x"}); }), countError);
  EXPECT_EQ(metrics::validateLabelValues(*none, {}), metrics::LabelValues{});
  // A gauge without labels accepts no values at all, so one value is already a wrong count.
  EXPECT_EQ(errorOf([&] { metrics::validateLabelValues(*none, {"x"}); }), countError);
  // Validation alone adds no entry.
  EXPECT_EQ(two->collect().size(), 0u);
}

TEST(Registry, IdentityMembershipAndLockRelease) {
  auto reg = metrics::newRegistry();
  auto g1 = metrics::newGauge("same", "h", {"l"}, *reg);
  auto g2 = metrics::newGauge("same", "h", {"l"}, *reg);  // equal fields, other object: accepted
  try {
    // newGauge has already registered g1, so this second attempt with the same object must throw.
    metrics::registerCollector(g1, *reg);
    FAIL() << "second registration accepted";
  } catch (const toolbin::CatchableError&) {
    FAIL() << "RegistrationError must not be recoverable";
  } catch (const metrics::RegistrationError& e) {
    EXPECT_STREQ(e.what(), "Collector already registered.");
  }
  auto g3 = metrics::newGauge("after", "h", {}, *reg);  // the lock was released
  const auto all = reg->collectors();
  // The refused attempt left no duplicate, and the order is that of registration.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], g1);
  EXPECT_EQ(all[1], g2);
  EXPECT_EQ(all[2], g3);
  // Both gauges were accepted although their hashes are equal, so membership cannot be decided by
  // the hash alone.
  EXPECT_EQ(g1->hash(), g2->hash());  // name and labels only
  EXPECT_NE(g1->hash(), g3->hash());
}

TEST(Registry, InvalidNameRegistersNothing) {
  auto reg = metrics::newRegistry();
  EXPECT_THROW(metrics::newGauge("9bad", "h", {}, *reg), toolbin::ValueError);
  // The metric name is valid here, so the label alone must stop the gauge before it reaches the
  // registry.
  EXPECT_THROW(metrics::newGauge("good", "h", {"__l"}, *reg), toolbin::ValueError);
  EXPECT_TRUE(reg->collectors().empty());
}

}  // namespace

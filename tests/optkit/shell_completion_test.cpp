/*
 * Checks how a partly typed command line is split into words for completion, and which options are
 * then offered for a prefix. The line and the cursor position are passed as optional strings, and
 * the position limits how much of the line is split. An empty word at the end stands for a word
 * not yet begun, so the tests have to tell it from no word at all.
 */
#include "optkit/shell_completion.hpp"

#include <gtest/gtest.h>

namespace optkit {
namespace {

// Brackets keep empty words visible: [a][] differs from [a].
std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += "[" + w + "]";
  return s;
}

// Puts the cursor at the end, so the whole line is split.
std::string lexLine(const std::string& line) { return joined(splitCompletionLine(line, std::to_string(line.size()))); }

TEST(ShellLexer, CompletionLinesSplitAsBashDoes) {
  struct Case {
    std::string line;
    std::string words;
  };
  // The characters =, : and @ form words of their own, and neighbours such as := stay together. A
  // # at the start of a word hides the rest up to a newline. Open quotes and a trailing backslash
  // still give the text typed so far.
  const Case cases[] = {
      {"ruvonode --log-level=DE", "[ruvonode][--log-level][=][DE]"},
      {"ruvonode --rpc ", "[ruvonode][--rpc][]"},
      {"a =b", "[a][][=][b]"},
      {"ruvonode --fleet:", "[ruvonode][--fleet][:]"},
      {"a :=b", "[a][][:=][b]"},
      {"   ", "[]"},
      {"ruvonode #", "[ruvonode][]"},
      {"ruvonode # --tc", "[ruvonode][]"},
      {"a #x\nb", "[a][b]"},
      {"a\\ b", "[a b]"},
      {"a\\", "[a]"},
      {"a\nb", "[ab]"},
      {"a\r\n b", "[a][b]"},
      {"--bootnodes 'en", "[--bootnodes][en]"},
      {"'a b'c", "[a bc]"},
      {"\"a'b\"", "[a'b]"},
      {"\"a\\\"b\\$c\\xd\"", "[a\"b$c\\xd]"},
      {"'a\\'b'", "[a'b]"},
      {"'a\\xb'", "[a\\xb]"},
      {"\"a\\", "[a]"},
      {"a@b", "[a][@][b]"},
      {"x=\"y\"", "[x][=][y]"},
  };
  for (const Case& c : cases) EXPECT_EQ(lexLine(c.line), c.words) << "line [" << c.line << "]";
}

TEST(ShellLexer, NulEndsTheInput) {
  // The length is given so that the bytes after the zero reach the lexer.
  EXPECT_EQ(lexLine(std::string("ab\0cd", 5)), "[ab]");
}

TEST(SplitCompletionLine, PointSelectsHowMuchIsLexed) {
  const std::string line = "ruvonode --tc";
  using O = std::optional<std::string>;
  // Unset point: only the first character.
  EXPECT_EQ(joined(splitCompletionLine(line, std::nullopt)), "[r]");
  // The characters before the cursor are lexed; at the end, the whole line.
  EXPECT_EQ(joined(splitCompletionLine(line, O("0"))), "[r]");
  // Position 9 is just past the space, so an empty word begins; position 8 still touches the first
  // word.
  EXPECT_EQ(joined(splitCompletionLine(line, O("9"))), "[ruvonode][]");
  EXPECT_EQ(joined(splitCompletionLine(line, O("8"))), "[ruvonode]");
  EXPECT_EQ(joined(splitCompletionLine(line, O("12"))), "[ruvonode][--t]");
  EXPECT_EQ(joined(splitCompletionLine(line, O("1_3"))), "[ruvonode][--tc]");
  // Cursor right after a word in the middle of the line: that word is completed.
  EXPECT_EQ(joined(splitCompletionLine(O("ruvonode --tc --rpc"), O("13"))), "[ruvonode][--tc]");
  // The line has 13 characters, so 14 is the first position beyond it. A position that cannot be
  // used gives no words, unlike an unset one.
  for (const char* bad : {"14", "-1", "", "abc", "99999999999999999999", "-9223372036854775808", "3x"}) {
    EXPECT_TRUE(splitCompletionLine(line, O(bad)).empty()) << bad;
  }
  EXPECT_TRUE(splitCompletionLine(std::nullopt, O("0")).empty());
  EXPECT_TRUE(splitCompletionLine(O(""), O("0")).empty());
}

TEST(ShowMatchingOptions, ShortAndLongForms) {
  CmdInfo cmd;
  OptInfo a;
  a.name = "alpha";
  a.abbr = "a";
  a.typeName = "bool";
  OptInfo b;
  b.name = "beta";
  b.abbr = "b";
  b.typeName = "uint16";
  cmd.opts = {a, b};
  // The forms are bits in a mask, combined as integers.
  const OptForms both = uint8_t(OptForm::longForm) | uint8_t(OptForm::shortForm);
  std::string out;
  showMatchingOptions(cmd, "", both, out);
  // Long comes before short for each option, and the equals sign marks an option that takes a
  // value, so the bool has none.
  EXPECT_EQ(out, "--alpha\n-a\n--beta=\n-b=\n");
  out.clear();
  showMatchingOptions(cmd, "b", uint8_t(OptForm::shortForm), out);
  EXPECT_EQ(out, "-b=\n");
  out.clear();
  // A prefix matching both forms lists the option twice.
  showMatchingOptions(cmd, "a", both, out);
  // Each matching form writes both lines, which gives 2 * 2 = 4.
  EXPECT_EQ(out, "--alpha\n-a\n--alpha\n-a\n");
}

}  // namespace
}  // namespace optkit

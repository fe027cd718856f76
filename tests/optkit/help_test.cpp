/*
 * Checks word wrapping, the choice of terminal width and the text that renderHelp produces. The
 * helpers opt and help build option records and render a single root command at a width set by the
 * test. Expected strings contain ANSI escape sequences, which take no columns, so padding has to
 * be counted from the visible characters only. Two tests compare the whole output, while the
 * others look for the parts that matter to them.
 */
#include "optkit/help.hpp"

#include <gtest/gtest.h>

namespace optkit {
namespace {

TEST(WrapWords, GreedyWithLongWordsBroken) {
  struct Case {
    std::string text;
    int64_t width;
    std::string expected;
  };
  // Separators use up width even when they are dropped: "aa  bb" needs 2 + 2 + 2 = 6 columns and
  // breaks at 5. In "ab cdefgh" at 4, ab and the dropped space take 3, which leaves room for c
  // alone. At width 0 or below a break comes before the first character too.
  const Case cases[] = {
      {"aa bb cc", 5, "aa bb|cc"},
      {"aa bb cc", 8, "aa bb cc"},
      {"aa  bb", 5, "aa|bb"},  // the separator run counts, and is dropped at a break
      {"abcdefgh", 3, "abc|def|gh"},
      // A word longer than the width continues the current line, without its separator.
      {"ab cdefgh", 4, "abc|defg|h"},
      {"", 5, ""},
      {" a", 5, " a"},
      // Widths count code points, not bytes.
      {"\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9", 5, "\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9|\xc3\xa9"},
      // Degenerate widths still end, one character per line.
      {"ab", 0, "|a|b"},
      {"ab", -3, "|a|b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrapWords(c.text, c.width, "|"), c.expected) << "[" << c.text << "] at " << c.width;
  }
}

TEST(TerminalWidth, FallsBackToColumnsThenEighty) {
  // A measured width wins over the text, which counts only when the measurement is 0.
  EXPECT_EQ(chooseTerminalWidth(100, "50"), 100);
  EXPECT_EQ(chooseTerminalWidth(0, "120abc"), 120);
  // A plus sign and underscores are accepted, and as the line above shows, reading stops at the
  // first letter.
  EXPECT_EQ(chooseTerminalWidth(0, "+7_0"), 70);
  // Zero, negative, unreadable and overflowing texts all count as no width.
  for (const char* bad : {"0", "-5", "abc", "", "99999999999999999999"}) {
    EXPECT_EQ(chooseTerminalWidth(0, bad), 80) << bad;
  }
  EXPECT_EQ(chooseTerminalWidth(0, nullptr), 80);
}

// Leaves kind at its default; the test with arguments and sub-commands sets it afterwards.
OptInfo opt(std::string name, std::string desc, std::string abbr = {}, std::string typeName = "bool") {
  OptInfo o;
  o.name = std::move(name);
  o.abbr = std::move(abbr);
  o.desc = std::move(desc);
  o.typeName = std::move(typeName);
  return o;
}

std::string help(const CmdInfo& cmd, int64_t width) {
  HelpAppInfo info;
  info.appInvocation = "prog";
  info.terminalWidth = width;
  std::string out;
  renderHelp(info, {&cmd}, out);
  return out;
}

// Everything before the first option when there is no banner, argument or sub-command. The tests
// that compare whole outputs share it.
constexpr const char* kHead =
    "\x1b[33mUsage: \n\x1b[0m\x1b[1m\n\x1b[36mprog\x1b[0m [OPTIONS]...\n\nThe following options are available:\n\n";

TEST(RenderHelp, LongNamesCapTheNameColumn) {
  CmdInfo cmd;
  // 23 characters: longer than the capped column, so no padding at all.
  cmd.opts = {opt("a-very-long-option-name", "Long."), opt("short", "Value is %t, really %t.", "", "uint16")};
  // The dashes count towards the column: --short takes 7 characters and 17 spaces fill it to 24.
  // Both %t marks must become the type name.
  const std::string out = help(cmd, 80);
  // namesWidth = 18 + 6 = 24.
  EXPECT_EQ(out, std::string(kHead) +
                     " \x1b[34m\x1b[1m--a-very-long-option-name\x1b[0m  Long.\x1b[0m\n"
                     " \x1b[34m\x1b[1m--short" + std::string(17, ' ') +
                     "\x1b[0m  Value is uint16, really uint16.\x1b[0m\n\n");
}

TEST(RenderHelp, ShortNamesAddAColumn) {
  CmdInfo cmd;
  cmd.opts = {opt("verbose", "Talk.", "v"), opt("quiet", "")};
  const std::string out = help(cmd, 80);
  // The column is 7 + 6 = 13 wide, dashes included. An option without a short form gets four
  // spaces in place of "-v, ", and an empty description leaves out the gap after the name.
  EXPECT_EQ(out, std::string(kHead) +
                     " \x1b[34m\x1b[1m-v, \x1b[0m\x1b[34m\x1b[1m--verbose    \x1b[0m  Talk.\x1b[0m\n"
                     "     \x1b[34m\x1b[1m--quiet      \x1b[0m\n\n");
}

TEST(RenderHelp, BannerAndNarrowLayout) {
  CmdInfo cmd;
  cmd.opts = {opt("x", "one two three")};
  HelpAppInfo info;
  info.appInvocation = "prog";
  info.copyrightBanner = "(c) us";
  info.terminalWidth = 10;  // 10 - 14 is not above 35: own-line layout, wrapped at 8
  std::string out;
  renderHelp(info, {&cmd}, out);
  // The 17 bytes are the banner with two newlines (8), the reset (4) and the colour (5).
  EXPECT_EQ(out.substr(0, 17), "(c) us\n\n\x1b[0m\x1b[33m");
  // "one two" takes 7 of the 8 columns, so three moves to its own line.
  EXPECT_NE(out.find(" \x1b[34m\x1b[1m--x    \x1b[0m\n one two\n three\x1b[0m\n"), std::string::npos) << out;
}

TEST(RenderHelp, SubCommandsAndArguments) {
  CmdInfo run;
  run.name = "run";
  run.opts = {opt("fast", "Hurry.")};
  CmdInfo idle;
  idle.name = "idle";
  OptInfo cmdOpt = opt("cmd", "");
  cmdOpt.kind = OptKind::Discriminator;
  cmdOpt.isCommand = true;
  cmdOpt.subCmds = {run, idle};
  OptInfo file = opt("file", "The input.");
  file.kind = OptKind::Arg;
  CmdInfo root;
  root.opts = {opt("debug", "Debug."), cmdOpt, file};
  const std::string out = help(root, 80);
  // Options come first, then the word command, then the argument in angle brackets.
  EXPECT_NE(out.find("\x1b[36mprog\x1b[0m [OPTIONS]... command <file>\x1b[0m\n<file>"), std::string::npos) << out;
  EXPECT_NE(out.find("\nAvailable sub-commands:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[36mprog run\x1b[0m [OPTIONS]...\n"), std::string::npos) << out;
  // Only run defines this option, so finding it shows that sub-command options are rendered too.
  EXPECT_NE(out.find("--fast"), std::string::npos) << out;
}

}  // namespace
}  // namespace optkit

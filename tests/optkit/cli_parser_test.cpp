#include "optkit/cli_parser.hpp"

#include <gtest/gtest.h>

namespace optkit {
namespace {

// The token stream as text: L(key=val) for long options, S(key=val) for
// short ones, A(key) for arguments.
std::string tokens(std::vector<std::string> words, CharSet shortNoVal = {}, std::vector<std::string> longNoVal = {},
                   bool allowWs = true) {
  OptParser p = initOptParser(std::move(words), shortNoVal, std::move(longNoVal), allowWs);
  std::string out;
  for (int guard = 0; guard < 100; ++guard) {
    next(p);
    if (!out.empty()) out += ' ';
    switch (p.kind) {
      case CmdLineKind::cmdEnd: return out + "END";
      case CmdLineKind::cmdArgument: out += "A(" + p.key + ")"; break;
      case CmdLineKind::cmdLongOption: out += "L(" + p.key + "=" + p.val + ")"; break;
      case CmdLineKind::cmdShortOption: out += "S(" + p.key + "=" + p.val + ")"; break;
    }
  }
  return out + " NO END";
}

TEST(CliParser, WordListsAsTheLoaderSeesThem) {
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "END"},
      {{"--tcp-port=30304"}, "L(tcp-port=30304) END"},
      {{"--tcp-port:30304"}, "L(tcp-port=30304) END"},
      {{"--tcp-port=", "30304"}, "L(tcp-port=30304) END"},
      {{"--tcp-port:", "--rpc:"}, "L(tcp-port=) L(rpc=) END"},
      {{"--tcp-port", "30304"}, "L(tcp-port=) A(30304) END"},
      {{"--tcp-port : 30304"}, "L(tcp-port=30304) END"},
      {{"--"}, "L(=) END"},
      {{"-", "x"}, "S(=) A(x) END"},
      {{"--\"tcp port\"=1"}, "L(tcp port=1) END"},
      {{"--\"unterminated"}, "L(unterminated=) END"},
      {{""}, "A() END"},
      {{"  --rpc"}, "L(rpc=) END"},
      {{"  "}, "A(  ) END"},
      {{" x"}, "A( x) END"},
      // A separator at the end of the word takes the next word, even an empty one,
      // but never a word that starts with a dash.
      {{"--a=", ""}, "L(a=) END"},
      {{"--a=", "-b"}, "L(a=) S(b=) END"},
      {{"--a:", "x", "y"}, "L(a=x) A(y) END"},
      {{"--a=b=c"}, "L(a=b=c) END"},
      {{"--a\t=\tb"}, "L(a=b) END"},
      // Short clusters and values.
      {{"-abc"}, "S(a=) S(b=) S(c=) END"},
      {{"-p:8"}, "S(p=8) END"},
      {{"-p=8", "x"}, "S(p=8) A(x) END"},
      {{"-p: 8"}, "S(p=8) END"},
      {{"-ab=1"}, "S(a=) S(b=1) END"},
      {{"--x", "-y", "z"}, "L(x=) S(y=) A(z) END"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(tokens(c.words), c.expected) << "words " << shown;
  }
}

TEST(CliParser, WithoutWhitespaceAfterColonTheNextWordStaysAnArgument) {
  EXPECT_EQ(tokens({"--a=", "b"}, {}, {}, false), "L(a=) A(b) END");
}

TEST(CliParser, ValueTablesForOtherUsers) {
  CharSet noVal;
  noVal.set('v');
  // With a table of short options without values, every other one takes the rest of its word.
  EXPECT_EQ(tokens({"-vofile"}, noVal), "S(v=) S(o=file) END");
  // With a table of long options without values, every other one takes the next word.
  EXPECT_EQ(tokens({"--out", "file", "--flag", "x"}, {}, {"flag"}), "L(out=file) L(flag=) A(x) END");
  EXPECT_EQ(tokens({"--out"}, {}, {"flag"}), "L(out=) END");
}

TEST(CliParser, EndRepeatsAfterTheLastWord) {
  OptParser p = initOptParser({"x"});
  next(p);
  EXPECT_EQ(p.kind, CmdLineKind::cmdArgument);
  for (int i = 0; i < 3; ++i) {
    next(p);
    EXPECT_EQ(p.kind, CmdLineKind::cmdEnd);
  }
}

TEST(CliParser, ParseWordStopsAtDelimitersOrClosingQuote) {
  CharSet delims;
  delims.set(':');
  std::string name;
  EXPECT_EQ(parseWord("ab:c", 0, name, delims), 2u);
  EXPECT_EQ(name, "ab");
  EXPECT_EQ(parseWord("\"a:b\"c", 0, name, delims), 5u);
  EXPECT_EQ(name, "a:b");
  EXPECT_EQ(parseWord("x", 5, name, delims), 5u);
  EXPECT_EQ(name, "");
}

}  // namespace
}  // namespace optkit

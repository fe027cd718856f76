/*
 * Turns a list of words into tokens, one for each call of next(), with everything it must remember
 * between calls held in OptParser. cmds and idx pick the current word, pos is the offset inside
 * it, and inShortState says that the next character continues a cluster of short options. Each
 * call overwrites kind, key and val, so a caller takes what it needs before asking for the next
 * token.
 */
#include "optkit/cli_parser.hpp"

#include <algorithm>

namespace optkit {

namespace {

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }
bool isSep(char c) noexcept { return c == ':' || c == '='; }

size_t skipBlanks(std::string_view w, size_t i) noexcept {
  while (i < w.size() && isBlank(w[i])) ++i;
  return i;
}

const CharSet& nameDelimiters() {
  static const CharSet set = [] {
    CharSet s;
    for (unsigned char c : {' ', '\t', ':', '='}) s.set(c);
    return s;
  }();
  return set;
}

// pos is an offset into the current word, so it has to go back to 0 whenever idx moves on.
void nextWord(OptParser& p) noexcept {
  ++p.idx;
  p.pos = 0;
}

}  // namespace

OptParser initOptParser(std::vector<std::string> cmds, CharSet shortNoVal, std::vector<std::string> longNoVal,
                        bool allowWhitespaceAfterColon) {
  OptParser p;
  p.cmds = std::move(cmds);
  p.shortNoVal = shortNoVal;
  p.longNoVal = std::move(longNoVal);
  p.allowWhitespaceAfterColon = allowWhitespaceAfterColon;
  return p;
}

// Inside quotes the delimiters do not count: "a:b" gives the name a:b and the index after the
// closing quote. If that quote is missing, the rest of the word is the name and the result is
// word.size().
size_t parseWord(std::string_view word, size_t start, std::string& name, const CharSet& delimiters) {
  name.clear();
  size_t i = start;
  if (i < word.size() && word[i] == '"') {
    ++i;
    while (i < word.size() && word[i] != '"') name += word[i++];
    return i < word.size() ? i + 1 : i;
  }
  while (i < word.size() && !delimiters.test(static_cast<unsigned char>(word[i]))) name += word[i++];
  return i;
}

// With an empty shortNoVal, -abc yields a, b and c in three calls. With only v in shortNoVal,
// -vofile yields v, then o with the value file.
void handleShortOption(OptParser& p, std::string_view word) {
  size_t i = p.pos;
  p.kind = CmdLineKind::cmdShortOption;
  if (i < word.size()) {
    p.key.assign(1, word[i]);
    ++i;
  }
  p.inShortState = true;
  const size_t j = skipBlanks(word, i);
  // A blank after the option character ends the cluster.
  if (j != i) p.inShortState = false;
  i = j;
  const bool takesRest =
      p.shortNoVal.any() && !p.key.empty() && !p.shortNoVal.test(static_cast<unsigned char>(p.key[0]));
  if (i < word.size() && (isSep(word[i]) || takesRest)) {
    if (isSep(word[i])) ++i;
    p.inShortState = false;
    i = skipBlanks(word, i);
    p.val.assign(word.substr(i));
    nextWord(p);
    return;
  }
  p.pos = i;
  // The word is used up, so the next call has to start on a new one. A lone "-" also ends here,
  // with an empty key.
  if (i >= word.size()) {
    p.inShortState = false;
    nextWord(p);
  }
}

void next(OptParser& p) {
  if (p.idx >= p.cmds.size()) {
    p.kind = CmdLineKind::cmdEnd;
    p.key.clear();
    p.val.clear();
    return;
  }
  // The parser keeps its own copy of the words, so views stay valid while
  // idx moves on.
  const std::string_view w = p.cmds[p.idx];
  size_t i = skipBlanks(w, p.pos);
  p.pos = i;
  p.key.clear();
  p.val.clear();

  if (p.inShortState) {
    p.inShortState = false;
    handleShortOption(p, w);
    return;
  }
  if (i + 1 < w.size() && w[i] == '-' && w[i + 1] == '-') {
    p.kind = CmdLineKind::cmdLongOption;
    i = skipBlanks(w, parseWord(w, i + 2, p.key, nameDelimiters()));
    if (i < w.size() && isSep(w[i])) {
      i = skipBlanks(w, i + 1);
      std::string_view cur = w;
      // Nothing follows the separator, as in "--out:" and then "file": the next word becomes the
      // value, unless it starts with a dash.
      if (i >= w.size() && p.allowWhitespaceAfterColon && p.idx + 1 < p.cmds.size() &&
          !p.cmds[p.idx + 1].starts_with('-')) {
        ++p.idx;
        cur = p.cmds[p.idx];
        i = 0;
      }
      p.val.assign(cur.substr(std::min(i, cur.size())));
    } else if (!p.longNoVal.empty() && p.idx + 1 < p.cmds.size() &&
               std::find(p.longNoVal.begin(), p.longNoVal.end(), p.key) == p.longNoVal.end()) {
      // Without a separator, a non-empty longNoVal means that a long option not listed there takes
      // the next word, even one with a leading dash.
      ++p.idx;
      p.val = p.cmds[p.idx];
    }
    nextWord(p);
    return;
  }
  if (i < w.size() && w[i] == '-') {
    p.pos = i + 1;
    handleShortOption(p, w);
    return;
  }
  p.kind = CmdLineKind::cmdArgument;
  p.key.assign(w);
  nextWord(p);
}

}  // namespace optkit

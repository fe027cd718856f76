/*
 * Answers a shell's completion request in two steps. splitCompletionLine cuts the line at the
 * cursor and lexes it into words, the last of which is the one being completed. completeWords then
 * replays the words to find the entered subcommands and appends candidates to the output: options,
 * values from an option's completer, or subcommand names, depending on that last word and the two
 * before it. The lexer carries a position and the mergeWordBreaks flag from one getTok call to the
 * next, so open must come first.
 */
#include "optkit/shell_completion.hpp"

#include <algorithm>
#include <charconv>

#include "optkit/parsers.hpp"

namespace optkit {

namespace {

constexpr std::string_view kCompletionBreaks = "\"'@><=;|&(:";

bool isLineBreak(char c) noexcept { return c == '\r' || c == '\n'; }

}  // namespace

void ShellLexer::open(std::string_view input, std::string_view breaks, bool preserveWs) {
  const size_t nul = input.find('\0');
  buf_.assign(input.substr(0, nul));
  bufpos_ = 0;
  wordBreakChars.assign(breaks);
  preserveTrailingWs = preserveWs;
  mergeWordBreaks = false;
}

// The quotes are listed among the break characters but always open a quoted
// part instead, so they never split a word.
bool ShellLexer::isWordBreak(char c) const noexcept {
  return c != '"' && c != '\'' && wordBreakChars.find(c) != std::string::npos;
}

// pos must be inside buf_ and on a line break; a CR LF pair is skipped as one.
size_t ShellLexer::skipLineBreak(size_t pos) const noexcept {
  if (buf_[pos] == '\r' && pos + 1 < buf_.size() && buf_[pos + 1] == '\n') return pos + 2;
  return pos + 1;
}

// Line breaks inside the quotes are dropped. A missing closing quote is no error: the part simply
// runs to the end of the input, as happens when the cursor stands inside a quoted value.
size_t ShellLexer::parseQuoted(size_t pos, bool single, std::string& word) {
  const char quote = single ? '\'' : '"';
  while (pos < buf_.size()) {
    const char c = buf_[pos];
    if (c == quote) return pos + 1;
    if (isLineBreak(c)) {
      pos = skipLineBreak(pos);
    } else if (c == '\\') {
      if (pos + 1 >= buf_.size()) return pos + 1;  // a lone backslash at the end is dropped
      const char d = buf_[pos + 1];
      // True when the backslash only escapes d and is left out. In double quotes \$ gives $, while
      // \n keeps both characters.
      const bool alone = single ? d == '\'' : (d == '"' || d == '$' || d == '\\' || d == '`');
      if (!alone) word += c;
      word += d;
      pos += 2;
    } else {
      word += c;
      ++pos;
    }
  }
  return pos;
}

std::optional<std::string> ShellLexer::getTok() {
  bool skipped = false;
  while (bufpos_ < buf_.size()) {
    const char c = buf_[bufpos_];
    if (c == ' ' || c == '\t') {
      ++bufpos_;
    } else if (isLineBreak(c)) {
      bufpos_ = skipLineBreak(bufpos_);
    } else if (c == '#') {
      while (bufpos_ < buf_.size() && !isLineBreak(buf_[bufpos_])) ++bufpos_;
    } else {
      break;
    }
    skipped = true;
  }
  if (bufpos_ >= buf_.size()) {
    // Blanks before the cursor mean that a new word has begun, so "app " yields "app" and then an
    // empty word. The next call skips nothing and returns nullopt, which ends the caller's loop.
    if (preserveTrailingWs && skipped) return std::string();
    return std::nullopt;
  }
  std::string word;
  while (bufpos_ < buf_.size()) {
    const char c = buf_[bufpos_];
    if (c == ' ' || c == '\t' || c == '#') break;
    if (isLineBreak(c)) {
      bufpos_ = skipLineBreak(bufpos_);
    } else if (c == '"' || c == '\'') {
      bufpos_ = parseQuoted(bufpos_ + 1, c == '\'', word);
    } else if (c == '\\') {
      if (bufpos_ + 1 < buf_.size()) word += buf_[bufpos_ + 1];
      bufpos_ += 2;
    } else if (isWordBreak(c)) {
      // A run of break characters becomes a word of its own, in two calls. For "--a=b" the first
      // call stops at "=" without consuming it, sets the flag and returns "--a"; the second sees
      // the flag, takes "=" and clears it; the third returns "b".
      if (!mergeWordBreaks) {
        mergeWordBreaks = true;
        break;
      }
      while (bufpos_ < buf_.size() && isWordBreak(buf_[bufpos_])) word += buf_[bufpos_++];
      mergeWordBreaks = false;
      break;
    } else {
      word += c;
      ++bufpos_;
    }
  }
  // A backslash as the last character moves bufpos_ two places, one past the end.
  if (bufpos_ > buf_.size()) bufpos_ = buf_.size();
  return word;
}

std::vector<std::string> splitCompletionLine(const std::optional<std::string>& compLine,
                                             const std::optional<std::string>& compPoint) {
  std::vector<std::string> words;
  if (!compLine || compLine->empty()) return words;
  const std::string_view line = *compLine;
  int64_t point = 0;
  if (compPoint) {
    const std::optional<int64_t> parsed = parseWholeInt(*compPoint);
    if (!parsed) return words;
    point = *parsed;
  }
  const int64_t len = int64_t(line.size());
  if (point < 0 || point > len) return words;
  // The shell puts the cursor before the character at COMP_POINT, so the word
  // being completed ends there. A point of 0 (also an unset COMP_POINT) still
  // lexes the first character, so a completion request never starts the node.
  const size_t count = size_t(std::max<int64_t>(point, 1));

  ShellLexer lexer;
  // Example: "app --po" with a point of 6 is cut to "app --", giving the words "app" and "--".
  lexer.open(line.substr(0, count), kCompletionBreaks, true);
  while (std::optional<std::string> tok = lexer.getTok()) words.push_back(std::move(*tok));
  return words;
}

void showMatchingOptions(const CmdInfo& cmd, std::string_view prefix, OptForms forms, std::string& out) {
  const bool wantLong = forms & uint8_t(OptForm::longForm);
  const bool wantShort = forms & uint8_t(OptForm::shortForm);
  for (const OptInfo& opt : cmd.opts) {
    bool takeLong = false, takeShort = false;
    if (prefix.empty()) {
      takeLong = takeShort = true;
    } else {
      takeLong = wantLong && !opt.name.empty() && startsWithIgnoreStyle(opt.name, prefix);
      takeShort = wantShort && !opt.abbr.empty() && startsWithIgnoreStyle(opt.abbr, prefix);
    }
    const std::string_view suffix = opt.typeName == "bool" ? "" : "=";
    // An option matched by both its forms is taken, and listed, twice.
    const int times = prefix.empty() ? 1 : int(takeLong) + int(takeShort);
    for (int t = 0; t < times; ++t) {
      // Prints each wanted form the option has, not just the one that matched. completeWords asks
      // for both forms only with an empty prefix, so its listings name an option once per command.
      if (wantLong && !opt.name.empty()) out.append("--").append(opt.name).append(suffix).append("\n");
      if (wantShort && !opt.abbr.empty()) out.append("-").append(opt.abbr).append(suffix).append("\n");
    }
  }
}

void completeWords(const CmdInfo& root, const std::vector<Completer>& completers,
                   const std::vector<std::string>& words, std::string& out) {
  if (words.empty()) return;
  std::vector<const CmdInfo*> stack{&root};
  // Starts at 1 because words[0] is the program name. The word under the cursor takes part too, so
  // a subcommand name typed in full is already entered.
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i].starts_with('-')) continue;
    if (const CmdInfo* sub = findSubCmd(*stack.back(), words[i])) stack.push_back(sub);
  }
  const size_t n = words.size();
  const std::string& cur = words[n - 1];
  // The size tests keep the program name from being taken for a preceding option.
  const std::string prev = n > 2 ? words[n - 2] : std::string();
  const std::string prevprev = n > 3 ? words[n - 3] : std::string();

  auto stripDashes = [](std::string_view s) {
    const size_t first = s.find_first_not_of('-');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };

  if (cur.starts_with('-')) {
    OptForms forms = uint8_t(OptForm::shortForm);
    if (cur.starts_with("--")) forms = uint8_t(OptForm::longForm);
    else if (cur == "-") forms = uint8_t(OptForm::longForm) | uint8_t(OptForm::shortForm);
    const std::string_view name = stripDashes(cur);
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) showMatchingOptions(**it, name, forms, out);
    return;
  }
  // Covers both "--name de" and "--name=de". The lexer splits the latter into "--name", "=" and
  // "de", so prev is "=" and the option is found in prevprev.
  if (prev.starts_with('-') || (prev == "=" && prevprev.starts_with('-'))) {
    const std::string_view optWord = stripDashes(prev.size() == 1 ? prevprev : prev);
    const OptInfo* opt = findOpt(stack, optWord);
    // An unknown option or one without a completer ends the request with no candidates, rather
    // than falling through to subcommand names.
    if (!opt || opt->idx < 0 || size_t(opt->idx) >= completers.size() || !completers[size_t(opt->idx)]) return;
    for (const std::string& candidate : completers[size_t(opt->idx)](cur)) out.append(candidate).append("\n");
    return;
  }
  if (const OptInfo* d = getSubCmdDiscriminator(*stack.back())) {
    for (const CmdInfo& sub : d->subCmds) {
      if (startsWithIgnoreStyle(sub.name, cur)) out.append(sub.name).append("\n");
    }
    return;
  }
  // Nothing narrower applies, so the options of the entered commands are listed, innermost command
  // first and without filtering by cur.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    showMatchingOptions(**it, "", uint8_t(OptForm::longForm) | uint8_t(OptForm::shortForm), out);
  }
}

}  // namespace optkit

// Bash-style programmable completion: the shell-word lexer for COMP_LINE and
// the listing of candidates for the word under the cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "optkit/defs.hpp"

namespace optkit {

// Splits a shell line into words; quotes, backslashes, comments and the
// word-break characters follow bash's completion rules.
class ShellLexer {
public:
  ShellLexer() = default;
  // Sets the lexer up over `input` (which ends at its first NUL byte).
  void open(std::string_view input, std::string_view wordBreakChars, bool preserveTrailingWs);

  // The next word, or nothing at the end of the input.
  std::optional<std::string> getTok();

  // Appends a quoted part that starts at `pos` (just after the opening
  // quote) to `word`; returns the position after the closing quote.
  size_t parseQuoted(size_t pos, bool single, std::string& word);

  bool preserveTrailingWs = false;
  bool mergeWordBreaks = false;
  std::string wordBreakChars;

private:
  bool isWordBreak(char c) const noexcept;
  size_t skipLineBreak(size_t pos) const noexcept;  // past a CR, LF or CR LF at pos

  std::string buf_;
  size_t bufpos_ = 0;
};

// The words of a pending completion request: empty when the line is unset or
// empty, or the point is not a position in it. Both values are the raw
// environment texts (nullopt when unset).
std::vector<std::string> splitCompletionLine(const std::optional<std::string>& compLine,
                                             const std::optional<std::string>& compPoint);

enum class OptForm : uint8_t { longForm = 1, shortForm = 2 };
using OptForms = uint8_t;  // OptForm bits

// Appends "--name" / "-x" lines (with "=" for options that take a value) of
// the options of cmd that match prefix.
void showMatchingOptions(const CmdInfo& cmd, std::string_view prefix, OptForms forms, std::string& out);

// The completion step: the candidates for the last of `words`, one per line.
// completers[i] belongs to the option with idx i (may be null).
void completeWords(const CmdInfo& root, const std::vector<Completer>& completers,
                   const std::vector<std::string>& words, std::string& out);

}  // namespace optkit

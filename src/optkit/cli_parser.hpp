// The command-line tokenizer: words in, option and argument tokens out.
//
// It knows nothing of any option table; the loader takes one token at a time
// and looks the names up itself. Every word list gives some token stream.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace optkit {

enum class CmdLineKind : uint8_t {
  cmdEnd = 0,          // no more tokens
  cmdArgument = 1,     // a plain word
  cmdLongOption = 2,   // two dashes and a name, with or without a value
  cmdShortOption = 3,  // one character of a "-" word, with or without a value
};

using CharSet = std::bitset<256>;

struct OptParser {
  size_t pos = 0;             // where the next token starts inside the current word
  bool inShortState = false;  // inside a cluster of short options such as -abc
  bool allowWhitespaceAfterColon = false;  // "--opt:" takes the next word as its value
  CharSet shortNoVal;         // short options that never take a value without a separator
  std::vector<std::string> longNoVal;  // long options that never take the next word
  std::vector<std::string> cmds;       // the words
  size_t idx = 0;             // the current word
  CmdLineKind kind = CmdLineKind::cmdEnd;
  std::string key;  // option name without dashes, or the whole argument word
  std::string val;  // option value; empty when there is none
};

OptParser initOptParser(std::vector<std::string> cmds, CharSet shortNoVal = {},
                        std::vector<std::string> longNoVal = {}, bool allowWhitespaceAfterColon = true);

// Reads the next token into kind, key and val; cmdEnd once the words are used up.
void next(OptParser& p);

// Reads a name from `start` (quoted in double quotes, or up to the first
// delimiter) into `name`; returns the index after it.
size_t parseWord(std::string_view word, size_t start, std::string& name, const CharSet& delimiters);

// The short-option step of next(), on the current word from p.pos.
void handleShortOption(OptParser& p, std::string_view word);

}  // namespace optkit

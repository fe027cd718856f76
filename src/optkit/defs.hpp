// Option descriptions: how the command-line layer sees a configuration record.
//
// One OptInfo per record field, grouped under a root CmdInfo, and one
// FieldSetter per field, all in the record's field order. The loader, the help
// text and the shell completion share these tables and the look-ups below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolbin/errors.hpp"

namespace optkit {

using toolbin::CatchableError;

// The recoverable error of the command-line layer.
TB_DECLARE_ERROR(ConfigurationError, CatchableError);

enum class OptKind : uint8_t {
  Discriminator = 0,  // an option whose value names a sub-command
  CliSwitch = 1,      // an ordinary named option
  Arg = 2,            // a field filled from positional arguments
};

struct CmdInfo;

struct OptInfo {
  std::string name;      // as typed after two dashes
  std::string abbr;      // one-dash form; empty when there is none
  std::string desc;      // help text; "%t" stands for the type name
  std::string typeName;  // value type shown by the help
  int64_t idx = 0;       // field index in the record, setters and counters
  bool hasDefault = false;
  OptKind kind = OptKind::CliSwitch;
  // Discriminator only:
  bool isCommand = false;
  bool isImplicitlySelectable = false;
  std::vector<CmdInfo> subCmds;
  int64_t defaultSubCmd = -1;  // position in subCmds, -1 for none
};

struct CmdInfo {
  std::string name;  // empty for the root command
  std::vector<OptInfo> opts;
  std::string shortHelpString;
};

// Offered values for a partly typed option value.
using Completer = std::vector<std::string> (*)(std::string_view prefix);

// One entry of the setter table. The setter stores the field's default when
// given no value, or parses the value text and stores the result; a parse
// failure throws and leaves the field as it was.
template <class Conf>
struct FieldSetter {
  std::string_view fieldName;
  void (*setter)(Conf& conf, std::optional<std::string_view> value);
  Completer completer;
  bool requiresInput;          // absent without a default is an error
  bool acceptsMultipleValues;  // may repeat
  bool secret = false;         // the value text is scrubbed from the command line once applied
};

// Style-insensitive equality: ASCII letters without regard to case, every "_"
// ignored on both sides, every other character exact.
bool eqIgnoreStyle(std::string_view a, std::string_view b) noexcept;

// Whether s starts with prefix under the same comparison.
bool startsWithIgnoreStyle(std::string_view s, std::string_view prefix) noexcept;

// The first option whose name, or non-empty short name, equals name.
const OptInfo* findOpt(const std::vector<OptInfo>& opts, std::string_view name) noexcept;
// Over several commands, the last one first.
const OptInfo* findOpt(const std::vector<const CmdInfo*>& activeCmds, std::string_view name) noexcept;

// The option that selects the command's sub-commands, or null.
const OptInfo* getSubCmdDiscriminator(const CmdInfo& cmd) noexcept;
const CmdInfo* findCmd(const std::vector<CmdInfo>& cmds, std::string_view name) noexcept;
const CmdInfo* findSubCmd(const CmdInfo& cmd, std::string_view name) noexcept;
// The idx of the first Arg option after position `after`, or -1.
int64_t getNextArgIdx(const CmdInfo& cmd, int64_t after) noexcept;

}  // namespace optkit

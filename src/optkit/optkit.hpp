// The configuration loader: command-line words in, a filled record out.
//
// It knows the record only through its option table and setter table
// (optkit/defs.hpp). It prints help and shell completions on request and
// reports every problem on stderr; in a real process those paths end the
// process (status 0 for help and completions, 1 for errors).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "optkit/defs.hpp"

namespace optkit {

// What the loader takes from its surroundings; a real process fills it from
// the environment, the terminal and /proc (processLoadEnv), tests and fuzzers
// fill it themselves.
struct LoadEnv {
  std::optional<std::string> compLine;   // COMP_LINE, nullopt when unset
  std::optional<std::string> compPoint;  // COMP_POINT, nullopt when unset
  std::function<int64_t()> terminalWidth;  // asked only when the help is shown; null means 80
  std::string appInvocation;             // program name for help and messages
  // Called once a secret option value has been applied, with the word index,
  // the offset of the value in that word and its length, so that the caller
  // can overwrite its own copy of the words (e.g. the process arguments).
  std::function<void(size_t word, size_t offset, size_t length)> scrubSecret;
};

// How a load run ended when it did not return a record.
struct LoadOutcome {
  std::optional<int> exitStatus;  // set when the run asks the process to end
  std::string out;                // text for stdout
  std::string err;                // text for stderr
};

// A FieldSetter bound to one record.
struct FieldOps {
  std::string_view fieldName;
  std::function<void(std::optional<std::string_view>)> set;
  Completer completer = nullptr;
  bool requiresInput = false;
  bool acceptsMultipleValues = false;
  bool secret = false;
};

// A check of the complete record after the defaults: the index of the field
// to blame and the message, or nothing when the record is fine.
using RecordCheck = std::function<std::optional<std::pair<size_t, std::string>>()>;

struct LoadOptions {
  std::string version;  // "--version" prints it; empty disables the option
  std::string banner;   // shown before the usage text
  bool quitOnFailure = true;  // false: errors throw ConfigurationError instead
};

// The loader on bound tables. Fills the record through `fields`, or returns
// the outcome of a run that ends the process; with quitOnFailure false the
// error paths throw ConfigurationError (empty message) instead.
LoadOutcome loadCore(std::vector<std::string> cmdLine, const LoadOptions& options, const std::vector<OptInfo>& opts,
                     const std::vector<FieldOps>& fields, const RecordCheck& check, const LoadEnv& env);

// The environment of this process: COMP_LINE, COMP_POINT, the terminal width
// and the executable's name.
LoadEnv processLoadEnv();

// Writes the outcome to stdout and stderr and ends the process with its
// status (status 1 when a write fails).
[[noreturn]] void finishProcess(const LoadOutcome& outcome);

template <class Conf>
struct ConfTables {
  std::vector<OptInfo> opts;
  std::vector<FieldSetter<Conf>> fields;
  // Cross-field check of the finished record; may be empty.
  std::function<std::optional<std::pair<size_t, std::string>>(const Conf&)> check;
};

// Resets `conf` to its zero value and fills it from the words.
template <class Conf>
LoadOutcome tryLoad(std::vector<std::string> cmdLine, const LoadOptions& options, const ConfTables<Conf>& tables,
                    Conf& conf, const LoadEnv& env) {
  conf = Conf{};
  std::vector<FieldOps> ops;
  ops.reserve(tables.fields.size());
  for (const FieldSetter<Conf>& f : tables.fields) {
    ops.push_back(FieldOps{f.fieldName,
                           [&conf, setter = f.setter](std::optional<std::string_view> v) { setter(conf, v); },
                           f.completer, f.requiresInput, f.acceptsMultipleValues, f.secret});
  }
  RecordCheck check;
  if (tables.check) check = [&conf, &tables] { return tables.check(conf); };
  return loadCore(std::move(cmdLine), options, tables.opts, ops, check, env);
}

// The process entry's loader: the words are argv[1..]; a secret value is
// overwritten in argv once applied. Returns only with a filled record.
template <class Conf>
void load(int argc, char** argv, const LoadOptions& options, const ConfTables<Conf>& tables, Conf& conf) {
  std::vector<std::string> words;
  words.reserve(argc > 1 ? size_t(argc - 1) : 0);  // no reallocation leaves stray copies behind
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  LoadEnv env = processLoadEnv();
  env.scrubSecret = [argc, argv](size_t word, size_t offset, size_t length) {
    if (word + 1 >= size_t(argc)) return;
    char* w = argv[word + 1];
    for (size_t i = 0; i < length && w[offset + i] != '\0'; ++i) w[offset + i] = 'x';
  };
  LoadOutcome outcome = tryLoad(std::move(words), options, tables, conf, env);
  if (outcome.exitStatus) finishProcess(outcome);
}

}  // namespace optkit

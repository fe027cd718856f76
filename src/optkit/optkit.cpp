/*
 * Turns command-line words into calls on the setter table and gathers help, completions and error
 * text in a LoadOutcome instead of printing them. loadCore runs a Loader, which answers a pending
 * completion request first and otherwise applies the words in order, fills in defaults and runs
 * the record check. These steps share the list of entered commands, a use counter per field and
 * the position of the next plain argument. A run that must end throws Quit, which loadCore turns
 * into the exit status; finishProcess then writes the text and exits.
 */
#include "optkit/optkit.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "optkit/cli_parser.hpp"
#include "optkit/detail/ansi.hpp"
#include "optkit/help.hpp"
#include "optkit/shell_completion.hpp"
#include "toolbin/bytes.hpp"

namespace optkit {

namespace {

using detail::kBlue;
using detail::kReset;

// Ends a run: the status the process should exit with. Not an Error, so no
// handler of the caller's can swallow it.
struct Quit {
  int status;
};

void burnString(std::string& s) noexcept {
  if (!s.empty()) toolbin::burnMem(s.data(), s.size());
}

class Loader {
public:
  Loader(const LoadOptions& options, const std::vector<OptInfo>& opts, const std::vector<FieldOps>& fields,
         const LoadEnv& env, LoadOutcome& outcome)
      : options_(options), fields_(fields), env_(env), outcome_(outcome), counters_(fields.size(), 0) {
    // active_ points at this member, so a Loader must stay where it was built; a copy would keep a
    // pointer to the old object.
    root_.opts = opts;
    for (const OptInfo& opt : root_.opts) {
      TB_ASSERT(opt.idx >= 0 && size_t(opt.idx) < fields.size(), "option table and setter table disagree");
    }
    active_.push_back(&root_);
    argIdx_ = getNextArgIdx(root_, -1);
  }

  // Returns normally when the record is complete; throws Quit otherwise.
  void run(std::vector<std::string> cmdLine, const RecordCheck& check) {
    const std::vector<std::string> words = splitCompletionLine(env_.compLine, env_.compPoint);
    if (!words.empty()) {
      std::vector<Completer> completers;
      for (const FieldOps& f : fields_) completers.push_back(f.completer);
      completeWords(root_, completers, words, outcome_.out);
      throw Quit{0};
    }

    OptParser p = initOptParser(std::move(cmdLine), {}, {}, true);
    // The parser's copy of the words may hold a secret: wipe it on every way out.
    struct Wipe {
      OptParser& p;
      ~Wipe() {
        // wipe is declared after p and so destroyed before it, while the strings still exist, also
        // when Quit or an error unwinds the stack.
        for (std::string& w : p.cmds) burnString(w);
        burnString(p.val);
      }
    } wipe{p};

    for (next(p); p.kind != CmdLineKind::cmdEnd; next(p)) {
      if (p.kind == CmdLineKind::cmdArgument) {
        handleArgument(p);
      } else {
        handleOption(p);
      }
    }

    // With no subcommand given, the default one is entered before the missing options are
    // processed, so that its own required options and defaults are covered too.
    if (const OptInfo* d = getSubCmdDiscriminator(*active_.back());
        d && validDefault(*d) && counters_[size_t(d->idx)] == 0) {
      activate(*d, d->subCmds[size_t(d->defaultSubCmd)]);
    }
    // Activation may grow the list; walk it by index.
    for (size_t i = 0; i < active_.size(); ++i) processMissingOpts(*active_[i]);

    if (check) {
      if (std::optional<std::pair<size_t, std::string>> problem = check()) {
        TB_ASSERT(problem->first < fields_.size());
        setterFailure(problem->first, problem->second);
      }
    }
  }

private:
  static bool validDefault(const OptInfo& d) noexcept {
    return d.defaultSubCmd >= 0 && size_t(d.defaultSubCmd) < d.subCmds.size();
  }

  // Either throws Quit or returns false, so the callers ignore the result. They call it before
  // their own lookup, so help wins over an option or subcommand of that name.
  bool isHelpOrVersion(const std::string& key) {
    if (eqIgnoreStyle(key, "help")) {
      HelpAppInfo info;
      info.appInvocation = env_.appInvocation;
      info.copyrightBanner = options_.banner;
      info.terminalWidth = env_.terminalWidth ? env_.terminalWidth() : 80;
      renderHelp(info, active_, outcome_.out);
      throw Quit{0};
    }
    if (!options_.version.empty() && eqIgnoreStyle(key, "version")) {
      outcome_.out.append(options_.version).append("\n").append(kReset);
      throw Quit{0};
    }
    return false;
  }

  void handleOption(OptParser& p) {
    isHelpOrVersion(p.key);
    const OptInfo* opt = findOpt(active_, p.key);
    if (!opt) {
      const OptInfo* d = getSubCmdDiscriminator(*active_.back());
      if (d && validDefault(*d)) {
        const CmdInfo& sub = d->subCmds[size_t(d->defaultSubCmd)];
        // Searched before activate runs, so an unknown option does not set the discriminator on
        // its way to the error.
        if (const OptInfo* o = findOpt(sub.opts, p.key)) {
          activate(*d, sub);
          opt = findOpt(active_, p.key);
          if (!opt) opt = o;
        }
      }
    }
    if (!opt) fail("Unrecognized option '" + p.key + "'");
    const size_t i = size_t(opt->idx);
    const bool scrub = fields_[i].secret && !p.val.empty();
    // Example: for the word "--key=abc" with the value "abc", offset is 9 - 3 = 6 and three
    // characters are overwritten. p.val goes last because the steps before it still read its size.
    auto scrubValue = [&] {
      if (!scrub) return;
      // A non-empty value is always the tail of the word just consumed.
      const size_t word = p.idx - 1;
      const size_t offset = p.cmds[word].size() - p.val.size();
      toolbin::burnMem(p.cmds[word].data() + offset, p.val.size());
      if (env_.scrubSecret) env_.scrubSecret(word, offset, p.val.size());
      burnString(p.val);
    };
    if (!fields_[i].acceptsMultipleValues && counters_[i] != 0) {
      scrubValue();  // a refused repeat of a secret is hidden all the same
      fail("The options '" + p.key + "' should not be specified more than once");
    }
    applyValue(i, p.val, scrubValue);
  }

  // A subcommand name takes precedence over a positional argument. The word "help" is special here
  // only while the innermost command has a discriminator; otherwise it is ordinary argument text.
  void handleArgument(OptParser& p) {
    const OptInfo* d = getSubCmdDiscriminator(*active_.back());
    if (d) {
      isHelpOrVersion(p.key);
      if (const CmdInfo* sub = findCmd(d->subCmds, p.key)) {
        activate(*d, *sub);
        return;
      }
    }
    if (argIdx_ < 0) fail(noMoreArgsError(*active_.back()));
    const size_t i = size_t(argIdx_);
    TB_ASSERT(i < fields_.size());
    applyValue(i, p.key, [] {});
    // A field that takes several values keeps its place and receives the following plain words
    // too; a single-valued one hands over to the next argument.
    if (!fields_[i].acceptsMultipleValues) argIdx_ = getNextArgIdx(*active_.back(), argIdx_);
  }

  // Runs the setter, then afterSet, and only then reports a failure, so a secret is wiped even
  // when its setter refused it. The counter rises only on success, because setterFailure does not
  // return.
  template <class AfterSet>
  void applyValue(size_t i, std::string_view value, AfterSet&& afterSet) {
    bool failed = false;
    std::string message;
    try {
      fields_[i].set(value);
    } catch (const std::exception& e) {
      failed = true;
      message = e.what();
    } catch (...) {
      failed = true;
    }
    afterSet();
    if (failed) setterFailure(i, message);
    ++counters_[i];
  }

  // Stores the subcommand's name through the discriminator's setter, which also counts as a use of
  // that field. Plain words then fill the subcommand's arguments; those of the outer command still
  // unfilled are left to processMissingOpts.
  void activate(const OptInfo& d, const CmdInfo& sub) {
    applyValue(size_t(d.idx), sub.name, [] {});
    active_.push_back(&sub);
    argIdx_ = getNextArgIdx(sub, -1);
  }

  // Fields already set are skipped. An optional field without a default is not touched, so it
  // keeps what the record held before.
  void processMissingOpts(const CmdInfo& cmd) {
    for (const OptInfo& opt : cmd.opts) {
      const size_t i = size_t(opt.idx);
      if (counters_[i] != 0) continue;
      if (fields_[i].requiresInput && !opt.hasDefault) {
        fail("The required option '" + opt.name + "' was not specified");
      }
      // Outside the setter-failure report on purpose: a default that cannot
      // be applied is a fault of the program, not of the command line.
      if (opt.hasDefault) fields_[i].set(std::nullopt);
    }
  }

  std::string noMoreArgsError(const CmdInfo& cmd) const {
    std::string msg = cmd.name.empty() ? env_.appInvocation : "The command '" + cmd.name + "'";
    msg += " does not accept";
    if (!cmd.opts.empty() && cmd.opts.back().kind == OptKind::Arg) msg += " additional";
    msg += " arguments";
    return msg;
  }

  // With quitOnFailure off the message is dropped, and ConfigurationError passes through loadCore,
  // which catches Quit alone.
  [[noreturn]] void fail(const std::string& message) {
    if (!options_.quitOnFailure) throw ConfigurationError("");
    outcome_.err.append(message).append(kReset).append("\n");
    suggestCallingHelp();
  }

  [[noreturn]] void setterFailure(size_t field, const std::string& message) {
    if (!options_.quitOnFailure) throw ConfigurationError("");
    outcome_.err.append("Error while processing the '").append(kBlue).append(fields_[field].fieldName);
    outcome_.err.append(kReset).append("' parameter:\n").append(message).append(kReset).append("\n");
    suggestCallingHelp();
  }

  [[noreturn]] void suggestCallingHelp() {
    outcome_.err.append(suggestCallingHelpText(env_.appInvocation));
    throw Quit{1};
  }

  const LoadOptions& options_;
  const std::vector<FieldOps>& fields_;
  const LoadEnv& env_;
  LoadOutcome& outcome_;
  std::vector<int64_t> counters_;
  CmdInfo root_;
  // Entered commands, outermost first; back() is the one whose subcommands and arguments are
  // matched next.
  std::vector<const CmdInfo*> active_;
  // Field index that the next plain word fills; negative when no argument is left.
  int64_t argIdx_ = -1;
};

// write may take only part of the text, so the loop goes on with the rest. A return of 0 counts as
// failure, which rules out looping without progress.
bool writeAll(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(size_t(n));
  }
  return true;
}

std::optional<std::string> envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

LoadOutcome loadCore(std::vector<std::string> cmdLine, const LoadOptions& options, const std::vector<OptInfo>& opts,
                     const std::vector<FieldOps>& fields, const RecordCheck& check, const LoadEnv& env) {
  LoadOutcome outcome;
  Loader loader(options, opts, fields, env, outcome);
  try {
    loader.run(std::move(cmdLine), check);
  } catch (const Quit& q) {
    outcome.exitStatus = q.status;
  }
  return outcome;
}

LoadEnv processLoadEnv() {
  LoadEnv env;
  env.compLine = envText("COMP_LINE");
  env.compPoint = envText("COMP_POINT");
  env.terminalWidth = [] { return terminalWidth(); };
  env.appInvocation = appInvocationName();
  return env;
}

void finishProcess(const LoadOutcome& outcome) {
  // A closed pipe is a failed write (status 1), not a silent death by signal.
  ::signal(SIGPIPE, SIG_IGN);
  // Text still buffered by stdio goes out first, so it does not land after the direct writes
  // below.
  std::fflush(stdout);
  bool ok = writeAll(STDOUT_FILENO, outcome.out);
  // writeAll stands left of && so that the error text is attempted even after stdout failed.
  ok = writeAll(STDERR_FILENO, outcome.err) && ok;
  std::exit(ok ? outcome.exitStatus.value_or(0) : 1);
}

}  // namespace optkit

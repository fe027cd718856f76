/*
 * Builds the usage text from the option tables and finds out how wide it may be. renderHelp works
 * out the column layout for the last active command, stores it in HelpAppInfo and hands that to a
 * HelpWriter, which appends to the caller's string and descends into sub-commands. The queries on
 * the tables rely on their order: switches first, then a command discriminator, then positional
 * arguments. Widths are counted in code points, and the colour sequences are left out of the
 * count.
 */
#include "optkit/help.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "optkit/detail/ansi.hpp"
#include "optkit/parsers.hpp"

namespace optkit {

namespace {

using namespace detail;  // the colour sequences

// -1: the descriptor is no terminal; otherwise its column count.
int64_t windowColumns(int fd) noexcept {
  // A terminal may report 0 columns, which differs from the -1 of a failed call: terminalWidth
  // stops at the first descriptor that answers, whatever the number.
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return -1;
  return ws.ws_col;
}

bool isUtf8Continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts the bytes that start a UTF-8 sequence, so a two-byte letter counts as one.
int64_t codePoints(std::string_view s) noexcept {
  int64_t n = 0;
  for (char c : s) n += isUtf8Continuation(c) ? 0 : 1;
  return n;
}

bool isWrapSeparator(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Callers pass a column width minus a text length, which is negative for a long name; cast to
// size_t, that would ask for a huge string.
void appendBlanks(std::string& out, int64_t n) {
  if (n > 0) out.append(size_t(n), ' ');
}

// Holds references only, so both objects must outlive it, and the layout fields of info must be
// set before the first write.
struct HelpWriter {
  HelpAppInfo& info;
  std::string& out;

  void writeDesc(std::string_view desc) {
    // The 7 is one leading blank, four places for "-x, " and the two blanks before the
    // description; the dashes of the name are part of namesWidth.
    const int64_t indent = info.namesWidth + 7;
    const int64_t width = info.terminalWidth - indent;
    // With namesWidth 24 the indent is 31, so 80 columns leave 49 and the text goes beside the
    // name. At 66 columns only 35 are left, and it moves to lines of its own below.
    if (width > 35) {
      out.append("  ");
      out.append(wrapWords(desc, width, "\n" + std::string(size_t(indent), ' ')));
    } else {
      out.append("\n ");
      out.append(wrapWords(desc, info.terminalWidth - 2, "\n "));
    }
    out.append(kReset);
  }

  void describeInvocation(const CmdInfo& cmd, const std::string& invocation) {
    out.append(kBright).append("\n").append(kCyan).append(invocation).append(kReset);
    if (!cmd.opts.empty()) {
      if (hasOpts(cmd)) out.append(" [OPTIONS]...");
      if (getSubCmdDiscriminator(cmd)) out.append(" command");
      if (hasArgs(cmd)) {
        for (size_t i = firstArgIdx(cmd); i < cmd.opts.size(); ++i) {
          out.append(" <").append(cmd.opts[i].name).append(">").append(kReset);
        }
      }
    }
    out.append("\n");
    if (hasArgs(cmd)) {
      for (size_t i = firstArgIdx(cmd); i < cmd.opts.size(); ++i) {
        const OptInfo& arg = cmd.opts[i];
        // An argument without a description appears in the usage line only.
        if (arg.desc.empty()) continue;
        const std::string label = "<" + humaneName(arg) + ">";
        out.append(label);
        appendBlanks(out, info.namesWidth + 6 - codePoints(label));
        out.append(kReset);
        writeDesc(arg.desc);
      }
    }
  }

  // The modes differ in the heading: normal prints a full one, conditional finishes the "When x =
  // y" line that the caller began, and defaultCmd prints none, so the options carry on the
  // parent's list.
  enum class Mode { normal, defaultCmd, conditional };

  void describeOptions(const CmdInfo& cmd, Mode mode, const std::string& invocation) {
    if (hasOpts(cmd)) {
      if (mode == Mode::normal) out.append("\nThe following options are available:\n\n");
      else if (mode == Mode::conditional) out.append(", the following additional options are available:\n\n");
      for (const OptInfo& opt : cmd.opts) {
        if (!isCliSwitch(opt)) continue;
        out.append(" ");
        if (!opt.abbr.empty()) {
          out.append(kBlue).append(kBright).append("-").append(opt.abbr).append(", ").append(kReset);
        } else if (info.hasAbbrs) {
          // Keeps the long names aligned with those that follow a one-letter short form.
          out.append("    ");
        }
        if (!opt.name.empty()) {
          out.append(kBlue).append(kBright).append("--").append(opt.name);
          appendBlanks(out, info.namesWidth - 2 - codePoints(opt.name));
          out.append(kReset);
        } else {
          appendBlanks(out, info.namesWidth + 2);
          out.append(kReset);
        }
        if (!opt.desc.empty()) {
          std::string desc = opt.desc;
          // The search goes on behind the inserted text, so a type name that itself holds "%t"
          // cannot make the loop run forever.
          for (size_t at = desc.find("%t"); at != std::string::npos; at = desc.find("%t", at + opt.typeName.size())) {
            desc.replace(at, 2, opt.typeName);
          }
          writeDesc(desc);
        }
        out.append("\n");
        // Command discriminators were skipped by isCliSwitch above, so this one is set like an
        // option. The options that each of its values unlocks are listed right below it, by
        // recursion.
        if (opt.kind == OptKind::Discriminator) {
          for (size_t s = 0; s < opt.subCmds.size(); ++s) {
            const CmdInfo& sub = opt.subCmds[s];
            if (!hasOpts(sub)) continue;
            out.append("\nWhen ").append(kBright).append(kBlue).append(humaneName(opt)).append(kReset);
            out.append(" = ").append(kGreen).append(sub.name).append(kReset);
            if (int64_t(s) == opt.defaultSubCmd) out.append(" (default)");
            describeOptions(sub, Mode::conditional, invocation);
          }
        }
      }
    }
    if (const OptInfo* d = getSubCmdDiscriminator(cmd)) {
      // defaultSubCmd is -1 when there is no default, so both bounds are checked before it serves
      // as an index.
      const bool hasDefault = d->defaultSubCmd >= 0 && size_t(d->defaultSubCmd) < d->subCmds.size();
      if (hasDefault) describeOptions(d->subCmds[size_t(d->defaultSubCmd)], Mode::defaultCmd, invocation);
      out.append(kYellow).append("\nAvailable sub-commands:\n").append(kReset);
      for (size_t s = 0; s < d->subCmds.size(); ++s) {
        // The options of the default sub-command have just been listed as part of this command.
        if (hasDefault && int64_t(s) == d->defaultSubCmd) continue;
        const CmdInfo& sub = d->subCmds[s];
        const std::string subInvocation = invocation + " " + sub.name;
        describeInvocation(sub, subInvocation);
        describeOptions(sub, Mode::normal, subInvocation);
      }
    }
  }
};

}  // namespace

// readlink adds no terminating zero, so the string is built from the returned length. If the call
// fails, the name is empty.
std::string appInvocationName() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  std::string path = n > 0 ? std::string(buf, size_t(n)) : std::string();
  std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  // A dot in first place is kept, so .tool stays whole, while tool.bin becomes tool and a.b.c
  // becomes a.b.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

int64_t chooseTerminalWidth(int64_t terminalColumns, const char* columns) noexcept {
  if (terminalColumns > 0) return terminalColumns;
  if (columns && *columns) {
    if (const std::optional<int64_t> v = parseLeadingInt(columns); v && *v > 0) return *v;
  }
  return 80;
}

int64_t terminalWidth() {
  int64_t cols = 0;
  bool answered = false;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    const int64_t c = windowColumns(fd);
    if (c < 0) continue;
    answered = true;
    cols = c;
    break;
  }
  // The standard streams may all be redirected, or the one that answered may report 0, so the
  // controlling terminal is asked too.
  if (!answered || cols <= 0) {
    char path[L_ctermid];
    if (::ctermid(path) && path[0]) {
      const int fd = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) {
        // Turns the -1 of a failed query into 0, the value that chooseTerminalWidth takes as "not
        // reported".
        cols = std::max<int64_t>(windowColumns(fd), 0);
        ::close(fd);
      }
    }
  }
  return chooseTerminalWidth(cols, std::getenv("COLUMNS"));
}

// A discriminator that is no command is typed as a named option, so it counts as a switch.
bool isCliSwitch(const OptInfo& opt) noexcept {
  return opt.kind == OptKind::CliSwitch || (opt.kind == OptKind::Discriminator && !opt.isCommand);
}

// Includes the options that depend on a switch's value, since they share the listing. Options
// below a command discriminator are not counted, so a longer name there can run past the column.
int64_t maxNameLen(const CmdInfo& cmd) noexcept {
  int64_t best = 0;
  for (const OptInfo& opt : cmd.opts) {
    if (!isCliSwitch(opt)) continue;
    best = std::max(best, codePoints(opt.name));
    if (opt.kind == OptKind::Discriminator) {
      for (const CmdInfo& sub : opt.subCmds) best = std::max(best, maxNameLen(sub));
    }
  }
  return best;
}

bool hasAbbrs(const CmdInfo& cmd) noexcept {
  for (const OptInfo& opt : cmd.opts) {
    if (!isCliSwitch(opt)) continue;
    if (!opt.abbr.empty()) return true;
    if (opt.kind == OptKind::Discriminator) {
      for (const CmdInfo& sub : opt.subCmds) {
        if (hasAbbrs(sub)) return true;
      }
    }
  }
  return false;
}

// Looks at the first entry only, and hasArgs at the last, which is enough as long as switches lead
// the table and arguments close it.
bool hasOpts(const CmdInfo& cmd) noexcept { return !cmd.opts.empty() && isCliSwitch(cmd.opts.front()); }

bool hasArgs(const CmdInfo& cmd) noexcept { return !cmd.opts.empty() && cmd.opts.back().kind == OptKind::Arg; }

// Walks back over the closing run of arguments; without one the result is opts.size(), and a loop
// starting there does nothing.
size_t firstArgIdx(const CmdInfo& cmd) noexcept {
  size_t i = cmd.opts.size();
  while (i > 0 && cmd.opts[i - 1].kind == OptKind::Arg) --i;
  return i;
}

// The result refers to a string inside opt and must not outlive it.
const std::string& humaneName(const OptInfo& opt) noexcept { return opt.name.empty() ? opt.abbr : opt.name; }

// With width 6, "aa bbb cc" gives "aa bbb" and "cc": after bbb no room is left, so the blank
// before cc is dropped and cc opens a new line.
std::string wrapWords(std::string_view text, int64_t width, std::string_view newLine) {
  std::string out;
  int64_t left = width;
  std::string_view lastSep;
  size_t i = 0;
  while (i < text.size()) {
    const bool sep = isWrapSeparator(text[i]);
    size_t j = i;
    while (j < text.size() && isWrapSeparator(text[j]) == sep) ++j;
    const std::string_view run = text.substr(i, j - i);
    i = j;
    if (sep) {
      // The separator is held back until the next word is known to fit, so blanks at a line break
      // or at the end of the text are not written.
      lastSep = run;
      left -= codePoints(run);
      continue;
    }
    const int64_t len = codePoints(run);
    if (len <= left) {
      out.append(lastSep).append(run);
      left -= len;
    } else if (len > width) {
      // Too long for any line: break it, one character at a time.
      for (size_t k = 0; k < run.size();) {
        // With width 3, abcdefg becomes abc, def and g. A width of 0 or less puts each character
        // on its own line, yet the loop still ends because k always advances.
        if (left <= 0) {
          out.append(newLine);
          left = width;
        }
        // Takes the continuation bytes along, so that a break never splits a UTF-8 character.
        size_t m = k + 1;
        while (m < run.size() && isUtf8Continuation(run[m])) ++m;
        out.append(run.substr(k, m - k));
        --left;
        k = m;
      }
    } else {
      out.append(newLine).append(run);
      left = width - len;
    }
    lastSep = {};
  }
  return out;
}

void renderHelp(HelpAppInfo& appInfo, const std::vector<const CmdInfo*>& activeCmds, std::string& out) {
  // The last entry is the command described, so an empty list leaves out untouched.
  if (activeCmds.empty()) return;
  if (!appInfo.copyrightBanner.empty()) out.append(appInfo.copyrightBanner).append("\n\n").append(kReset);
  const CmdInfo& cmd = *activeCmds.back();
  appInfo.maxNameLen = maxNameLen(cmd);
  appInfo.hasAbbrs = hasAbbrs(cmd);
  // Caps the name column: a longest name of 10 gives 16, one of 30 gives 24, so a single long name
  // cannot squeeze the descriptions.
  appInfo.namesWidth = std::min<int64_t>(appInfo.maxNameLen, 18) + 6;
  std::string invocation = appInfo.appInvocation;
  // Starts at 1 because the first entry is the root command, whose name is empty; appInvocation
  // stands for it.
  for (size_t i = 1; i < activeCmds.size(); ++i) invocation.append(" ").append(activeCmds[i]->name);
  out.append(kYellow).append("Usage: \n").append(kReset);
  HelpWriter w{appInfo, out};
  w.describeInvocation(cmd, invocation);
  w.describeOptions(cmd, HelpWriter::Mode::normal, invocation);
  out.append("\n");
}

std::string suggestCallingHelpText(std::string_view appInvocation) {
  std::string s = "Try ";
  s.append(kCyan).append(appInvocation).append(" --help").append(kReset).append(" for more information.\n");
  return s;
}

}  // namespace optkit

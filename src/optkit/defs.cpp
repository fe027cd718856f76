/*
 * Compares names without regard to style and looks up options and commands in the description
 * tables. The look-ups build on eqIgnoreStyle and return pointers into the caller's tables, or
 * null, so a result lasts only as long as the table stays unchanged.
 */
#include "optkit/defs.hpp"

namespace optkit {

namespace {

constexpr char lowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

size_t skipUnderscores(std::string_view s, size_t i) noexcept {
  while (i < s.size() && s[i] == '_') ++i;
  return i;
}

}  // namespace

// Underscores are skipped before the end test, so trailing ones do not matter: log_level equals
// LogLevel_. A dash is an ordinary character, so log-level differs from both.
bool eqIgnoreStyle(std::string_view a, std::string_view b) noexcept {
  size_t i = 0, j = 0;
  for (;;) {
    i = skipUnderscores(a, i);
    j = skipUnderscores(b, j);
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (lowerAscii(a[i]) != lowerAscii(b[j])) return false;
    ++i;
    ++j;
  }
}

bool startsWithIgnoreStyle(std::string_view s, std::string_view prefix) noexcept {
  size_t i = 0, j = 0;
  for (;;) {
    i = skipUnderscores(s, i);
    j = skipUnderscores(prefix, j);
    // The prefix is tested first, so an empty one, or one of underscores alone, matches every
    // string.
    if (j == prefix.size()) return true;
    if (i == s.size()) return false;
    if (lowerAscii(s[i]) != lowerAscii(prefix[j])) return false;
    ++i;
    ++j;
  }
}

const OptInfo* findOpt(const std::vector<OptInfo>& opts, std::string_view name) noexcept {
  for (const OptInfo& opt : opts) {
    if (eqIgnoreStyle(opt.name, name)) return &opt;
    // Without the empty test, an empty name would match the first option that has no short form.
    if (!opt.abbr.empty() && eqIgnoreStyle(opt.abbr, name)) return &opt;
  }
  return nullptr;
}

const OptInfo* findOpt(const std::vector<const CmdInfo*>& activeCmds, std::string_view name) noexcept {
  // Going backwards lets a sub-command's option hide one of the same name in its parent.
  for (auto it = activeCmds.rbegin(); it != activeCmds.rend(); ++it) {
    if (const OptInfo* opt = findOpt((*it)->opts, name)) return opt;
  }
  return nullptr;
}

// Only the last option that is not an Arg is looked at, so a command discriminator has to stand
// directly before the positional arguments, or at the end if there are none.
const OptInfo* getSubCmdDiscriminator(const CmdInfo& cmd) noexcept {
  for (auto it = cmd.opts.rbegin(); it != cmd.opts.rend(); ++it) {
    if (it->kind == OptKind::Arg) continue;
    return (it->kind == OptKind::Discriminator && it->isCommand) ? &*it : nullptr;
  }
  return nullptr;
}

const CmdInfo* findCmd(const std::vector<CmdInfo>& cmds, std::string_view name) noexcept {
  for (const CmdInfo& cmd : cmds) {
    if (eqIgnoreStyle(cmd.name, name)) return &cmd;
  }
  return nullptr;
}

const CmdInfo* findSubCmd(const CmdInfo& cmd, std::string_view name) noexcept {
  const OptInfo* d = getSubCmdDiscriminator(cmd);
  return d ? findCmd(d->subCmds, name) : nullptr;
}

// `after` is a position in cmd.opts, while the result is the idx field of the option found. Pass
// -1 to start at the first option; lower values do the same.
int64_t getNextArgIdx(const CmdInfo& cmd, int64_t after) noexcept {
  const int64_t n = int64_t(cmd.opts.size());
  for (int64_t i = after < -1 ? 0 : after + 1; i < n; ++i) {
    if (cmd.opts[size_t(i)].kind == OptKind::Arg) return cmd.opts[size_t(i)].idx;
  }
  return -1;
}

}  // namespace optkit

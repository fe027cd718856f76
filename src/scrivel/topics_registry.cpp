/*
 * Decides whether a log statement passes, from one global level and the state and level of each of
 * its topics. A single Registry behind one mutex holds the topics by name, the counts of Enabled
 * and Required topics and the global level. topicsMatch reads these under the lock; the setters
 * change them and then refresh gLowestPassingLevel, a lower bound kept outside the lock. Records
 * created here are never freed, so references handed out stay valid.
 */
#include "scrivel/topics_registry.hpp"

#include "toolbin/errors.hpp"

#include <algorithm>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace scrivel {

namespace detail {
std::atomic<uint8_t> gLowestPassingLevel{0};
}

namespace {

// The kernel id, not the one a test may fix for log lines.
int64_t kernelThreadId() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

struct Registry {
  std::mutex lock;
  std::unordered_map<std::string, LogTopic*> topicStates;
  std::vector<LogTopic*> knownRecords;  // every record ever entered, for the fast path
  LogLevel activeLevel = LogLevel::NONE;
  int64_t totalEnabledTopics = 0;
  int64_t totalRequiredTopics = 0;
  int64_t mainThreadId = 0;

  // The thread that first reaches registry() counts as the main thread for registerTopic's check,
  // so initTopicsRegistry must run there before another thread logs.
  Registry() : mainThreadId(kernelThreadId()) { topicStates.reserve(64); }

  // Caller holds the lock.
  void refreshLowestLevel() {
    // Takes the lowest of the global level and the topics' own levels: global INFO (3) with one
    // topic at DEBUG (2) gives 2. Topics at NONE are left out because they follow the global
    // level.
    uint8_t lowest = static_cast<uint8_t>(activeLevel);
    for (const LogTopic* t : knownRecords)
      if (t->logLevel != LogLevel::NONE) lowest = std::min(lowest, static_cast<uint8_t>(t->logLevel));
    detail::gLowestPassingLevel.store(lowest, std::memory_order_relaxed);
  }

  void remember(LogTopic* t) {
    if (std::find(knownRecords.begin(), knownRecords.end(), t) == knownRecords.end())
      knownRecords.push_back(t);
    refreshLowestLevel();
  }
};

// Lives until the process ends, never destroyed, so statements stay safe
// during exit().
Registry& registry() {
  static Registry* const r = new Registry();
  return *r;
}

}  // namespace

std::string_view name(TopicState s) noexcept {
  switch (s) {
    case TopicState::Normal: return "Normal";
    case TopicState::Enabled: return "Enabled";
    case TopicState::Required: return "Required";
    case TopicState::Disabled: return "Disabled";
  }
  return "Normal";
}

void initTopicsRegistry() { (void)registry(); }

bool topicsMatch(LogLevel level, std::span<LogTopic* const> topics) {
  Registry& reg = registry();
  std::lock_guard guard(reg.lock);
  bool enabledMatch = false;
  // Each Required topic that is present and reaches its level takes one off; a remainder above
  // zero rejects the statement.
  int64_t requiredLeft = reg.totalRequiredTopics;
  bool normalMatch = topics.empty() && level >= reg.activeLevel;
  for (const LogTopic* t : topics) {
    if (t == nullptr) continue;
    const LogLevel effective = t->logLevel == LogLevel::NONE ? reg.activeLevel : t->logLevel;
    // A topic whose level is not reached has no say, not even a Disabled one: INFO (3) against a
    // topic at WARN (5) is skipped.
    if (level < effective) continue;
    switch (t->state) {
      case TopicState::Normal: normalMatch = true; break;
      case TopicState::Enabled: enabledMatch = true; break;
      case TopicState::Required: --requiredLeft; break;
      case TopicState::Disabled: return false;
    }
  }
  if (requiredLeft > 0) return false;
  if (reg.totalEnabledTopics > 0 && !enabledMatch) return false;
  return normalMatch;
}

void setLogLevel(LogLevel lvl) {
  Registry& reg = registry();
  std::lock_guard guard(reg.lock);
  reg.activeLevel = lvl;
  reg.refreshLowestLevel();
}

LogLevel activeLogLevel() {
  Registry& reg = registry();
  std::lock_guard guard(reg.lock);
  return reg.activeLevel;
}

LogTopic& registerTopic(std::string_view name, LogTopic& topic) {
  Registry& reg = registry();
  TB_ASSERT(kernelThreadId() == reg.mainThreadId, "log topics are registered on the main thread only");
  std::lock_guard guard(reg.lock);
  // The registry keeps the address, so `topic` must live as long as the process. A name already
  // present is redirected to this record.
  reg.topicStates.insert_or_assign(std::string(name), &topic);
  reg.remember(&topic);
  return topic;
}

LogTopic& topicRecord(std::string_view name) {
  Registry& reg = registry();
  std::lock_guard guard(reg.lock);
  const auto it = reg.topicStates.find(std::string(name));
  if (it != reg.topicStates.end()) return *it->second;
  auto* record = new LogTopic();  // lives until the process ends
  reg.topicStates.emplace(std::string(name), record);
  reg.remember(record);
  return *record;
}

LogTopic* findTopic(std::string_view name) {
  Registry& reg = registry();
  std::lock_guard guard(reg.lock);
  const auto it = reg.topicStates.find(std::string(name));
  return it == reg.topicStates.end() ? nullptr : it->second;
}

void setTopicState(LogTopic& topic, TopicState state, LogLevel level) {
  Registry& reg = registry();
  std::lock_guard guard(reg.lock);
  auto count = [&](TopicState s, int64_t delta) {
    if (s == TopicState::Enabled) reg.totalEnabledTopics += delta;
    if (s == TopicState::Required) reg.totalRequiredTopics += delta;
  };
  // Both counts move before topic.state is overwritten, since the old state decides what to take
  // off: Normal to Required adds one to totalRequiredTopics, Required to Required changes nothing.
  count(topic.state, -1);
  count(state, +1);
  topic.state = state;
  topic.logLevel = level;
  reg.remember(&topic);
}

void registerTopics(std::span<const std::string_view> names) {
  for (const auto n : names) {
    // Reuse a record a file already asked for, so its statements keep it.
    LogTopic* record = findTopic(n);
    if (record == nullptr) record = new LogTopic();  // lives until the process ends
    // findTopic, setTopicState and registerTopic each take the lock themselves; holding it across
    // them would deadlock, as std::mutex is not recursive.
    setTopicState(*record, TopicState::Normal, LogLevel::NONE);
    registerTopic(n, *record);
  }
}

namespace detail {
void resetFilterForTesting() {
  Registry& reg = registry();
  std::lock_guard guard(reg.lock);
  // Records and names stay, because file topics hold pointers to the records.
  for (LogTopic* t : reg.knownRecords) {
    t->state = TopicState::Normal;
    t->logLevel = LogLevel::NONE;
  }
  reg.activeLevel = LogLevel::NONE;
  reg.totalEnabledTopics = 0;
  reg.totalRequiredTopics = 0;
  reg.refreshLowestLevel();
}
}  // namespace detail

}  // namespace scrivel

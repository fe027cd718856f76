// Log topics and the run-time filter by level and topic.
#pragma once

#include "scrivel/log_level.hpp"

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

namespace scrivel {

enum class TopicState : uint8_t { Normal = 0, Enabled = 1, Required = 2, Disabled = 3 };

std::string_view name(TopicState s) noexcept;

// The settings of one topic. Each record lives for the whole process; the
// registry and statements refer to it by address. Change it only through
// setTopicState so that the filter's fast path stays right.
struct LogTopic {
  TopicState state = TopicState::Normal;
  LogLevel logLevel = LogLevel::NONE;  // NONE: follow the active level
};

// Sets up the registry; the calling thread becomes the one allowed to register
// topics. Called implicitly by the first registry operation; call it from
// main() first to fix that thread explicitly.
void initTopicsRegistry();

// True when a statement of `level` with these topic records is to be written.
bool topicsMatch(LogLevel level, std::span<LogTopic* const> topics);

// Sets the active level of the process (NONE lets everything through).
void setLogLevel(LogLevel lvl);
LogLevel activeLogLevel();

// Enters `topic` under `name`, replacing an earlier entry. Only on the thread
// that set up the registry (an assertion otherwise).
LogTopic& registerTopic(std::string_view name, LogTopic& topic);

// The record registered under `name`; creates and registers a new Normal/NONE
// record when none is. The record lives until the process ends.
LogTopic& topicRecord(std::string_view name);

// The record registered under `name`, or nullptr.
LogTopic* findTopic(std::string_view name);

// Changes a topic's state and own level, keeping the counts of Enabled and
// Required topics and the fast path right.
void setTopicState(LogTopic& topic, TopicState state, LogLevel level);

// The topics ruvonode and tamsel register at start-up, in registration order.
inline constexpr std::string_view kNodeTopics[] = {"rlpx",      "ruvo",     "whisper_types",
                                                   "whisper",   "discovery", "kademlia"};
inline constexpr std::string_view kTamselTopics[] = {"JSONRPC-HTTP-CLIENT", "rlpx", "ruvo",
                                                     "whisper_types", "whisper"};

// Registers fresh Normal/NONE records for `names`, in order (start-up).
void registerTopics(std::span<const std::string_view> names);

namespace detail {
// The lowest level that can pass the filter at all: min of the active level and
// of every topic's own level. A statement below it is rejected without a lock.
extern std::atomic<uint8_t> gLowestPassingLevel;

inline bool mayPass(LogLevel level) noexcept {
  return static_cast<uint8_t>(level) >= gLowestPassingLevel.load(std::memory_order_relaxed);
}

// Restores the initial state (active level NONE, counts 0); tests only.
void resetFilterForTesting();
}  // namespace detail

}  // namespace scrivel

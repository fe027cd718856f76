// The log statement API. Every layer above this one logs through it.
//
// A file declares its topic once, at file scope (files without a topic skip it):
//
//   SLOG_TOPIC("discovery");
//
// and writes statements with a level macro, a fixed message and ("key", value)
// properties, which are evaluated only when the statement passes the level and
// topic filter:
//
//   SLOG_INFO("Bonding to peer", ("node", n), ("len", packet.size()));
//   SLOG_TRACE("Received message");
//
// Levels: SLOG_TRACE, SLOG_DEBUG, SLOG_INFO, SLOG_NOTICE, SLOG_WARN, SLOG_ERROR,
// SLOG_FATAL, or SLOG(level, message, properties...). Values print through
// formatLogValue (see scrivel/value_text.hpp).
//
// Code shared by files of different topics (a header several sources
// include) names its topic at the statement instead, with the level's name:
//
//   SLOG_AT(topicOfTheCaller, WARN, "Message size too large", ("size", n));
//
// where the first argument is a `const scrivel::FileTopic&`, and
// SLOG_FILE_TOPIC() is the including file's own, to pass it on.
#pragma once

#include "scrivel/dynamic_scope.hpp"
#include "scrivel/log_level.hpp"
#include "scrivel/log_output.hpp"
#include "scrivel/topics_registry.hpp"
#include "scrivel/value_text.hpp"

#include <span>
#include <string_view>

namespace scrivel {

// A file's topic: its name (the topics text of its lines) and its record.
struct FileTopic {
  std::string_view name;
  LogTopic* record = nullptr;
};

namespace detail {

struct FileTagBase {};
struct FileTag : FileTagBase {};

// The topic of files that declare none; found through FileTag's namespace and
// beaten by a file's own declaration, which takes FileTag exactly.
inline const FileTopic& scrivelFileTopic(FileTagBase) noexcept {
  static constexpr FileTopic none{};
  return none;
}

inline bool statementPasses(LogLevel level, const FileTopic& topic) {
  if (topic.record == nullptr) return topicsMatch(level, {});
  LogTopic* const records[1] = {topic.record};
  return topicsMatch(level, records);
}

constexpr std::string_view baseName(std::string_view path) noexcept {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Steps of one statement that passed the filter: reset, head, tid, file.
void beginStatement(TextLineRecord& r, LogLevel level, std::string_view topics,
                    std::string_view message, std::string_view file, unsigned line);
// Scoped properties, then the write.
void endStatement(TextLineRecord& r);

}  // namespace detail
}  // namespace scrivel

// Declares the topic of the statements in this file (once, at file scope).
#define SLOG_TOPIC(topicName)                                                           \
  namespace {                                                                           \
  [[maybe_unused]] const ::scrivel::FileTopic& scrivelFileTopic(::scrivel::detail::FileTag) { \
    static const ::scrivel::FileTopic topic{(topicName), &::scrivel::topicRecord(topicName)}; \
    return topic;                                                                       \
  }                                                                                     \
  }                                                                                     \
  static_assert(true, "")

// Applies `macro` to each argument (up to 64).
#define SLOG_PARENS_ ()
#define SLOG_EXPAND_(...) SLOG_EXPAND3_(SLOG_EXPAND3_(SLOG_EXPAND3_(SLOG_EXPAND3_(__VA_ARGS__))))
#define SLOG_EXPAND3_(...) SLOG_EXPAND2_(SLOG_EXPAND2_(SLOG_EXPAND2_(SLOG_EXPAND2_(__VA_ARGS__))))
#define SLOG_EXPAND2_(...) SLOG_EXPAND1_(SLOG_EXPAND1_(SLOG_EXPAND1_(SLOG_EXPAND1_(__VA_ARGS__))))
#define SLOG_EXPAND1_(...) __VA_ARGS__
#define SLOG_FOR_EACH_(macro, ...) __VA_OPT__(SLOG_EXPAND_(SLOG_FOR_EACH_HELPER_(macro, __VA_ARGS__)))
#define SLOG_FOR_EACH_HELPER_(macro, a1, ...) \
  macro a1 __VA_OPT__(SLOG_FOR_EACH_AGAIN_ SLOG_PARENS_(macro, __VA_ARGS__))
#define SLOG_FOR_EACH_AGAIN_() SLOG_FOR_EACH_HELPER_

#define SLOG_PROP_(key, ...) ::scrivel::setProperty(slogRecord_, key, __VA_ARGS__);

// One statement: the level is checked before the topic or any property is
// evaluated. SLOG and SLOG_AT differ only in where the topic comes from.
#define SLOG_STATEMENT_(level, topic, message, ...)                                            \
  do {                                                                                         \
    const ::scrivel::LogLevel slogLevel_ = (level);                                           \
    if (::scrivel::detail::mayPass(slogLevel_)) {                                              \
      const ::scrivel::FileTopic& slogTopic_ = (topic);                                        \
      if (::scrivel::detail::statementPasses(slogLevel_, slogTopic_)) {                        \
        static constexpr ::std::string_view slogFile_ = ::scrivel::detail::baseName(__FILE__); \
        ::scrivel::TextLineRecord slogRecord_;                                                 \
        ::scrivel::detail::beginStatement(slogRecord_, slogLevel_, slogTopic_.name, (message), \
                                          slogFile_, __LINE__);                                \
        SLOG_FOR_EACH_(SLOG_PROP_ __VA_OPT__(, ) __VA_ARGS__)                                  \
        ::scrivel::detail::endStatement(slogRecord_);                                          \
      }                                                                                        \
    }                                                                                          \
  } while (0)

// The topic this file declared (or the empty one), as a FileTopic.
#define SLOG_FILE_TOPIC() scrivelFileTopic(::scrivel::detail::FileTag{})

#define SLOG(level, message, ...) SLOG_STATEMENT_((level), SLOG_FILE_TOPIC(), message __VA_OPT__(, ) __VA_ARGS__)

#define SLOG_TRACE(message, ...) SLOG(::scrivel::LogLevel::TRACE, message __VA_OPT__(, ) __VA_ARGS__)
#define SLOG_DEBUG(message, ...) SLOG(::scrivel::LogLevel::DEBUG, message __VA_OPT__(, ) __VA_ARGS__)
#define SLOG_INFO(message, ...) SLOG(::scrivel::LogLevel::INFO, message __VA_OPT__(, ) __VA_ARGS__)
#define SLOG_NOTICE(message, ...) SLOG(::scrivel::LogLevel::NOTICE, message __VA_OPT__(, ) __VA_ARGS__)
#define SLOG_WARN(message, ...) SLOG(::scrivel::LogLevel::WARN, message __VA_OPT__(, ) __VA_ARGS__)
#define SLOG_ERROR(message, ...) SLOG(::scrivel::LogLevel::ERROR, message __VA_OPT__(, ) __VA_ARGS__)
#define SLOG_FATAL(message, ...) SLOG(::scrivel::LogLevel::FATAL, message __VA_OPT__(, ) __VA_ARGS__)

// A statement under `topic` (a const FileTopic&), whatever the file's own;
// `level` is a level's name (WARN, DEBUG, ...).
#define SLOG_AT(topic, level, message, ...) \
  SLOG_STATEMENT_(::scrivel::LogLevel::level, (topic), message __VA_OPT__(, ) __VA_ARGS__)
// The same with a level known only at run time (a LogLevel value).
#define SLOG_AT_LEVEL(topic, level, message, ...) \
  SLOG_STATEMENT_((level), (topic), message __VA_OPT__(, ) __VA_ARGS__)

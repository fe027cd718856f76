/*
 * Reads and writes the RPC records through two templates that walk each record's jsonFields, so a
 * member listed there is handled in both directions without further code. The fromJson and toJson
 * overloads only pick the record type.
 */
#include "ostrel/rpc/rpc_types.hpp"

#include <type_traits>

namespace ostrel {

namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void readRecord(const Json& n, const std::string& argName, T& result) {
  json_rpc::expect(json_rpc::kindOf(n), json_rpc::JsonKind::JObject, argName);
  // Clears values left from an earlier use. If a later member fails, the ones before it are
  // already filled in, so result is not to be used after an exception.
  result = T{};
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              auto& member = result.*(field.member);
              const std::string key(field.key);
              const auto it = n.find(key);
              // Chosen at compile time, as reset() exists only on optionals. The return inside
              // leaves this field's lambda, and the fold goes on to the next field.
              if constexpr (IsOptional<std::remove_reference_t<decltype(member)>>::value) {
                if (it == n.end() || it->is_null()) {
                  member.reset();
                  return;
                }
              } else if (it == n.end()) {
                // Reading {"ttl": 5} as a WhisperPostMessage leaves symKeyID, pubKey and sig as
                // none, sets ttl to 5, leaves topic as none and stops here with "key not found:
                // payload". A required key that is present but null gets past this and is left to
                // the member's reader.
                throw toolbin::KeyError("key not found: " + key);
              }
              // The member's key is passed as the argument name, so an error names the member, not
              // the whole record.
              fromJson(*it, key, member);
            }(),
            ...);  // declaration order; a failure ends the reading
      },
      T::jsonFields);
}

template <class T>
Json writeRecord(const T& record) {
  Json out = Json::object();
  std::apply([&](const auto&... field) { ((out[std::string(field.key)] = toJson(record.*(field.member))), ...); },
             T::jsonFields);
  return out;
}

}  // namespace

void fromJson(const Json& n, const std::string& argName, WhisperFilterOptions& result) { readRecord(n, argName, result); }
void fromJson(const Json& n, const std::string& argName, WhisperPostMessage& result) { readRecord(n, argName, result); }
void fromJson(const Json& n, const std::string& argName, WhisperInfo& result) { readRecord(n, argName, result); }
void fromJson(const Json& n, const std::string& argName, WhisperFilterMessage& result) { readRecord(n, argName, result); }

Json toJson(const WhisperFilterOptions& record) { return writeRecord(record); }
Json toJson(const WhisperPostMessage& record) { return writeRecord(record); }
Json toJson(const WhisperInfo& record) { return writeRecord(record); }
Json toJson(const WhisperFilterMessage& record) { return writeRecord(record); }

Json toJson(const std::vector<WhisperFilterMessage>& records) {
  // Starting from an array makes an empty list come out as [] rather than null.
  Json out = Json::array();
  for (const auto& r : records) out.push_back(writeRecord(r));
  return out;
}

}  // namespace ostrel

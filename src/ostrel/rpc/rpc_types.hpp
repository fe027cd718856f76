// The structured values of the shh_ methods: two parameter records (filter
// options, a message to post) and two result records (node info, a received
// message), with their JSON readers and writers.
//
// Every record lists its members once, in declaration order, in `jsonFields`;
// the JSON key of a member is its name. Reading: optional members absent or
// null are none; a required member that is missing raises KeyError "key not
// found: <key>"; members are read in declaration order and the first failure
// ends the reading; unknown keys are ignored. Writing: every key in
// declaration order, none as null.
//
// The records with public-key fields are declared once over the type of those
// keys: the node's are eth::keys::PublicKey, which the key library tests on
// reading (WhisperFilterOptions and the others, key_hexstrings.hpp); the
// client side's are RawPublicKey, which needs no key library (tamsel.hpp).
// Both write the same JSON and read each other's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json_rpc/client.hpp"
#include "json_rpc/jsonmarshal.hpp"
#include "ostrel/rpc/hexstrings.hpp"

namespace ostrel {

using json_rpc::jsonField;

// The methods whose parameters are secrets (keys, a password): a client's
// console line shows them as "...", the server wipes them once the method ran
// and logs a refused one by its length.
inline constexpr std::array<std::string_view, 3> secretParamMethods = {"shh_addPrivateKey", "shh_addSymKey",
                                                                       "shh_generateSymKeyFromPassword"};
inline bool hasSecretParams(std::string_view method) {
  return json_rpc::hasSecretParams(method, secretParamMethods);
}

// Parameter of shh_newMessageFilter and shh_subscribe.
template <class PublicKeyT>
struct BasicWhisperFilterOptions {
  std::optional<Identifier> symKeyID;
  std::optional<Identifier> privateKeyID;
  std::optional<PublicKeyT> sig;  // the expected sender
  std::optional<double> minPow;
  std::optional<std::vector<Topic>> topics;  // an empty list is present
  std::optional<bool> allowP2P;

  using R = BasicWhisperFilterOptions;
  static constexpr auto jsonFields =
      std::tuple{jsonField("symKeyID", &R::symKeyID), jsonField("privateKeyID", &R::privateKeyID),
                 jsonField("sig", &R::sig),           jsonField("minPow", &R::minPow),
                 jsonField("topics", &R::topics),     jsonField("allowP2P", &R::allowP2P)};
};

// Parameter of shh_post.
template <class PublicKeyT>
struct BasicWhisperPostMessage {
  std::optional<Identifier> symKeyID;
  std::optional<PublicKeyT> pubKey;  // the recipient
  std::optional<Identifier> sig;    // id of the signing key pair, not a key
  uint64_t ttl = 0;
  std::optional<Topic> topic;
  HexDataText payload;
  std::optional<HexDataText> padding;
  double powTime = 0;
  double powTarget = 0;
  std::optional<std::string> targetPeer;  // an enode URL, parsed by the post method

  using R = BasicWhisperPostMessage;
  static constexpr auto jsonFields =
      std::tuple{jsonField("symKeyID", &R::symKeyID),   jsonField("pubKey", &R::pubKey),
                 jsonField("sig", &R::sig),             jsonField("ttl", &R::ttl),
                 jsonField("topic", &R::topic),         jsonField("payload", &R::payload),
                 jsonField("padding", &R::padding),     jsonField("powTime", &R::powTime),
                 jsonField("powTarget", &R::powTarget), jsonField("targetPeer", &R::targetPeer)};
};
// The record carries a payload: it has no log formatter.
template <class PublicKeyT>
void formatLogValue(std::string&, const BasicWhisperPostMessage<PublicKeyT>&) = delete;

// Result of shh_info.
struct WhisperInfo {
  double minPow = 0;
  uint64_t maxMessageSize = 0;
  int64_t memory = 0;
  int64_t messages = 0;

  using R = WhisperInfo;
  static constexpr auto jsonFields =
      std::tuple{jsonField("minPow", &R::minPow), jsonField("maxMessageSize", &R::maxMessageSize),
                 jsonField("memory", &R::memory), jsonField("messages", &R::messages)};
};

// One element of the result of shh_getFilterMessages.
template <class PublicKeyT>
struct BasicWhisperFilterMessage {
  std::optional<PublicKeyT> sig;  // the signer; none for an unsigned message
  std::optional<PublicKeyT> recipientPublicKey;  // none when a symmetric key opened it
  uint64_t ttl = 0;
  uint64_t timestamp = 0;
  Topic topic{};
  Bytes payload;
  Bytes padding;  // empty when the payload carried none
  double pow = 0;
  Hash256 hash{};

  using R = BasicWhisperFilterMessage;
  static constexpr auto jsonFields =
      std::tuple{jsonField("sig", &R::sig),       jsonField("recipientPublicKey", &R::recipientPublicKey),
                 jsonField("ttl", &R::ttl),       jsonField("timestamp", &R::timestamp),
                 jsonField("topic", &R::topic),   jsonField("payload", &R::payload),
                 jsonField("padding", &R::padding), jsonField("pow", &R::pow),
                 jsonField("hash", &R::hash)};
};

// ---- reading and writing ------------------------------------------------------

// Reading resets the record first, so members that are absent are none.
template <json_rpc::JsonRecord T>
void fromJson(const Json& n, const std::string& argName, T& result) {
  json_rpc::expect(json_rpc::kindOf(n), json_rpc::JsonKind::JObject, argName);
  result = T{};
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              auto& member = result.*(field.member);
              const std::string key(field.key);
              const auto it = n.find(key);
              if constexpr (json_rpc::detail::IsOptional<std::remove_reference_t<decltype(member)>>::value) {
                if (it == n.end() || it->is_null()) {
                  member.reset();
                  return;
                }
              } else if (it == n.end()) {
                throw toolbin::KeyError("key not found: " + key);
              }
              fromJson(*it, key, member);
            }(),
            ...);  // declaration order; a failure ends the reading
      },
      T::jsonFields);
}

template <json_rpc::JsonRecord T>
Json toJson(const T& record) {
  Json out = Json::object();
  std::apply([&](const auto&... field) { ((out[std::string(field.key)] = toJson(record.*(field.member))), ...); },
             T::jsonFields);
  return out;
}

}  // namespace ostrel

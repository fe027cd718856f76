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
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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
struct WhisperFilterOptions {
  std::optional<Identifier> symKeyID;
  std::optional<Identifier> privateKeyID;
  std::optional<PublicKey> sig;  // the expected sender
  std::optional<double> minPow;
  std::optional<std::vector<Topic>> topics;  // an empty list is present
  std::optional<bool> allowP2P;

  using R = WhisperFilterOptions;
  static constexpr auto jsonFields =
      std::tuple{jsonField("symKeyID", &R::symKeyID), jsonField("privateKeyID", &R::privateKeyID),
                 jsonField("sig", &R::sig),           jsonField("minPow", &R::minPow),
                 jsonField("topics", &R::topics),     jsonField("allowP2P", &R::allowP2P)};
};

// Parameter of shh_post.
struct WhisperPostMessage {
  std::optional<Identifier> symKeyID;
  std::optional<PublicKey> pubKey;  // the recipient
  std::optional<Identifier> sig;    // id of the signing key pair, not a key
  uint64_t ttl = 0;
  std::optional<Topic> topic;
  HexDataText payload;
  std::optional<HexDataText> padding;
  double powTime = 0;
  double powTarget = 0;
  std::optional<std::string> targetPeer;  // an enode URL, parsed by the post method

  using R = WhisperPostMessage;
  static constexpr auto jsonFields =
      std::tuple{jsonField("symKeyID", &R::symKeyID),   jsonField("pubKey", &R::pubKey),
                 jsonField("sig", &R::sig),             jsonField("ttl", &R::ttl),
                 jsonField("topic", &R::topic),         jsonField("payload", &R::payload),
                 jsonField("padding", &R::padding),     jsonField("powTime", &R::powTime),
                 jsonField("powTarget", &R::powTarget), jsonField("targetPeer", &R::targetPeer)};
};
// The record carries a payload: it has no log formatter.
void formatLogValue(std::string&, const WhisperPostMessage&) = delete;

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
struct WhisperFilterMessage {
  std::optional<PublicKey> sig;  // the signer; none for an unsigned message
  std::optional<PublicKey> recipientPublicKey;  // none when a symmetric key opened it
  uint64_t ttl = 0;
  uint64_t timestamp = 0;
  Topic topic{};
  Bytes payload;
  Bytes padding;  // empty when the payload carried none
  double pow = 0;
  Hash256 hash{};

  using R = WhisperFilterMessage;
  static constexpr auto jsonFields =
      std::tuple{jsonField("sig", &R::sig),       jsonField("recipientPublicKey", &R::recipientPublicKey),
                 jsonField("ttl", &R::ttl),       jsonField("timestamp", &R::timestamp),
                 jsonField("topic", &R::topic),   jsonField("payload", &R::payload),
                 jsonField("padding", &R::padding), jsonField("pow", &R::pow),
                 jsonField("hash", &R::hash)};
};

// Reading resets the record first, so members that are absent are none.
void fromJson(const Json& n, const std::string& argName, WhisperFilterOptions& result);
void fromJson(const Json& n, const std::string& argName, WhisperPostMessage& result);
void fromJson(const Json& n, const std::string& argName, WhisperInfo& result);
void fromJson(const Json& n, const std::string& argName, WhisperFilterMessage& result);

Json toJson(const WhisperFilterOptions& record);
Json toJson(const WhisperPostMessage& record);
Json toJson(const WhisperInfo& record);
Json toJson(const WhisperFilterMessage& record);
Json toJson(const std::vector<WhisperFilterMessage>& records);

}  // namespace ostrel

// tamsel, the traffic simulator: registers one symmetric key on two running
// nodes, installs a filter on the receiving one, posts messages through the
// sending one, one after another, and polls until the first one arrives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "horlo/asyncfutures2.hpp"
#include "json_rpc/client.hpp"
#include "ostrel/rpc/rpc_types.hpp"

namespace ruvo {

using ostrel::Identifier;
// The records with their public keys in the raw form, tested on the curve
// without the key library, which the simulator therefore does not link (the
// node's own records hold eth::keys::PublicKey).
using WhisperFilterOptions = ostrel::BasicWhisperFilterOptions<ostrel::RawPublicKey>;
using WhisperPostMessage = ostrel::BasicWhisperPostMessage<ostrel::RawPublicKey>;
using WhisperFilterMessage = ostrel::BasicWhisperFilterMessage<ostrel::RawPublicKey>;

// ---- client stubs of the four node methods the simulator uses ---------------
// Names are the node methods' own. Each sends its argument as the one element
// of the parameter array and decodes the result under the name "result"; a
// node's error object fails the future with its JSON text.

horlo::Future<Identifier> shh_addSymKey(horlo::Rc<json_rpc::RpcClient> client, std::string key);
horlo::Future<Identifier> shh_newMessageFilter(horlo::Rc<json_rpc::RpcClient> client,
                                               WhisperFilterOptions options);
horlo::Future<bool> shh_post(horlo::Rc<json_rpc::RpcClient> client, WhisperPostMessage message);
horlo::Future<std::vector<WhisperFilterMessage>> shh_getFilterMessages(horlo::Rc<json_rpc::RpcClient> client,
                                                                        Identifier id);

// ---- codecs -------------------------------------------------------------------

// A boolean result; the kind error of the marshalling layer otherwise.
bool unpackBool(const json_rpc::Json& n, const std::string& argName);
// The messages of a filter, each element read under the list's own name.
std::vector<WhisperFilterMessage> unpackFilterMessages(const json_rpc::Json& n, const std::string& argName);

// "(symKeyID: ..., pubKey: None[secp256k1_pubkey], ...)": key ids, payload
// and padding are always shown as "...".
std::string postMessageText(const WhisperPostMessage& message);

// A post message as a log property value, in the text form above.
struct ShownPostMessage {
  const WhisperPostMessage& message;
};
inline void formatLogValue(std::string& out, const ShownPostMessage& shown) {
  out.append(postMessageText(shown.message));
}

// ---- the flow -----------------------------------------------------------------

inline constexpr std::string_view kDefaultSymKey =
    "0x5e2b9c7a4f1d8e3b6a0c9f2e7d4b1a8c5f3e6d9b2a7c4e1f8d5b3a6c9e2f7d4b";
// The one input of the program: a symmetric key for both nodes.
inline constexpr const char* kSymKeyVariable = "TAMSEL_SYMKEY";

struct TamselSettings {
  std::string symKey = std::string(kDefaultSymKey);  // "0x" and 64 hex digits
  int64_t posts = 10000;
  int64_t postPauseMs = 100;  // the thread sleeps: no loop turn runs meanwhile
  int64_t pollPauseMs = 100;  // a loop timer: the loop runs meanwhile
  std::string host = "localhost";
  uint16_t senderPort = 8546;    // bob
  uint16_t receiverPort = 8547;  // alice
};

// The key from the environment value, the default when there is none, or a
// ValueError that does not quote the refused text.
std::string symKeySetting(const char* environmentValue);

// Runs the whole script; every failure is raised to the caller.
void runSimulation(const TamselSettings& settings = {});

// The program: module set-up, the key from the environment (a malformed one
// ends it with status 1 before any call), the flow, and status 1 with the
// error's report on stderr when the flow fails.
int tamselMain(TamselSettings settings = {});

}  // namespace ruvo

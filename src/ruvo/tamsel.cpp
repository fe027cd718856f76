/*
 * Plays a message exchange between two running nodes over JSON-RPC, with one client as sender and
 * one as receiver. tamselMain settles the symmetric key and runs runSimulation, which drives the
 * shh_ coroutines one at a time with waitFor. The receiver must have its key and filter in place
 * before the sender posts, and is then polled until something arrives.
 */
#include "ruvo/tamsel.hpp"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "horlo/asyncloop.hpp"
#include "json_rpc/clients/httpclient.hpp"
#include "scrivel/scrivel.hpp"
#include "toolbin/byteutils.hpp"
#include "toolbin/errors.hpp"

namespace ruvo {

using horlo::Future;
using horlo::Rc;
using json_rpc::Json;
using json_rpc::RpcClient;
using json_rpc::RpcResponse;

namespace {

// The one value of a successful call, or the call's failure.
const Json& resultOf(const RpcResponse& response, const Json& null) {
  if (response.error) throw toolbin::ValueError(response.result ? json_rpc::toJsonText(*response.result) : "null");
  // Returns a reference into the response or to the caller's null, so both must outlive its use.
  // That is why each caller keeps them as named locals.
  return response.result ? *response.result : null;
}

Json oneParam(Json value) {
  Json params = Json::array();
  params.push_back(std::move(value));
  return params;
}

}  // namespace

bool unpackBool(const Json& n, const std::string& argName) { return ostrel::unpackArg<bool>(n, argName); }

std::vector<WhisperFilterMessage> unpackFilterMessages(const Json& n, const std::string& argName) {
  return ostrel::unpackArg<std::vector<WhisperFilterMessage>>(n, argName);
}

// Client and key are taken by value: the coroutine keeps its own copies, which stay valid while it
// is suspended, even after the caller's temporaries are gone.
Future<Identifier> shh_addSymKey(Rc<RpcClient> client, std::string key) {
  Future<RpcResponse> calling = client->call("shh_addSymKey", oneParam(Json(std::move(key))));
  const RpcResponse response = co_await calling;
  const Json null;
  co_return ostrel::unpackArg<Identifier>(resultOf(response, null), "result");
}

Future<Identifier> shh_newMessageFilter(Rc<RpcClient> client, WhisperFilterOptions options) {
  Future<RpcResponse> calling = client->call("shh_newMessageFilter", oneParam(ostrel::toJson(options)));
  const RpcResponse response = co_await calling;
  const Json null;
  co_return ostrel::unpackArg<Identifier>(resultOf(response, null), "result");
}

Future<bool> shh_post(Rc<RpcClient> client, WhisperPostMessage message) {
  Future<RpcResponse> calling = client->call("shh_post", oneParam(ostrel::toJson(message)));
  const RpcResponse response = co_await calling;
  const Json null;
  co_return unpackBool(resultOf(response, null), "result");
}

Future<std::vector<WhisperFilterMessage>> shh_getFilterMessages(Rc<RpcClient> client, Identifier id) {
  Future<RpcResponse> calling = client->call("shh_getFilterMessages", oneParam(ostrel::toJson(id)));
  const RpcResponse response = co_await calling;
  const Json null;
  co_return unpackFilterMessages(resultOf(response, null), "result");
}

// Text for the log in which key id, signature, payload and padding appear only as "...". With no
// public key and ttl 30 it begins "(symKeyID: ..., pubKey: None[secp256k1_pubkey], sig: ..., ttl:
// 30".
std::string postMessageText(const WhisperPostMessage& m) {
  std::string out = "(symKeyID: ..., pubKey: ";
  if (m.pubKey) {
    out += "Some(" + toolbin::toHex(m.pubKey->data) + ")";
  } else {
    out += "None[secp256k1_pubkey]";
  }
  out += ", sig: ..., ttl: ";
  scrivel::appendUnsigned(out, m.ttl);
  out += ", topic: ";
  if (m.topic) {
    out += "Some(";
    scrivel::appendArray(out, *m.topic);
    out += ")";
  } else {
    out += "None[Topic]";
  }
  out += ", payload: ..., padding: ..., powTime: ";
  out += json_rpc::formatFloat(m.powTime);
  out += ", powTarget: ";
  out += json_rpc::formatFloat(m.powTarget);
  out += ", targetPeer: ";
  if (m.targetPeer) {
    out += "Some(";
    scrivel::appendEscaped(out, *m.targetPeer);
    out += ")";
  } else {
    out += "None[string]";
  }
  out += ")";
  return out;
}

std::string symKeySetting(const char* environmentValue) {
  // Only an unset variable selects the default. One that is set but empty fails the length check
  // below and throws.
  if (environmentValue == nullptr) return std::string(kDefaultSymKey);
  const std::string_view text(environmentValue);
  // 66 is the two prefix characters plus 64 digits. The error names the variable and leaves out
  // its value, which may be a real key.
  if (text.size() != 66 || text.substr(0, 2) != "0x" || !ostrel::isValidHexData(text))
    throw toolbin::ValueError(std::string(kSymKeyVariable) +
                              " must be \"0x\" followed by 64 hexadecimal digits (a 32-byte key)");
  return std::string(text);
}

namespace {

// Blocks the thread: the loop does not turn during the pause.
void blockingSleep(int64_t ms) {
  // 1500 ms becomes 1 second and 500000000 nanoseconds, keeping the second part under one full
  // second as nanosleep requires.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the time left back into ts, so the next round sleeps just the
  // remainder.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

void runSimulation(const TamselSettings& s) {
  Rc<json_rpc::RpcHttpClient> bob = json_rpc::newRpcHttpClient();
  Rc<json_rpc::RpcHttpClient> alice = json_rpc::newRpcHttpClient();
  // Set on both clients before their first call, because shh_addSymKey carries the key itself as
  // its parameter.
  bob->settings.secretMethods = alice->settings.secretMethods = ostrel::secretParamMethods;
  horlo::waitFor(json_rpc::connect(bob, s.host, s.senderPort));
  horlo::waitFor(json_rpc::connect(alice, s.host, s.receiverPort));
  const std::string symKey = s.symKey;
  const ostrel::Topic topic = ostrel::toTopic("0x12345678");

  const Identifier symKeyID = horlo::waitFor(shh_addSymKey(alice, symKey));
  WhisperFilterOptions options;
  options.symKeyID = symKeyID;
  options.topics = std::vector<ostrel::Topic>{topic};
  const Identifier filterID = horlo::waitFor(shh_newMessageFilter(alice, options));
  // The same key is added on the sender's side too. The posts use the id returned there, not the
  // one the receiver got.
  const Identifier symkeyID2 = horlo::waitFor(shh_addSymKey(bob, symKey));

  for (int64_t i = 1; i <= s.posts; ++i) {
    WhisperPostMessage message;
    message.symKeyID = symkeyID2;
    message.ttl = 30;
    message.topic = topic;
    message.payload = ostrel::HexDataText{"0x45879632"};
    message.powTime = 1.0;
    message.powTarget = 0.002;
    SLOG_DEBUG("Message", ("i", i), ("message", ShownPostMessage{message}));
    blockingSleep(s.postPauseMs);
    horlo::waitFor(shh_post(bob, message));
  }

  std::vector<WhisperFilterMessage> messages;
  SLOG_DEBUG("Messages len", ("length", messages.size()));
  // There is no limit on the number of polls: the loop ends with a non-empty answer or an
  // exception from the call.
  while (messages.empty()) {
    messages = horlo::waitFor(shh_getFilterMessages(alice, filterID));
    // Unlike blockingSleep, this pause lets the event loop turn. It also runs once after the
    // successful poll.
    horlo::waitFor(horlo::sleepAsync(horlo::milliseconds(s.pollPauseMs)));
  }
  SLOG_DEBUG("Received message", ("payload", messages.front().payload));
  SLOG_DEBUG("Received messages", ("length", messages.size()));
}

int tamselMain(TamselSettings settings) {
  scrivel::initTopicsRegistry();
  scrivel::registerTopics(scrivel::kTamselTopics);
  horlo::initAsyncLoop();
  try {
    // Replaces whatever key the caller put in the settings. A malformed value ends the program
    // with status 1 before any connection is made.
    settings.symKey = symKeySetting(std::getenv(kSymKeyVariable));
  } catch (const toolbin::ValueError& e) {
    std::fprintf(stderr, "tamsel: %s\n", e.what());
    return 1;
  }
  try {
    runSimulation(settings);
  } catch (...) {
    return horlo::reportUnhandled(std::current_exception());
  }
  return 0;
}

}  // namespace ruvo

#include "ostrel/rpc/ruvo.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "eth/p2p/kademlia.hpp"
#include "eth/p2p/p2p_protocol_dsl.hpp"
#include "eth/p2p/rlpx_protocols/seal_worker.hpp"
#include "eth/p2p/rlpx_protocols/ruvo_protocol.hpp"
#include "ostrel/rpc/detail/method.hpp"
#include "scrivel/scrivel.hpp"
#include "toolbin/byteutils.hpp"

namespace ostrel {

namespace {

using eth::p2p::EthereumNode;
using eth::p2p::RuvoNetwork;
using horlo::Future;
using horlo::Rc;
using CtxRef = Rc<RuvoRpcContext>;

// The Ruvo state of the node; a node started without the capability has none.
RuvoNetwork& ruvoState(const EthereumNode& node) {
  RuvoNetwork* net = eth::p2p::getNetworkState<RuvoNetwork>(node);
  if (net == nullptr) throw toolbin::ValueError("Ruvo protocol not enabled");
  return *net;
}

// ---- methods without context -------------------------------------------------

class NoContext : public horlo::RcObject {};

std::string shhversion(NoContext&) { return std::to_string(eth::p2p::ruvo::protocolVersion); }

// Decodes its parameters and does nothing else.
Identifier shhsubscribe(NoContext&, const std::string&, const WhisperFilterOptions&) { return Identifier{}; }

// ---- settings, info and trust --------------------------------------------------

WhisperInfo shhinfo(RuvoRpcContext& ctx) {
  const eth::p2p::RuvoConfig& config = ruvoState(*ctx.node).config;
  return WhisperInfo{.minPow = config.powRequirement, .maxMessageSize = config.maxMsgSize, .memory = 0, .messages = 0};
}

bool shhsetMaxMessageSize(RuvoRpcContext& ctx, uint64_t size) {
  ruvoState(*ctx.node);
  // The low 32 bits, as the setting is 32-bit wide.
  if (!eth::p2p::setMaxMessageSize(*ctx.node, static_cast<uint32_t>(size))) throw toolbin::ValueError("Invalid size");
  return true;
}

// Awaits the sends to the peers instead of nesting the loop, so a slow peer
// holds only this request.
Future<Json> shhsetMinPoW(CtxRef ctx, Json params) {
  double pow = 0;
  if (auto failure = detail::recoverable("shh_setMinPoW", [&] {
        std::tie(pow) = detail::unpackParams<double>(params, {"pow"});
        ruvoState(*ctx->node);
      }))
    co_return *failure;
  try {
    Future<void> setting = eth::p2p::setPowRequirement(ctx->node, pow);
    co_await setting;
  } catch (const toolbin::CatchableError&) {
    SLOG_TRACE("setPowRequirement error occured");  // the spelling is the node's own log text
  }
  co_return Json(true);
}

bool shhmarkTrustedPeer(RuvoRpcContext& ctx, const std::string& enode) {
  ruvoState(*ctx.node);
  // A malformed URL raises ENodeException, which is not recoverable (HTTP 503).
  const eth::p2p::Node node = eth::p2p::newNode(enode);
  if (!eth::p2p::setPeerTrusted(*ctx.node, node->id)) throw toolbin::ValueError("Not a peer");
  return true;
}

// ---- filters -------------------------------------------------------------------

Identifier newMessageFilterId(RuvoRpcContext& ctx, const WhisperFilterOptions& options,
                              std::vector<eth::p2p::Topic>& ruvoChanTopics, bool& ruvoChan) {
  RuvoNetwork& net = ruvoState(*ctx.node);
  validateOptions(options.privateKeyID.has_value(), options.symKeyID.has_value(), options.topics.has_value());
  eth::p2p::Filter filter;  // its keys wipe themselves when it goes
  if (options.privateKeyID) filter.privateKey = keyPair(*ctx.keys, *options.privateKeyID).seckey;
  if (options.symKeyID) filter.symKey = symKey(*ctx.keys, *options.symKeyID);
  filter.src = options.sig;
  if (options.minPow) filter.powReq = *options.minPow;
  if (options.topics) filter.topics = *options.topics;
  if (options.allowP2P) filter.allowP2P = *options.allowP2P;
  ruvoChan = net.config.ruvoMode == eth::p2p::RuvoMode::RuvoChan;
  if (ruvoChan) {
    // Duplicates are kept; only the length is bounded.
    if (net.config.topics.size() + filter.topics.size() > maxRuvoChanTopics)
      throw toolbin::ValueError("Too many topics: a node in RuvoChan mode asks for at most " +
                                std::to_string(maxRuvoChanTopics));
    ruvoChanTopics = net.config.topics;
    ruvoChanTopics.insert(ruvoChanTopics.end(), filter.topics.begin(), filter.topics.end());
  }
  return Identifier{eth::p2p::subscribeFilter(*ctx.node, filter)};
}

// In RuvoChan mode the filter's topics join the node's list, which goes to
// every peer; the send is awaited, not run in a nested loop.
Future<Json> shhnewMessageFilter(CtxRef ctx, Json params) {
  Identifier id;
  std::vector<eth::p2p::Topic> topics;
  bool ruvoChan = false;
  if (auto failure = detail::recoverable("shh_newMessageFilter", [&] {
        auto [options] = detail::unpackParams<WhisperFilterOptions>(params, {"options"});
        id = newMessageFilterId(*ctx, options, topics, ruvoChan);
      }))
    co_return *failure;
  if (ruvoChan) {
    try {
      // Stores the list before its first wait, so overlapping calls lose no topic.
      Future<void> sending = eth::p2p::setTopics(ctx->node, std::move(topics));
      co_await sending;
    } catch (const toolbin::CatchableError&) {
      SLOG_TRACE("setTopics error occured");  // the spelling is the node's own log text
    }
  }
  co_return toJson(id);
}

bool deleteFilter(RuvoRpcContext& ctx, const Identifier& id) {
  ruvoState(*ctx.node);
  if (!eth::p2p::unsubscribeFilter(*ctx.node, id.value)) throw toolbin::ValueError("Invalid filter id");
  return true;
}
bool shhdeleteMessageFilter(RuvoRpcContext& ctx, const Identifier& id) { return deleteFilter(ctx, id); }
bool shhunsubscribe(RuvoRpcContext& ctx, const Identifier& id) { return deleteFilter(ctx, id); }

std::vector<WhisperFilterMessage> shhgetFilterMessages(RuvoRpcContext& ctx, const Identifier& id) {
  ruvoState(*ctx.node);
  std::vector<WhisperFilterMessage> out;
  for (eth::p2p::ReceivedMessage& m : eth::p2p::getFilterMessages(*ctx.node, id.value)) {
    WhisperFilterMessage& f = out.emplace_back();
    f.sig = m.decoded.src;
    f.recipientPublicKey = m.dst;
    f.ttl = m.ttl;
    f.timestamp = m.timestamp;
    f.topic = m.topic;
    f.payload = std::move(m.decoded.payload);
    if (m.decoded.padding) f.padding = std::move(*m.decoded.padding);
    f.pow = m.pow;
    f.hash = m.hash;
  }
  return out;
}

// ---- posting ---------------------------------------------------------------------

eth::p2p::PostOptions postOptions(RuvoRpcContext& ctx, const WhisperPostMessage& message) {
  ruvoState(*ctx.node);
  validateOptions(message.pubKey.has_value(), message.symKeyID.has_value(), message.topic.has_value());
  checkPowParameters(message.powTime, message.powTarget);
  eth::p2p::PostOptions post;
  if (message.sig) post.src = keyPair(*ctx.keys, *message.sig).seckey;
  if (message.symKeyID) post.symKey = symKey(*ctx.keys, *message.symKeyID);
  post.topic = message.topic.value_or(eth::p2p::Topic{});
  if (message.padding) post.padding = toolbin::hexToSeqByte(message.padding->value);
  // A malformed URL raises ENodeException, which is not recoverable (HTTP 503).
  if (message.targetPeer) post.targetPeer = eth::p2p::newNode(*message.targetPeer)->id;
  post.payload = toolbin::hexToSeqByte(message.payload.value);
  post.pubKey = message.pubKey;
  post.ttl = static_cast<uint32_t>(message.ttl);  // the low 32 bits
  post.powTime = static_cast<float>(message.powTime);
  post.powTarget = message.powTarget;
  return post;
}

// A post that would seal while the node already seals as many as it allows
// is refused before the post is built, with the sealing's own text.
void checkSealRoom(RuvoRpcContext& ctx, const eth::p2p::PostOptions& post) {
  if (post.targetPeer || post.ttl == 0 || ruvoState(*ctx.node).config.isLightNode) return;
  if (eth::p2p::sealingFull(static_cast<double>(post.powTime))) throw eth::p2p::sealRoomError();
}

// Sealing runs off the loop; the answer comes when the node's checks are done.
Future<Json> shhpost(CtxRef ctx, Json params) {
  eth::p2p::PostOptions post;
  if (auto failure = detail::recoverable("shh_post", [&] {
        auto [message] = detail::unpackParams<WhisperPostMessage>(params, {"message"});
        post = postOptions(*ctx, message);
        checkSealRoom(*ctx, post);
      }))
    co_return *failure;
  Future<bool> posting = eth::p2p::postMessage(ctx->node, std::move(post));
  horlo::Outcome<bool> posted = co_await horlo::settle(posting);
  switch (posted.kind()) {
    case horlo::OutcomeKind::Ok:
      if (posted.value()) co_return Json(true);
      co_return detail::errorResult("shh_post", toolbin::ValueError("Message could not be posted"));
    case horlo::OutcomeKind::Cancelled:
    case horlo::OutcomeKind::Error:
      if (const auto* e = posted.as<toolbin::CatchableError>()) co_return detail::errorResult("shh_post", *e);
      break;
    case horlo::OutcomeKind::Defect:
      break;
  }
  posted.rethrow();
}

// The router's handler of a method that awaits.
using AsyncBody = Future<Json> (*)(CtxRef, Json);
template <AsyncBody body>
void addAsyncMethod(json_rpc::RpcRouter& router, std::string_view method, const CtxRef& ctx) {
  json_rpc::register_(router, std::string(method), [ctx](Json params) { return body(ctx, std::move(params)); });
}

}  // namespace

void validateOptions(bool asym, bool sym, bool topic) {
  if (asym == sym) throw toolbin::ValueError("Either privateKeyID/pubKey or symKeyID must be present");
  if (!asym && !topic) throw toolbin::ValueError("Topic mandatory with symmetric key");
}

void checkPowParameters(double powTime, double powTarget) {
  if (!std::isfinite(powTime) || powTime < 0 || powTime > eth::p2p::whisper_types::maxPowTime)
    throw toolbin::ValueError("Invalid powTime: seconds from 0 to " +
                              std::to_string(static_cast<int>(eth::p2p::whisper_types::maxPowTime)) + " expected");
  if (!std::isfinite(powTarget) || powTarget < 0)
    throw toolbin::ValueError("Invalid powTarget: a finite number of at least 0 expected");
}

void setupRuvoRPC(eth::p2p::EthereumNodeRef node, WhisperKeysRef keys, json_rpc::RpcServer& rpcsrv) {
  using detail::addMethod;
  json_rpc::RpcRouter& router = rpcsrv.router;
  CtxRef ctx(new RuvoRpcContext());
  ctx->node = std::move(node);
  ctx->keys = keys;
  const Rc<NoContext> none(new NoContext());

  addMethod<&shhversion>(router, "shh_version", {}, none);
  addMethod<&shhinfo>(router, "shh_info", {}, ctx);
  addMethod<&shhsetMaxMessageSize>(router, "shh_setMaxMessageSize", {"size"}, ctx);
  addAsyncMethod<&shhsetMinPoW>(router, "shh_setMinPoW", ctx);
  addMethod<&shhmarkTrustedPeer>(router, "shh_markTrustedPeer", {"enode"}, ctx);
  registerKeyMethods(router, keys);
  addMethod<&shhsubscribe>(router, "shh_subscribe", {"id", "options"}, none);
  addMethod<&shhunsubscribe>(router, "shh_unsubscribe", {"id"}, ctx);
  addAsyncMethod<&shhnewMessageFilter>(router, "shh_newMessageFilter", ctx);
  addMethod<&shhdeleteMessageFilter>(router, "shh_deleteMessageFilter", {"id"}, ctx);
  addMethod<&shhgetFilterMessages>(router, "shh_getFilterMessages", {"id"}, ctx);
  addAsyncMethod<&shhpost>(router, "shh_post", ctx);
}

}  // namespace ostrel

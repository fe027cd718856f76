/*
 * Drives the shh_ JSON-RPC methods, mostly over a local HTTP connection, and compares the answers
 * with the Ruvo state of the node behind them. A typical test makes a node, puts a server and a
 * client in front of it with serve, calls methods, then looks at the node's filters, config or
 * queue through net. Tests with two peers call linkNodes first, which configures both nodes and
 * exchanges status before a server is added. Some tests skip HTTP and call a handler through the
 * router, to see its future before it finishes or its bare return value.
 */
#include "ostrel/rpc/ruvo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "eth/p2p/rlpx.hpp"
#include "eth/p2p/rlpx_protocols/seal_worker.hpp"
#include "eth/p2p/rlpx_protocols/ruvo_protocol.hpp"
#include "eth/p2p/rlpx_protocols/whisper_protocol.hpp"
#include "json_rpc/servers/httpserver.hpp"
#include "ostrel/rpc/detail/method.hpp"
#include "rpc_client.hpp"
#include "support/peer_pair.hpp"

namespace {

using namespace ostrel;
using eth::p2p::EthereumNodeRef;
using eth::p2p::RuvoConfig;
using eth::p2p::RuvoMode;
using eth::p2p::RuvoNetwork;
using ostrel::testing::RpcAnswer;
using ostrel::testing::RpcClient;

// The topics exist in two forms that must stay in step: hex text for the JSON requests here, and
// bytes in kA and kB for comparing with the node's config.
const std::string kTopicA = "0x0000000a";
const std::string kTopicB = "0x0000000b";
const Topic kA{0, 0, 0, 0x0a};
const Topic kB{0, 0, 0, 0x0b};
// Has the 64 characters of a real id, so a refusal comes from the id not being stored and not from
// its length.
const std::string kUnknownId(64, 'e');

// One node's RPC side: its key store, an HTTP server with the shh_ methods
// and one keep-alive client connection.
struct Api {
  EthereumNodeRef node;
  WhisperKeysRef keys;
  horlo::Rc<json_rpc::RpcHttpServer> server;
  std::unique_ptr<RpcClient> client;

  RpcAnswer call(const std::string& method, const Json& params) { return client->call(method, params); }
  // For methods that return an id. A result that is not a string becomes "", so callers that care
  // check for a size of 64.
  std::string id(const std::string& method, const Json& params) {
    const RpcAnswer a = call(method, params);
    const Json& r = a.result();
    return r.is_string() ? r.get<std::string>() : "";
  }
};

// Fixture for the RPC tests. The linked peers a and b come from PeerPairFixture; the servers put
// in front of nodes are kept in apis until TearDown.
class ShhApi : public p2ptest::PeerPairFixture {
protected:
  // GoogleTest runs this once before the first test of the suite, not before each one.
  static void SetUpTestSuite() {
    eth::p2p::initRlpx();
    eth::p2p::initRuvo();
    eth::p2p::initWhisper();
  }

  // Takes things down from the outside in: the client goes first so that its connection can close,
  // the loop then runs until the server has seen that, and the listening servers follow. The base
  // fixture comes last, because the nodes behind the servers may be its peers. The wait is bounded
  // and its result ignored, so a connection that lingers does not hang the suite.
  void TearDown() override {
    for (auto& api : apis) {
      api->client.reset();
      runUntil([&] { return api->server->activeConnections == 0; }, 200);
      api->server->servers.clear();
    }
    apis.clear();
    PeerPairFixture::TearDown();
  }

  // A node with Ruvo that demands no proof of work, so posts with powTime 0 are queued.
  static EthereumNodeRef ruvoNode(RuvoMode mode = RuvoMode::None, std::vector<Topic> topics = {}) {
    EthereumNodeRef node = p2ptest::makeTestNode({eth::p2p::RuvoProtocol});
    configure(node, mode, std::move(topics));
    return node;
  }
  // Separate from ruvoNode because linkNodes and the Whisper test configure nodes that already
  // exist. It builds a fresh RuvoConfig, so values set on config earlier must be set again after
  // it.
  static void configure(const EthereumNodeRef& node, RuvoMode mode = RuvoMode::None, std::vector<Topic> topics = {}) {
    RuvoConfig config;
    config.powRequirement = 0;
    config.ruvoMode = mode;
    config.topics = std::move(topics);
    eth::p2p::configureRuvo(*node, config);
    // A short relay interval keeps the tests that wait for a message to reach the other peer
    // quick.
    net(node).settings.relayInterval = horlo::milliseconds(5);
  }
  // Returns the live network state and not a copy, so tests can both check it and change it behind
  // the RPC layer.
  static RuvoNetwork& net(const EthereumNodeRef& node) { return *eth::p2p::getNetworkState<RuvoNetwork>(*node); }

  // Puts a new server, key store and client in front of the node. The methods are registered
  // before the server starts, and the client is made after that, when the listening address is
  // known. Calling it twice for one node gives two servers with separate keys that share the
  // node's Ruvo state. The returned reference stays valid when apis grows, since the vector holds
  // pointers and the Api itself does not move.
  Api& serve(EthereumNodeRef node) {
    auto api = std::make_unique<Api>();
    api->node = node;
    api->keys = newRuvoKeys();
    // Port 0 lets the system pick a free port, so several servers can run at once; the client
    // reads the real one from the server's local address.
    api->server = json_rpc::newRpcHttpServer({horlo::initTAddress(horlo::parseIpAddress("127.0.0.1"), 0)});
    setupRuvoRPC(node, api->keys, *api->server);
    json_rpc::start(api->server);
    api->client = std::make_unique<RpcClient>(api->server->servers.at(0)->local);
    apis.push_back(std::move(api));
    return *apis.back();
  }

  // Two Ruvo nodes with one live session, status exchanged on both sides.
  void linkNodes(RuvoMode modeA = RuvoMode::None, RuvoMode modeB = RuvoMode::None) {
    connectPeers({eth::p2p::RuvoProtocol}, {eth::p2p::RuvoProtocol});
    // The modes must be set before the handshakes below, so that the status each side sends
    // already reflects them.
    configure(a.node, modeA);
    configure(b.node, modeB);
    enterPool(a);
    enterPool(b);
    // Both handshakes are started before either is waited for, because the two sides exchange
    // status with each other and have to progress together.
    auto ha = eth::p2p::ruvo::RuvoPeerConnected(a.peer);
    auto hb = eth::p2p::ruvo::RuvoPeerConnected(b.peer);
    ASSERT_TRUE(runUntil([&] { return ha.finished() && hb.finished(); }, 500));
    // Finished also covers a handshake that failed or was cancelled, so completion is checked
    // separately.
    ASSERT_TRUE(ha.completed() && hb.completed());
  }

  // Builds the URL from the node's public key. The port is nominal: nothing in these tests
  // connects through it.
  std::string enodeOf(const EthereumNodeRef& node, uint16_t port = 30303) {
    return "enode://" + eth::keys::toString(node->keys.pubkey) + "@127.0.0.1:" + std::to_string(port);
  }

  // Held by pointer so that the references serve hands out survive a later push_back.
  std::vector<std::unique_ptr<Api>> apis;
};

// Builds the whole params array for shh_post: one message object with working defaults. Members of
// extra are written last and so replace defaults, as {"ttl", 0} does to the 60. A null in extra
// stays in the message as a null member; to leave a member out, a test erases it. Callers that
// need the bare message take element [0].
Json post(const std::string& keyMember, const std::string& key, const Json& extra = Json::object()) {
  Json m = Json::object();
  m[keyMember] = key;
  m["ttl"] = 60;
  m["topic"] = kTopicA;
  m["payload"] = "0x68656c6c6f";
  // With no time to seal, a post needs no sealing worker and is answered without waiting for one.
  m["powTime"] = 0.0;
  m["powTarget"] = 0.0;
  for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
  return Json::array({m});
}

// ---- the generated method handling ---------------------------------------------

TEST_F(ShhApi, ParamsShapes) {
  Api& api = serve(ruvoNode());
  struct Case {
    std::string method;
    Json params;
    std::string error;
  };
  // The rows follow the order of the checks: params must be an array, then the count must fit,
  // then each value must have the right type. In these brace lists {1} is the JSON array [1], and
  // {{{"k", v}}} is an array holding one object.
  const Case cases[] = {
      {"shh_version", Json::object(), "Parameter [params] expected JArray but got JObject"},
      {"shh_version", {1}, "Expected 0 Json parameter(s) but got 1"},
      {"shh_info", "x", "Parameter [params] expected JArray but got JString"},
      {"shh_info", {1, 2}, "Expected 0 Json parameter(s) but got 2"},
      {"shh_unsubscribe", Json::array(), "Expected 1 Json parameter(s) but got 0"},
      {"shh_subscribe", {"x"}, "Expected 2 Json parameter(s) but got 1"},
      {"shh_subscribe", {1, Json::object()}, "Parameter [id] expected JString but got JInt"},
      {"shh_setMinPoW", Json::array(), "Expected 1 Json parameter(s) but got 0"},
      {"shh_setMinPoW", {"1"}, "Parameter [pow] expected JFloat but got JString"},
      {"shh_setMaxMessageSize", {1.5}, "Parameter [size] expected JInt but got JFloat"},
      {"shh_markTrustedPeer", {true}, "Parameter [enode] expected JString but got JBool"},
      {"shh_newMessageFilter", Json::object(), "Parameter [params] expected JArray but got JObject"},
      {"shh_newMessageFilter", {1}, "Parameter [options] expected JObject but got JInt"},
      {"shh_getFilterMessages", {kUnknownId, 1}, "Expected 1 Json parameter(s) but got 2"},
      {"shh_post", Json::array(), "Expected 1 Json parameter(s) but got 0"},
      {"shh_post", {Json::object()}, "key not found: ttl"},
  };
  for (const auto& c : cases) {
    const RpcAnswer r = api.call(c.method, c.params);
    // A failed call is still HTTP 200. The error's message names the method, while the specific
    // reason travels in its data, which errorData reads.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json["error"]["code"], Json(-32000)) << r.body;
    EXPECT_EQ(r.json["error"]["message"], Json(c.method + " raised an exception")) << r.body;
    EXPECT_EQ(r.errorData(), c.error) << c.method << " " << c.params.dump();
  }
  // Well-formed calls, to show that the refusals above come from the parameters and not from the
  // methods.
  EXPECT_EQ(api.call("shh_version", Json::array()).result(), Json("0"));
  EXPECT_EQ(api.call("shh_setMinPoW", {1.0}).result(), Json(true));
  EXPECT_EQ(api.call("shh_setMinPoW", {1}).result(), Json(true));  // web clients write 1.0 as 1
  // The error object the handler gives has exactly "code" then "message".
  const Json handlerValue = api.server->router.procs.at("shh_version")(Json::object()).read();
  // Compared as text, because comparing parsed JSON would not show the member order. Through HTTP
  // the same reason arrives as the error's data instead.
  EXPECT_EQ(json_rpc::toJsonText(handlerValue),
            R"({"code":-32000,"message":"Parameter [params] expected JArray but got JObject"})");
}

TEST_F(ShhApi, RequestIdsAreEchoedExactly) {
  Api& api = serve(ruvoNode());
  // The ids are pasted into the request as raw JSON text. 9007199254740992 is 2^53, beyond which a
  // double can no longer hold every integer, so its digits must come back unchanged.
  for (const std::string id : {"9007199254740992", "-9007199254740992", "0", "\"7\"", "\"\"", "null", "1.5",
                               "{\"a\":[1]}", "[2]", "true"}) {
    const RpcAnswer ok = api.client->send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"shh_version","params":[]})");
    // The success body is compared byte for byte, including the closing line break.
    EXPECT_EQ(ok.body, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":"0","error":null})" "\r\n");
    const RpcAnswer failed = api.client->send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"shh_info","params":{}})");
    EXPECT_EQ(failed.json["id"], json_rpc::parseJson(id));
    // A failed call carries the id twice, at the top level and inside the error object.
    EXPECT_EQ(failed.json["error"]["id"], json_rpc::parseJson(id));
  }
}

TEST_F(ShhApi, SubscribeDecodesAndDoesNothing) {
  Api& api = serve(ruvoNode());
  // The unknown key id passes because the options are decoded but the key is not looked up;
  // shh_newMessageFilter refuses the same id.
  EXPECT_EQ(api.call("shh_subscribe", {"anything", Json::object({{"symKeyID", kUnknownId}})}).result(), Json(""));
  EXPECT_EQ(api.call("shh_subscribe", {"x", Json::object({{"minPow", "1"}})}).errorData(),
            "Parameter [minPow] expected JFloat but got JString");
  EXPECT_TRUE(net(api.node).filters.empty());
}

// ---- settings, info and trust --------------------------------------------------------

TEST_F(ShhApi, InfoMemberOrderAndSettings) {
  EthereumNodeRef node = ruvoNode();
  // Set directly on the node before serving, so the first shh_info must read the live config and
  // not a default.
  net(node).config.powRequirement = 0.2;
  Api& api = serve(node);
  // Searching the raw body fixes the order of the members and the way numbers are written, which a
  // parsed comparison would miss.
  EXPECT_NE(api.call("shh_info", Json::array()).body.find(
                R"("result":{"minPow":0.2,"maxMessageSize":1048576,"memory":0,"messages":0})"),
            std::string::npos);
  EXPECT_EQ(api.call("shh_setMaxMessageSize", {2000}).result(), Json(true));
  EXPECT_EQ(api.call("shh_setMinPoW", {0.5}).result(), Json(true));
  EXPECT_NE(api.call("shh_info", Json::array()).body.find(
                R"("result":{"minPow":0.5,"maxMessageSize":2000,"memory":0,"messages":0})"),
            std::string::npos);
  EXPECT_EQ(api.call("shh_setMinPoW", {0.0}).result(), Json(true));
  // A zero must be written as 0.0, so that clients still see a float.
  EXPECT_NE(api.call("shh_info", Json::array()).body.find(R"("minPow":0.0,)"), std::string::npos);
}

TEST_F(ShhApi, MaxMessageSizeTable) {
  Api& api = serve(ruvoNode());
  struct Case {
    Json size;
    bool ok;
    uint32_t stored;
  };
  // The rows share one node and their order matters, since a refused size leaves the previous one
  // stored: 1048577 keeps 1048576, and -1 keeps the 7 of the row before. An accepted size is cut
  // to 32 bits, so 2^32 + 7 is stored as 7.
  const Case cases[] = {
      {1048576, true, 1048576},  {1048577, false, 1048576}, {0, true, 0},
      {Json(uint64_t{1} << 32), true, 0},  // the low 32 bits
      {Json((uint64_t{1} << 32) + 7), true, 7},
      {-1, false, 7},
  };
  for (const auto& c : cases) {
    // Json::array keeps the single size wrapped as a one-element parameter list.
    const RpcAnswer r = api.call("shh_setMaxMessageSize", Json::array({c.size}));
    if (c.ok)
      EXPECT_EQ(r.result(), Json(true)) << c.size;
    else
      EXPECT_EQ(r.errorData(), "Invalid size") << c.size;
    EXPECT_EQ(net(api.node).config.maxMsgSize, c.stored) << c.size;
  }
}

TEST_F(ShhApi, MinPowAwaitsThePeersInsteadOfNestingTheLoop) {
  linkNodes();
  Api& api = serve(a.node);
  // A second server on the same node, so that a request can arrive over its own connection while
  // the handler called below is still pending.
  Api& other = serve(a.node);
  // The handler returns at once with the sends to the peer still under way.
  horlo::Future<Json> pending = api.server->router.procs.at("shh_setMinPoW")(Json::array({0.75}));
  // Holds because the loop has not run since the handler was called. A handler that ran the loop
  // itself would come back already finished.
  EXPECT_FALSE(pending.finished());
  // Meanwhile other requests are served, and the new value is already set.
  EXPECT_NE(other.call("shh_info", Json::array()).body.find(R"("minPow":0.75)"), std::string::npos);
  // The future is read only once it has finished, so the loop has to run first.
  ASSERT_TRUE(runUntil([&] { return pending.finished(); }, 500));
  EXPECT_EQ(pending.read(), Json(true));
  // The peer learns the value.
  auto* peerState = eth::p2p::getState<eth::p2p::RuvoPeer>(*b.peer);
  // This is what b has recorded about a, so it changes only after the new value has crossed the
  // session.
  ASSERT_TRUE(runUntil([&] { return peerState->powRequirement == 0.75; }, 500));
}

TEST_F(ShhApi, MarkTrustedPeer) {
  linkNodes();
  Api& api = serve(a.node);
  // Only the key of the URL counts, not its address.
  EXPECT_EQ(api.call("shh_markTrustedPeer", {enodeOf(b.node, 1)}).result(), Json(true));
  // Trust is recorded on a's side of the session, in its state for b.
  EXPECT_TRUE(eth::p2p::getState<eth::p2p::RuvoPeer>(*a.peer)->trusted);
  // The URL is well formed, but its key belongs to a node that a has no session with.
  EXPECT_EQ(api.call("shh_markTrustedPeer", {enodeOf(ruvoNode())}).errorData(), "Not a peer");
  // A URL that cannot be parsed ends the request with HTTP 503 and an empty body, so there is no
  // JSON error to read.
  const RpcAnswer garbage = api.call("shh_markTrustedPeer", {"enode://nothing"});
  EXPECT_EQ(garbage.status, 503);
  EXPECT_TRUE(garbage.body.empty());
}

// ---- filters ---------------------------------------------------------------------------

TEST_F(ShhApi, ValidateOptionsTable) {
  Api& api = serve(ruvoNode());
  const std::string sym = api.id("shh_newSymKey", Json::array());
  const std::string pair = api.id("shh_newKeyPair", Json::array());
  const std::string pub = api.call("shh_getPublicKey", {pair}).result().get<std::string>();
  const std::string both = "Either privateKeyID/pubKey or symKeyID must be present";
  const std::string topic = "Topic mandatory with symmetric key";
  struct Case {
    Json options;
    std::string error;  // empty: accepted
  };
  // Exactly one of privateKeyID and symKeyID must be given. With a symmetric key, topics must be
  // present and not null, but an empty list will do; with a private key topics may be left out.
  const Case filters[] = {
      {Json::object(), both},
      {{{"symKeyID", sym}, {"privateKeyID", pair}}, both},
      {{{"symKeyID", sym}}, topic},
      {{{"symKeyID", sym}, {"topics", nullptr}}, topic},
      {{{"symKeyID", sym}, {"topics", Json::array()}}, ""},
      {{{"privateKeyID", pair}}, ""},
      {{{"symKeyID", sym}, {"topics", {kTopicA}}, {"minPow", 0.5}, {"allowP2P", true}, {"sig", pub}}, ""},
  };
  for (const auto& c : filters) {
    const RpcAnswer r = api.call("shh_newMessageFilter", Json::array({c.options}));
    if (c.error.empty())
      EXPECT_EQ(r.result().get<std::string>().size(), 64u) << c.options;
    else
      EXPECT_EQ(r.errorData(), c.error) << c.options;
  }
  // The last three rows were accepted and the four refused ones left nothing behind.
  EXPECT_EQ(net(api.node).filters.size(), 3u);

  // The same rules for posts, with pubKey in place of privateKeyID: first both keys, then neither,
  // then a symmetric key whose default topic is overwritten with null.
  const Case posts[] = {
      {post("symKeyID", sym, {{"pubKey", pub}})[0], both},
      {{{"ttl", 1}, {"payload", "0x"}, {"powTime", 0.0}, {"powTarget", 0.0}}, both},
      {post("symKeyID", sym, {{"topic", nullptr}})[0], topic},
  };
  for (const auto& c : posts) EXPECT_EQ(api.call("shh_post", Json::array({c.options})).errorData(), c.error) << c.options;
}

TEST_F(ShhApi, FilterKeysMustBeStored) {
  Api& api = serve(ruvoNode());
  // The key is looked up when the filter is created, so a bad id fails here and not at the first
  // message.
  EXPECT_EQ(api.call("shh_newMessageFilter", {{{"symKeyID", kUnknownId}, {"topics", Json::array()}}}).errorData(),
            "key not found: " + kUnknownId);
  EXPECT_EQ(api.call("shh_newMessageFilter", {{{"privateKeyID", kUnknownId}}}).errorData(),
            "key not found: " + kUnknownId);
  EXPECT_TRUE(net(api.node).filters.empty());
  // The filter holds copies: deleting the key later leaves it working.
  const std::string sym = api.id("shh_addSymKey", {"0x" + std::string(64, '1')});
  const std::string filter = api.id("shh_newMessageFilter", {{{"symKeyID", sym}, {"topics", {kTopicA}}}});
  ASSERT_EQ(api.call("shh_deleteSymKey", {sym}).result(), Json(true));
  // Posting needs a stored key, so the same key bytes are added again after the deletion. The
  // message is then sealed with a key equal to the filter's own copy.
  const std::string again = api.id("shh_addSymKey", {"0x" + std::string(64, '1')});
  ASSERT_EQ(api.call("shh_post", post("symKeyID", again)).result(), Json(true));
  EXPECT_EQ(api.call("shh_getFilterMessages", {filter}).result().size(), 1u);
}

TEST_F(ShhApi, DeleteTwice) {
  Api& api = serve(ruvoNode());
  const std::string pair = api.id("shh_newKeyPair", Json::array());
  // Both methods remove a filter in the same way. A second removal is an error, yet polling a
  // removed filter gives an empty list.
  for (const std::string method : {"shh_deleteMessageFilter", "shh_unsubscribe"}) {
    const std::string filter = api.id("shh_newMessageFilter", {{{"privateKeyID", pair}}});
    EXPECT_EQ(api.call(method, {filter}).result(), Json(true));
    EXPECT_EQ(api.call(method, {filter}).errorData(), "Invalid filter id");
    EXPECT_EQ(api.call("shh_getFilterMessages", {filter}).result(), Json::array());
  }
  EXPECT_TRUE(net(api.node).filters.empty());
}

TEST_F(ShhApi, RuvoChanExtendsTheTopicList) {
  linkNodes(RuvoMode::RuvoChan, RuvoMode::RuvoSan);
  // One topic is present beforehand, so the check below can tell appending from replacing.
  net(a.node).config.topics = {kA};
  Api& chan = serve(a.node);
  Api& san = serve(b.node);
  const std::string sym = chan.id("shh_newSymKey", Json::array());
  ASSERT_EQ(chan.id("shh_newMessageFilter", {{{"symKeyID", sym}, {"topics", {kTopicA, kTopicB}}}}).size(), 64u);
  // The starting kA is followed by the filter's kA and kB, giving three entries.
  EXPECT_EQ(net(a.node).config.topics, (std::vector<Topic>{kA, kA, kB}));  // duplicates kept
  // The peer (in RuvoSan mode) hears the new list.
  auto* peerState = eth::p2p::getState<eth::p2p::RuvoPeer>(*b.peer);
  // Read from b's state for a, so the list must have been sent and not just stored locally.
  EXPECT_TRUE(runUntil([&] { return peerState->topics.contains(kB); }, 500));

  // The handler awaits the send to the peer rather than running the loop inside itself.
  horlo::Future<Json> pending = chan.server->router.procs.at("shh_newMessageFilter")(
      Json::array({Json::object({{"symKeyID", sym}, {"topics", {kTopicB}}})}));
  // No loop turn has passed yet, so the send is still open, although the next line finds the topic
  // already added: 3 + 1 = 4.
  EXPECT_FALSE(pending.finished());
  EXPECT_EQ(net(a.node).config.topics.size(), 4u);  // stored before the wait
  ASSERT_TRUE(runUntil([&] { return pending.finished(); }, 500));
  EXPECT_EQ(pending.read().get<std::string>().size(), 64u);

  // A filter without topics sends the unchanged list; RuvoSan changes nothing.
  const std::string pair = chan.id("shh_newKeyPair", Json::array());
  ASSERT_EQ(chan.id("shh_newMessageFilter", {{{"privateKeyID", pair}}}).size(), 64u);
  // Still 4, because a filter on a private key without topics adds nothing.
  EXPECT_EQ(net(a.node).config.topics.size(), 4u);
  const std::string sanSym = san.id("shh_newSymKey", Json::array());
  ASSERT_EQ(san.id("shh_newMessageFilter", {{{"symKeyID", sanSym}, {"topics", {kTopicA}}}}).size(), 64u);
  // Accepting a filter in RuvoSan mode leaves that node's own topic list empty.
  EXPECT_TRUE(net(b.node).config.topics.empty());
}

TEST_F(ShhApi, RuvoChanTopicListIsBounded) {
  // Starts one below the limit of 4096. Two more topics would make 4097 and are refused; one more
  // makes exactly 4096 and is accepted.
  Api& api = serve(ruvoNode(RuvoMode::RuvoChan, std::vector<Topic>(maxRuvoChanTopics - 1, kA)));
  const std::string sym = api.id("shh_newSymKey", Json::array());
  const RpcAnswer tooMany = api.call("shh_newMessageFilter", {{{"symKeyID", sym}, {"topics", {kTopicA, kTopicB}}}});
  EXPECT_EQ(tooMany.errorData(), "Too many topics: a node in RuvoChan mode asks for at most 4096");
  // A refusal must leave both the filters and the topic list as they were, with no half-added
  // entry.
  EXPECT_TRUE(net(api.node).filters.empty());
  EXPECT_EQ(net(api.node).config.topics.size(), maxRuvoChanTopics - 1);
  ASSERT_EQ(api.id("shh_newMessageFilter", {{{"symKeyID", sym}, {"topics", {kTopicB}}}}).size(), 64u);
  EXPECT_EQ(net(api.node).config.topics.size(), maxRuvoChanTopics);
}

// ---- posting --------------------------------------------------------------------------

TEST_F(ShhApi, PostAndPollOnOneNode) {
  Api& api = serve(ruvoNode());
  const std::string pair = api.id("shh_newKeyPair", Json::array());
  // Two key pairs keep the roles apart: pair receives and is what the filter opens messages with,
  // signer puts its signature on them.
  const std::string signer = api.id("shh_newKeyPair", Json::array());
  const std::string pub = api.call("shh_getPublicKey", {pair}).result().get<std::string>();
  const std::string signerPub = api.call("shh_getPublicKey", {signer}).result().get<std::string>();
  const std::string filter = api.id("shh_newMessageFilter", {{{"privateKeyID", pair}}});
  // Polling an id that does not exist gives an empty list and not an error.
  EXPECT_EQ(api.call("shh_getFilterMessages", {kUnknownId}).result(), Json::array());

  // With a public key and no topic: four zero bytes.
  Json message = post("pubKey", pub, {{"sig", signer}, {"padding", "0x0102"}})[0];
  message.erase("topic");
  ASSERT_EQ(api.call("shh_post", Json::array({message})).result(), Json(true));
  // A different payload makes the two messages distinguishable, so their order in the answer can
  // be checked.
  message["payload"] = "0x02";
  ASSERT_EQ(api.call("shh_post", Json::array({message})).result(), Json(true));

  const Json got = api.call("shh_getFilterMessages", {filter}).result();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["payload"], Json("0x02"));  // newest first
  EXPECT_EQ(got[1]["payload"], Json("0x68656c6c6f"));
  EXPECT_EQ(got[1]["topic"], Json("0x00000000"));
  EXPECT_EQ(got[1]["padding"], Json("0x0102"));
  // The post names the signer by key id, but the receiver sees the signer's public key.
  EXPECT_EQ(got[1]["sig"], Json(signerPub));
  EXPECT_EQ(got[1]["recipientPublicKey"], Json(pub));
  EXPECT_EQ(got[1]["ttl"], Json(60));
  // Polling empties the filter, so a second poll finds nothing.
  EXPECT_EQ(api.call("shh_getFilterMessages", {filter}).result(), Json::array());
}

TEST_F(ShhApi, PostRefusals) {
  Api& api = serve(ruvoNode());
  const std::string sym = api.id("shh_newSymKey", Json::array());
  struct Case {
    Json extra;
    std::string error;
  };
  // Each row spoils one member of an otherwise valid post. The ttl is cut to 32 bits, so 2^32
  // becomes 0 and is refused like a plain 0. The powTime rows lie just outside or far outside 0 to
  // 60, and the targetPeer row names a node without a session.
  const Case cases[] = {
      {{{"ttl", Json(uint64_t{1} << 32)}}, "Message could not be posted"},  // ttl 0
      {{{"ttl", 0}}, "Message could not be posted"},
      {{{"targetPeer", enodeOf(ruvoNode())}}, "Message could not be posted"},
      {{{"sig", kUnknownId}}, "key not found: " + kUnknownId},
      {{{"payload", "0x123"}},
       "When marshalling from JSON, parameter \"payload\" is not valid as Ethereum data \"0x123\""},
      {{{"powTime", -1.0}}, "Invalid powTime: seconds from 0 to 60 expected"},
      {{{"powTime", 60.5}}, "Invalid powTime: seconds from 0 to 60 expected"},
      {{{"powTime", 1e300}}, "Invalid powTime: seconds from 0 to 60 expected"},
      {{{"powTarget", -0.5}}, "Invalid powTarget: a finite number of at least 0 expected"},
  };
  for (const auto& c : cases) EXPECT_EQ(api.call("shh_post", post("symKeyID", sym, c.extra)).errorData(), c.error) << c.extra;
  // None of the refused posts may have reached the queue.
  EXPECT_EQ(net(api.node).queue->items.size(), 0u);
  const RpcAnswer garbage = api.call("shh_post", post("symKeyID", sym, {{"targetPeer", "enode://x@y"}}));
  // As with shh_markTrustedPeer, a peer URL that cannot be parsed gives 503 and no body.
  EXPECT_EQ(garbage.status, 503);
  EXPECT_TRUE(garbage.body.empty());
}

// Posts seal side by side: a short one answers in its own time beside four
// long ones, and past the bound a post is refused at once with a clear text.
TEST_F(ShhApi, PostsSealSideBySideUpToTheBound) {
  Api& api = serve(ruvoNode());
  const std::string sym = api.id("shh_newSymKey", Json::array());
  // auto makes a copy here. The settings outlive this test, so the last line writes the copy back.
  const auto saved = eth::p2p::sealSettings();
  std::vector<horlo::Future<std::string>> longPosts;
  for (int i = 0; i < 4; ++i) {
    Json request = {{"jsonrpc", "2.0"}, {"id", i}, {"method", "shh_post"},
                    {"params", post("symKeyID", sym, {{"powTime", 30.0}, {"payload", "0x0" + std::to_string(i)}})}};
    // Routed directly and not through the client, whose call waits for its answer and so could not
    // start four posts at once.
    longPosts.push_back(json_rpc::route(&api.server->router, json_rpc::toJsonText(request)));
  }
  // The posts take their places as soon as they are routed, before the loop runs again.
  ASSERT_EQ(eth::p2p::sealsInFlight(), 4u);
  const auto t0 = std::chrono::steady_clock::now();
  // Sent while the limit is still the saved one; the lowered limit comes afterwards.
  EXPECT_EQ(api.call("shh_post", post("symKeyID", sym, {{"powTime", 0.1}})).result(), Json(true));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Its own 0.1 s plus a wide margin: sealing threads run at the lowest
  // priority, and a machine busy with other tests runs them late. In line
  // behind the long posts it would take 30 s.
  EXPECT_LT(took, 5.0);
  for (const auto& f : longPosts) EXPECT_FALSE(f.finished());

  // With four posts in flight the next one is already over the limit. From here on the checks are
  // EXPECT and not ASSERT, so a failing one still reaches the line that restores the settings.
  eth::p2p::sealSettings().maxSealing = 4;
  const std::string full = "Too many posts sealing: at most 4 at once, try again later";
  EXPECT_EQ(api.call("shh_post", post("symKeyID", sym, {{"powTime", 1.0}})).errorData(), full);
  // Sealing for no time and a direct post to a peer need no worker.
  EXPECT_EQ(api.call("shh_post", post("symKeyID", sym)).result(), Json(true));
  // The refusal is about the unknown peer and not about the limit, which shows that a direct post
  // does not ask for a place.
  EXPECT_EQ(api.call("shh_post", post("symKeyID", sym, {{"powTime", 1.0}, {"targetPeer", enodeOf(ruvoNode())}}))
                .errorData(),
            "Message could not be posted");
  // The four posts still hold their places, so the answers above were given with the limit
  // reached.
  for (const auto& f : longPosts) EXPECT_FALSE(f.finished());

  // Cancelled, the long posts stop mining and give their places back.
  for (const auto& f : longPosts) f.cancel();
  // The wait is far shorter than the posts' 30 seconds, so the places can only come free through
  // the cancelling.
  EXPECT_TRUE(runUntil([] { return eth::p2p::sealsInFlight() == 0; }, 250));
  eth::p2p::sealSettings() = saved;
}

// A post whose client leaves while it seals stops sealing and frees its
// place at once, instead of holding a sealing thread for its whole powTime.
TEST_F(ShhApi, APostWhoseClientLeavesStopsSealing) {
  Api& api = serve(ruvoNode());
  const std::string sym = api.id("shh_newSymKey", Json::array());
  const Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "shh_post"},
                        {"params", post("symKeyID", sym, {{"powTime", 60.0}})}};
  const std::string body = json_rpc::toJsonText(request);
  // The request is written by hand so that the connection can be closed in the middle of it;
  // RpcClient::call would wait for the answer. Content-Length must match the body's size exactly,
  // or the server would not read the request as complete.
  const std::string text = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto t = horlo::waitFor(horlo::connect(api.server->servers.at(0)->local));
  horlo::waitFor(horlo::write(t, text));
  // Closing earlier could drop the request before sealing starts, and the test would then pass
  // without checking anything.
  ASSERT_TRUE(runUntil([] { return eth::p2p::sealsInFlight() == 1; }));
  horlo::close(t);
  // Its worker stops at its next nonce; the bound leaves room for a busy
  // machine, where the lowest-priority worker may be scheduled late.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (eth::p2p::sealsInFlight() != 0 && std::chrono::steady_clock::now() < end) turn();
  // Checked again after the loop, which also ends when its time runs out.
  EXPECT_EQ(eth::p2p::sealsInFlight(), 0u);
  EXPECT_EQ(net(api.node).queue->items.size(), 0u);  // nothing was posted
  // A client that stays gets its answer as before.
  EXPECT_EQ(api.call("shh_post", post("symKeyID", sym, {{"powTime", 0.1}})).result(), Json(true));
}

TEST(PowParameters, NotANumberAndInfinities) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN compares false with every bound, so a plain test for too small or too large would let it
  // through; it needs to be refused as well.
  for (double t : {nan, inf, -inf, -0.001, 60.001}) EXPECT_THROW(checkPowParameters(t, 0), toolbin::ValueError) << t;
  for (double p : {nan, inf, -inf, -1.0}) EXPECT_THROW(checkPowParameters(0, p), toolbin::ValueError) << p;
  EXPECT_NO_THROW(checkPowParameters(0, 0));
  // Both ends of the time range are allowed, and the target has no upper limit as long as it is
  // finite.
  EXPECT_NO_THROW(checkPowParameters(60, 1e300));
}

TEST_F(ShhApi, PostOnOneNodePollOnTheOther) {
  linkNodes();
  Api& sender = serve(a.node);
  Api& receiver = serve(b.node);
  // 62 digits and 2 more make the 64 hex digits of a 32-byte key. Both nodes store the same key
  // under ids of their own, as their key stores are separate.
  const std::string key = "0x" + std::string(62, '4') + "21";
  const std::string filter = receiver.id(
      "shh_newMessageFilter", {{{"symKeyID", receiver.id("shh_addSymKey", {key})}, {"topics", {kTopicA}}}});
  ASSERT_EQ(sender.call("shh_post", post("symKeyID", sender.id("shh_addSymKey", {key}))).result(), Json(true));
  RpcAnswer got;
  ASSERT_TRUE(runUntil(
      [&] {
        // Polling empties the filter, so the answer is kept in got; asking again after the wait
        // would return an empty list.
        got = receiver.call("shh_getFilterMessages", {filter});
        return got.result().size() > 0;
      },
      200));
  const std::string text = got.body;
  // The members in the order they must appear. Each search starts where the previous one matched,
  // so a member that comes too early is not found.
  const std::vector<std::string> order = {"\"sig\":null",  "\"recipientPublicKey\":null", "\"ttl\":60",
                                          "\"timestamp\":", "\"topic\":\"0x0000000a\"",    "\"payload\":\"0x68656c6c6f\"",
                                          "\"padding\":",   "\"pow\":",                    "\"hash\":\"0x"};
  size_t at = 0;
  for (const auto& member : order) {
    const auto p = text.find(member, at);
    ASSERT_NE(p, std::string::npos) << member << " in " << text;
    at = p;
  }
  // Nine members are listed above, so the message carries nothing beyond them.
  EXPECT_EQ(got.json["result"][0].size(), 9u);
}

TEST_F(ShhApi, DirectPostToATargetPeer) {
  linkNodes();
  Api& sender = serve(a.node);
  Api& receiver = serve(b.node);
  const std::string key = "0x" + std::string(64, '5');
  // The filter has to allow direct messages with allowP2P, in addition to the sender being trusted
  // below.
  const std::string filter = receiver.id(
      "shh_newMessageFilter",
      {{{"symKeyID", receiver.id("shh_addSymKey", {key})}, {"topics", {kTopicA}}, {"allowP2P", true}}});
  // Direct messages are taken from trusted peers only.
  ASSERT_EQ(receiver.call("shh_markTrustedPeer", {enodeOf(a.node)}).result(), Json(true));
  // The target is b, with which a has a live session, so the post is sent straight to it.
  const Json message = post("symKeyID", sender.id("shh_addSymKey", {key}), {{"targetPeer", enodeOf(b.node)}});
  ASSERT_EQ(sender.call("shh_post", message).result(), Json(true));
  EXPECT_EQ(net(a.node).queue->items.size(), 0u);  // not queued
  ASSERT_TRUE(runUntil([&] { return receiver.call("shh_getFilterMessages", {filter}).result().size() == 1; }, 200));
}

TEST_F(ShhApi, WhisperBesideRuvoIsNeverTouched) {
  EthereumNodeRef node = p2ptest::makeTestNode({eth::p2p::RuvoProtocol, eth::p2p::WhisperProtocol});
  configure(node);
  auto& whisper = *eth::p2p::getNetworkState<eth::p2p::WhisperNetwork>(*node);
  // Differs from the 0.5 set through the RPC below, so an accidental write to Whisper's config
  // would show.
  whisper.config.powRequirement = 0.002;
  Api& api = serve(node);
  ASSERT_EQ(api.call("shh_setMinPoW", {0.5}).result(), Json(true));
  ASSERT_EQ(api.call("shh_setMaxMessageSize", {100}).result(), Json(true));
  const std::string sym = api.id("shh_newSymKey", Json::array());
  ASSERT_EQ(api.id("shh_newMessageFilter", {{{"symKeyID", sym}, {"topics", {kTopicA}}}}).size(), 64u);
  EXPECT_EQ(whisper.config.powRequirement, 0.002);
  EXPECT_EQ(whisper.config.maxMsgSize, eth::p2p::defaultMaxMsgSize);
  EXPECT_TRUE(whisper.filters.empty());
  // The filter went to Ruvo's own list, while Whisper's stays empty on the same node.
  EXPECT_EQ(net(node).filters.size(), 1u);
  EXPECT_NE(api.call("shh_info", Json::array()).body.find(R"("minPow":0.5,"maxMessageSize":100,)"), std::string::npos);
}

// ---- a node without Ruvo -------------------------------------------------------------

TEST_F(ShhApi, NodeWithoutRuvoAnswersEveryRuvoMethod) {
  Api& api = serve(p2ptest::makeTestNode({}));
  const std::string pair = api.id("shh_newKeyPair", Json::array());  // the key store works
  ASSERT_EQ(pair.size(), 64u);
  // Several rows carry values that would fail for other reasons, such as an unknown key id or a
  // URL that does not parse. They must all give the same answer, so the check for the protocol
  // comes before those values are used.
  const std::pair<std::string, Json> calls[] = {
      {"shh_info", Json::array()},
      {"shh_setMaxMessageSize", {1}},
      {"shh_setMinPoW", {1.0}},
      {"shh_markTrustedPeer", {"enode://x"}},
      {"shh_unsubscribe", {kUnknownId}},
      {"shh_newMessageFilter", {{{"privateKeyID", pair}}}},
      {"shh_deleteMessageFilter", {kUnknownId}},
      {"shh_getFilterMessages", {kUnknownId}},
      {"shh_post", post("symKeyID", kUnknownId)},
  };
  for (const auto& [method, params] : calls) {
    // Called directly to see the handler's own error object, then over HTTP, where the text
    // arrives as the error's data.
    const Json value = api.server->router.procs.at(method)(params).read();
    EXPECT_EQ(json_rpc::toJsonText(value), R"({"code":-32000,"message":"Ruvo protocol not enabled"})") << method;
    EXPECT_EQ(api.call(method, params).errorData(), "Ruvo protocol not enabled") << method;
  }
  // The version does not depend on the protocol being enabled.
  EXPECT_EQ(api.call("shh_version", Json::array()).result(), Json("0"));
}

// ---- secrets --------------------------------------------------------------------------

TEST_F(ShhApi, RejectedPayloadIsLoggedByLength) {
  Api& api = serve(ruvoNode());
  const std::string sym = api.id("shh_newSymKey", Json::array());
  // 2 + 40 + 1 characters make the length of 43 expected in the log.
  const std::string payload = "0x" + std::string(40, '9') + "1";  // odd length
  ::testing::internal::CaptureStdout();
  // Only this call runs while output is captured, so the log holds nothing from the setup.
  const RpcAnswer r = api.call("shh_post", post("symKeyID", sym, {{"payload", payload}}));
  const std::string log = ::testing::internal::GetCapturedStdout();
  // The client gets its own payload quoted back in the error, whereas the log may show just its
  // length.
  EXPECT_NE(r.errorData().find(payload), std::string::npos);
  // Eight digits are enough to catch a shortened quote of the payload too.
  EXPECT_EQ(log.find("99999999"), std::string::npos) << log;
  EXPECT_NE(log.find("length 43"), std::string::npos) << log;
}

TEST(SecretParams, WipedInPlace) {
  // Strings at the top level and nested in an object and an array, next to a number, to show that
  // the wiping goes down through the whole value.
  Json params = json_rpc::parseJson(R"(["password",{"k":["0xabcd"]},5])");
  ostrel::detail::wipeStrings(params);
  // The characters become zero bytes and the length stays: 8 for "password", 6 for "0xabcd".
  // Member names and numbers are left alone, so "k" can still be looked up and the 5 remains.
  EXPECT_EQ(params[0].get<std::string>(), std::string(8, '\0'));
  EXPECT_EQ(params[1]["k"][0].get<std::string>(), std::string(6, '\0'));
  EXPECT_EQ(params[2], Json(5));
}

}  // namespace

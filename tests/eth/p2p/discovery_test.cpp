#include "eth/p2p/discovery.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <map>
#include <sstream>

#include "eth/rlp.hpp"
#include "kademlia_test_access.hpp"
#include "support/loop_fixture.hpp"
#include "toolbin/byteutils.hpp"

namespace {

using namespace eth::p2p;
namespace keys = eth::keys;
using toolbin::Bytes;

std::map<std::string, std::string> readVectors(const std::string& section) {
  std::ifstream in(std::string(RUVO_VECTORS_DIR) + "/handshake-and-discovery.txt");
  std::map<std::string, std::string> out;
  std::string line, current, inSection;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inSection = line;
      continue;
    }
    if (inSection != "[" + section + "]") continue;
    if (auto eq = line.find('='); eq != std::string::npos) {
      current = line.substr(0, line.find_first_of(" =")) ;
      std::string rest = line.substr(eq + 1);
      rest.erase(0, rest.find_first_not_of(' '));
      out[current] = rest;
    } else if (!current.empty()) {
      out[current] += line;
    }
  }
  return out;
}

const horlo::IpAddress Loopback = horlo::parseIpAddress("127.0.0.1");

// The endpoints the current test opened: an exchange in flight holds its
// endpoint's table, and one that the loop's end cuts short never lets it go,
// so the fixture lets those exchanges end first.
std::vector<DiscoveryRef> opened;

// An endpoint on a port the system picks.
DiscoveryRef openEndpoint(const keys::PrivateKey& key, std::vector<ENode> boot = {},
                          DiscoverySettings settings = shortSettings()) {
  DiscoveryRef d = newDiscoveryProtocol(key, Address{Loopback, 0, 0}, boot, settings);
  open(d, Loopback);
  opened.push_back(d);
  return d;
}

ENode enodeOf(const DiscoveryRef& d) { return initENode(keys::getPublicKey(d->privKey), d->address); }

class Discovery : public horlo::testing::LoopFixture {
protected:
  void TearDown() override {
    horlo::setEpochTimeSource(nullptr);
    // Until no wait is open and nothing but its endpoint holds a table (an
    // exchange in flight or a wait's timer does): a few reply time-outs.
    runUntil([] {
      return std::none_of(opened.begin(), opened.end(), [](const DiscoveryRef& d) {
        return d->kademlia->waiting() || d->kademlia->rcCount() > 1;
      });
    });
    opened.clear();
    LoopFixture::TearDown();
  }
};

TEST_F(Discovery, PublishedPacketsAreAccepted) {
  auto v = readVectors("discovery");
  keys::PrivateKey key = keys::initPrivateKey(v["key"]);
  keys::PublicKey expected = keys::getPublicKey(key);
  horlo::setEpochTimeSource([] { return 1000.0; });  // the vectors' expirations are long past

  const std::pair<std::string, CommandId> packets[] = {
      {"ping_v4_extra_elements", CommandId::cmdPing},
      {"ping_v555_extra_elements_and_trailing_data", CommandId::cmdPing},
      {"pong_extra_elements_and_trailing_data", CommandId::cmdPong},
      {"findnode_extra_elements_and_trailing_data", CommandId::cmdFindNode},
      {"neighbours_extra_elements_and_trailing_data", CommandId::cmdNeighbours},
  };
  for (const auto& [name, cmd] : packets) {
    Bytes msg = toolbin::hexToSeqByte(v[name]);
    ciphra::MDigest h;
    EXPECT_TRUE(validateMsgHash(msg, h)) << name;
    keys::PublicKey pk;
    ASSERT_TRUE(recoverMsgPublicKey(msg, pk)) << name;
    EXPECT_EQ(pk.data, expected.data) << name;
    auto [type, payload] = unpack(msg);
    EXPECT_EQ(type, cmd) << name;
    EXPECT_TRUE(expirationValid(type, payload)) << name;
  }

  // Their fields read through the endpoint: the neighbours packet names four nodes.
  DiscoveryRef d = openEndpoint(keys::newPrivateKey());
  Node sender = newNode(expected, Address{Loopback, 1, 1});
  auto wait = KademliaTestAccess::waitNeighbours(*d->kademlia, sender);
  d->receive(sender->node.address, toolbin::hexToSeqByte(v["neighbours_extra_elements_and_trailing_data"]));
  ASSERT_TRUE(runUntil([&] { return wait.finished(); }, 400));
  auto nodes = wait.read();
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(horlo::toString(nodes[0]->node.address.ip), "99.33.22.55");
  EXPECT_EQ(nodes[0]->node.address.udpPort, 4444);
  EXPECT_EQ(nodes[0]->node.address.tcpPort, 4445);
  EXPECT_EQ(nodes[2]->node.address.ip.family, horlo::IpAddress::Family::IPv6);
  for (const char* name : {"ping_v4_extra_elements", "ping_v555_extra_elements_and_trailing_data",
                           "pong_extra_elements_and_trailing_data", "findnode_extra_elements_and_trailing_data"})
    EXPECT_NO_THROW(d->receive(sender->node.address, toolbin::hexToSeqByte(v[name]))) << name;
}

TEST_F(Discovery, PacketChecks) {
  keys::PrivateKey key = keys::newPrivateKey();
  Address to{Loopback, 30303, 30303};
  Bytes ping = pack(CommandId::cmdPing, encodePing(to, to, expiration()), key);
  ciphra::MDigest h;
  ASSERT_TRUE(validateMsgHash(ping, h));
  EXPECT_FALSE(validateMsgHash(toolbin::ByteView(ping).first(97), h));
  for (std::size_t i : {32u, 96u, 97u, 120u}) {
    Bytes bad = ping;
    bad[i] ^= 1;
    EXPECT_FALSE(validateMsgHash(bad, h)) << i;
  }
  Bytes badRecid = ping;
  badRecid[96] = 4;
  keys::PublicKey pk;
  EXPECT_FALSE(recoverMsgPublicKey(badRecid, pk));

  EXPECT_THROW(unpack(toolbin::ByteView(ping).first(97)), DiscProtocolError);
  Bytes empty = pack(CommandId::cmdPing, {}, key);
  EXPECT_EQ(empty.size(), 98u);
  auto [t, p] = unpack(empty);
  EXPECT_THROW(expirationValid(t, p), DiscProtocolError);

  // The expiration is valid up to and including its second.
  horlo::setEpochTimeSource([] { return 5000.0; });
  Bytes onTime = encodeFindNode({}, 5000);
  EXPECT_TRUE(expirationValid(CommandId::cmdFindNode, onTime));
  horlo::setEpochTimeSource([] { return 5000.5; });
  EXPECT_FALSE(expirationValid(CommandId::cmdFindNode, onTime));
}

// The payload records give the exact bytes the wire carries.
TEST_F(Discovery, PayloadsInTheirWireForm) {
  Address v4{Loopback, 30303, 30304};
  Address v6{horlo::parseIpAddress("::1"), 1, 0};
  ciphra::MDigest hash;
  for (int i = 0; i < 32; ++i) hash.data[i] = static_cast<uint8_t>(i);
  toolbin::ByteArray<64> target{};
  target[63] = 1;
  keys::PublicKey pk;
  for (int i = 0; i < 64; ++i) pk.data[i] = static_cast<uint8_t>(0xA0 + i % 16);
  std::vector<NeighbourRecord> entries{toNeighbourRecord(newNode(pk, v4)), toNeighbourRecord(newNode(pk, v6))};
  const std::string key = "afaeadacabaaa9a8a7a6a5a4a3a2a1a0afaeadacabaaa9a8a7a6a5a4a3a2a1a0"
                          "afaeadacabaaa9a8a7a6a5a4a3a2a1a0afaeadacabaaa9a8a7a6a5a4a3a2a1a0";
  const std::pair<Bytes, std::string> cases[] = {
      {encodePing(v4, v6, 0x5F5E1000),
       "e604cb847f00000182765f827660d390000000000000000000000000000000010180845f5e1000"},
      {encodePong(v6, hash, 7),
       "f6d390000000000000000000000000000000010180"
       "a0000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f07"},
      {encodeFindNode(target, 0), "f843b840" + std::string(126, '0') + "0180"},
      {encodeNeighbours(entries, 1234567),
       "f8acf8a6f84d847f00000182765f827660b840" + key + "f85590000000000000000000000000000000010180b840" + key +
           "8312d687"},
      {encodeNeighbours({}, 1), "c2c001"},
  };
  for (const auto& [bytes, hex] : cases) EXPECT_EQ(toolbin::toHex(bytes), hex);
}

// Malformed payloads through the receive path: each raises a recoverable error
// with the exact text that the endpoint logs.
TEST_F(Discovery, MalformedPacketsRaiseRecoverableErrors) {
  keys::PrivateKey key = keys::newPrivateKey();
  DiscoveryRef d = openEndpoint(keys::newPrivateKey());
  auto list = [](std::initializer_list<std::function<void(eth::rlp::RlpWriter&)>> items) {
    eth::rlp::RlpWriter w;
    w.startList(static_cast<int64_t>(items.size()));
    for (const auto& item : items) item(w);
    return w.takeOutput();
  };
  auto exp = [](eth::rlp::RlpWriter& w) { w.append(uint32_t{0xFFFFFFFF}); };
  auto blob = [](std::size_t n) { return [n](eth::rlp::RlpWriter& w) { w.appendBlob(Bytes(n, 1)); }; };
  auto raw = [](Bytes bytes) { return [bytes](eth::rlp::RlpWriter& w) { w.appendRawList(bytes); }; };
  (void)raw;
  struct Case {
    const char* what;
    uint8_t type;
    Bytes payload;
    const char* error;
  };
  eth::rlp::RlpWriter entryWriter;
  entryWriter.startList(4);
  entryWriter.appendBlob(Bytes{127, 0, 0, 1});
  entryWriter.append(uint64_t{70000});
  entryWriter.append(uint64_t{1});
  entryWriter.appendBlob(Bytes(64, 1));
  Bytes bigPortEntry = entryWriter.takeOutput();
  const Case cases[] = {
      {"type 7", 7, list({exp}), "Unsupported packet id"},
      {"type 0", 0, list({exp}), "Unsupported packet id"},
      {"ping of 3 items", 1, list({blob(1), blob(1), exp}), "Invalid RLP list for this packet id"},
      {"not a list", 2, Bytes{0x83, 1, 2, 3}, "Invalid RLP list for this packet id"},
      {"5-byte expiration", 3, list({blob(64), blob(5)}), "The RLP contains a larger than expected Int value"},
      {"entry is a blob", 4,
       list({[](eth::rlp::RlpWriter& w) {
               w.startList(1);
               w.appendBlob(Bytes(3, 1));
             },
             exp}),
       "List expected, but source RLP is not a list"},
      {"port 70000", 4,
       list({[&](eth::rlp::RlpWriter& w) {
               w.startList(1);
               w.appendRawList(toolbin::ByteView(bigPortEntry).subspan(bigPortEntry[0] < 0xF8 ? 1 : 2));
             },
             exp}),
       "The RLP contains a larger than expected Int value"},
  };
  for (const Case& c : cases) {
    Bytes msg = pack(static_cast<CommandId>(c.type), c.payload, key);
    try {
      d->receive(Address{Loopback, 9, 9}, msg);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const toolbin::CatchableError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.what;
    }
  }
  // Wrong hash and short datagrams are dropped quietly.
  EXPECT_NO_THROW(d->receive(Address{Loopback, 9, 9}, Bytes(97, 0)));
  EXPECT_NO_THROW(d->receive(Address{Loopback, 9, 9}, Bytes(200, 0)));
}

// Entries with a bad address or key are skipped one by one; the others arrive.
TEST_F(Discovery, BadNeighbourEntriesAreSkipped) {
  DiscoveryRef d = openEndpoint(keys::newPrivateKey());
  keys::PrivateKey senderKey = keys::newPrivateKey();
  Node sender = newNode(keys::getPublicKey(senderKey), Address{Loopback, 7, 7});
  keys::PublicKey a = keys::getPublicKey(keys::newPrivateKey());
  keys::PublicKey b = keys::getPublicKey(keys::newPrivateKey());
  Bytes compressedB(33);
  keys::toRaw(b, compressedB, true);
  auto raw = [](const keys::PublicKey& pk) {
    auto r = keys::getRaw(pk);
    return Bytes(r.begin(), r.end());
  };
  const std::pair<Bytes, Bytes> entries[] = {
      {Bytes{127, 0, 0, 1, 5}, raw(a)},  // 5-byte ip
      {Bytes{127, 0, 0, 2}, raw(a)},
      {Bytes{127, 0, 0, 3}, Bytes(32, 7)},  // 32-byte key
      {Bytes{127, 0, 0, 4}, compressedB},
  };
  eth::rlp::RlpWriter w;
  w.startList(2);
  w.startList(static_cast<int64_t>(std::size(entries)));
  for (const auto& [ip, key] : entries) {
    w.startList(4);
    w.appendBlob(ip);
    w.append(uint16_t{30303});
    w.append(uint16_t{30304});
    w.appendBlob(key);
  }
  w.append(expiration());
  auto wait = KademliaTestAccess::waitNeighbours(*d->kademlia, sender);
  d->receive(sender->node.address, pack(CommandId::cmdNeighbours, w.takeOutput(), senderKey));
  ASSERT_TRUE(runUntil([&] { return wait.finished(); }, 400));
  auto nodes = wait.read();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]->node.pubkey, a);
  EXPECT_EQ(horlo::toString(nodes[0]->node.address.ip), "127.0.0.2");
  EXPECT_EQ(nodes[0]->node.address.tcpPort, 30304);
  EXPECT_EQ(nodes[1]->node.pubkey, b);
  EXPECT_EQ(horlo::toString(nodes[1]->node.address.ip), "127.0.0.4");
}

TEST_F(Discovery, FindNodeTargetsInBothForms) {
  toolbin::ByteArray<64> ours{};
  ours[63] = 1;
  EXPECT_EQ(findNodeTarget(ours), bigword::u256(1));

  keys::PublicKey pk = keys::getPublicKey(keys::newPrivateKey());
  auto raw = keys::getRaw(pk);
  EXPECT_EQ(findNodeTarget(raw), toNodeId(pk));

  toolbin::ByteArray<64> notAKey;
  notAKey.fill(0xFF);
  EXPECT_EQ(findNodeTarget(notAKey), bigword::high<256>());
}

horlo::Future<void> ignoreDatagram(horlo::Rc<horlo::DatagramTransport>, horlo::TransportAddress) { co_return; }

// A ping's own endpoint gives the node's TCP port; later packets from the same
// address keep it.
TEST_F(Discovery, TcpPortComesFromThePing) {
  DiscoveryRef d = openEndpoint(keys::newPrivateKey());
  keys::PrivateKey remoteKey = keys::newPrivateKey();
  horlo::Rc<horlo::DatagramTransport> sink = horlo::newDatagramTransportCommon(
      ignoreDatagram, horlo::AnyAddress, horlo::initTAddress(Loopback, 0), {.bindAnyPort = true});
  Address source{Loopback, sink->local.port, sink->local.port};
  Address announced{Loopback, source.udpPort, 30305};
  Node remote = newNode(keys::getPublicKey(remoteKey), source);
  KademliaTestAccess::recordEndpointProof(*d->kademlia, remote);
  d->receive(source, pack(CommandId::cmdPing, encodePing(announced, d->address, expiration()), remoteKey));
  ASSERT_TRUE(d->kademlia->knows(remote));
  EXPECT_EQ(d->kademlia->knownNode(remote)->node.address.tcpPort, 30305);

  toolbin::ByteArray<64> target{};
  d->receive(source, pack(CommandId::cmdFindNode, encodeFindNode(target, expiration()), remoteKey));
  EXPECT_EQ(d->kademlia->knownNode(remote)->node.address.tcpPort, 30305);
  runTurns(3);
}

// A datagram socket with a key of its own, speaking packets by hand: it keeps
// what the endpoint sends it.
struct RawPeer {
  keys::PrivateKey key = keys::newPrivateKey();
  std::vector<Bytes> got;
  horlo::Rc<horlo::DatagramTransport> t;

  RawPeer();
  Address address() const { return Address{Loopback, t->local.port, t->local.port}; }
  Node node() const { return newNode(keys::getPublicKey(key), address()); }
  // Sends `msg` as it is, or a packet of `cmd` signed with our key.
  void sendRaw(const DiscoveryRef& to, Bytes msg) {
    horlo::asyncCheck(horlo::sendTo(t, horlo::initTAddress(Loopback, to->address.udpPort), std::move(msg)));
  }
  Bytes send(const DiscoveryRef& to, CommandId cmd, const Bytes& payload) {
    Bytes msg = pack(cmd, payload, key);
    sendRaw(to, msg);
    return msg;
  }
  Bytes ping(const DiscoveryRef& to) {
    return send(to, CommandId::cmdPing, encodePing(address(), to->address, expiration()));
  }
  std::size_t count(CommandId cmd) const {
    return std::count_if(got.begin(), got.end(),
                         [&](const Bytes& m) { return m.size() > 97 && m[97] == static_cast<uint8_t>(cmd); });
  }
  // The pong to the endpoint's last ping: the proof of our endpoint.
  Bytes pongToLastPing(const DiscoveryRef& to) const {
    for (auto it = got.rbegin(); it != got.rend(); ++it) {
      if ((*it)[97] != static_cast<uint8_t>(CommandId::cmdPing)) continue;
      ciphra::MDigest hash;
      std::copy_n(it->begin(), 32, hash.data.begin());
      return pack(CommandId::cmdPong, encodePong(to->address, hash, expiration()), key);
    }
    ADD_FAILURE() << "no ping to answer";
    return {};
  }
  void answerLastPing(const DiscoveryRef& to) { sendRaw(to, pongToLastPing(to)); }
  // Sends the datagrams at once from our socket, so that they wait in the
  // endpoint's socket together.
  void sendNow(const DiscoveryRef& to, const std::vector<Bytes>& msgs) {
    sockaddr_storage ss{};
    socklen_t sl = 0;
    horlo::toSAddr(horlo::initTAddress(Loopback, to->address.udpPort), ss, sl);
    for (const Bytes& m : msgs)
      ASSERT_EQ(::sendto(t->fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl), ssize_t(m.size()));
  }
};

horlo::Future<void> collect(horlo::Rc<horlo::DatagramTransport> t, horlo::TransportAddress) {
  auto* c = static_cast<RawPeer*>(t->udata);
  c->got.push_back(horlo::getMessage(t));
  co_return;
}

RawPeer::RawPeer() {
  t = horlo::newDatagramTransportCommon(collect, horlo::AnyAddress, horlo::initTAddress(Loopback, 0),
                                        {.udata = this, .bindAnyPort = true});
}

// An empty answer is one empty packet.
TEST_F(Discovery, NeighboursGoOutInBatchesOfTwelve) {
  RawPeer c;
  DiscoveryRef d = openEndpoint(keys::newPrivateKey());
  Node dest = newNode(keys::getPublicKey(keys::newPrivateKey()), Address{Loopback, c.t->local.port, 1});
  std::vector<Node> nodes;
  for (int i = 0; i < 16; ++i) nodes.push_back(newNode(keys::getPublicKey(keys::newPrivateKey()), d->address));
  for (auto [count, packets] : std::vector<std::pair<int, std::size_t>>{{0, 1}, {12, 1}, {13, 2}, {16, 2}}) {
    c.got.clear();
    d->sendNeighbours(dest, std::vector<Node>(nodes.begin(), nodes.begin() + count));
    runUntil([&] { return c.got.size() == packets; }, 50);
    runTurns(3);
    EXPECT_EQ(c.got.size(), packets) << count;
  }
}

// Our own endpoints bond with a boot node and find each other by lookups, in
// both directions; garbage on the wire changes nothing.
TEST_F(Discovery, EndpointsFindEachOtherOverLoopback) {
  // Six endpoints signing on one loaded (perhaps sanitized) thread: waits long
  // enough that exchanges rarely time out, and a lost proof is retried soon.
  DiscoverySettings s = shortSettings();
  s.replyTimeout = horlo::milliseconds(300);
  s.proofPingInterval = 0.05;
  DiscoveryRef boot = openEndpoint(keys::newPrivateKey(), {}, s);
  std::vector<DiscoveryRef> nodes;
  for (int i = 0; i < 5; ++i) nodes.push_back(openEndpoint(keys::newPrivateKey(), {enodeOf(boot)}, s));

  int garbageFd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(boot->address.udpPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (std::size_t n : {0u, 50u, 97u, 98u, 300u}) {
    Bytes junk(n, 0xC1);
    sendto(garbageFd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(garbageFd);

  std::vector<horlo::Future<void>> boots;
  for (auto& d : nodes) boots.push_back(bootstrap(d->kademlia, d->bootstrapNodes, 1));
  ASSERT_TRUE(runUntil([&] { return std::all_of(boots.begin(), boots.end(), [](auto& f) { return f.finished(); }); },
                       5000));
  // A second round of lookups lets the early nodes learn of the later ones.
  std::vector<horlo::Future<std::vector<Node>>> lookups;
  for (auto& d : nodes) lookups.push_back(lookupRandom(d));
  ASSERT_TRUE(runUntil(
      [&] { return std::all_of(lookups.begin(), lookups.end(), [](auto& f) { return f.finished(); }); }, 5000));
  for (auto& d : nodes) {
    EXPECT_TRUE(d->kademlia->knows(boot->thisNode));
    EXPECT_EQ(d->kademlia->nodeCount(), 5u) << toString(d->thisNode);
    for (auto& other : nodes) {
      if (other != d) {
        EXPECT_TRUE(d->kademlia->knows(other->thisNode));
      }
    }
  }
  EXPECT_EQ(boot->kademlia->nodeCount(), 5u);
}

}  // namespace

namespace {

std::string withoutColours(const std::string& text) {
  return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

// Pings from 64 addresses with keys that never answer our pings leave the
// table without a node; a real node bonds all the same, and its find_node is
// answered even when no node qualifies: with one empty neighbours packet.
TEST_F(Discovery, ForgedPingsStayOutOfTheTable) {
  DiscoveryRef d = openEndpoint(keys::newPrivateKey());
  std::vector<std::unique_ptr<RawPeer>> forgers;
  for (int i = 0; i < 64; ++i) {
    forgers.push_back(std::make_unique<RawPeer>());
    for (int j = 0; j < 3; ++j) {
      forgers.back()->key = keys::newPrivateKey();  // a fresh key per ping
      forgers.back()->ping(d);
    }
  }
  auto answered = [&] {
    return std::all_of(forgers.begin(), forgers.end(), [](auto& f) { return f->count(CommandId::cmdPong) == 3; });
  };
  ASSERT_TRUE(runUntil(answered, 2000));
  EXPECT_EQ(d->kademlia->nodeCount(), 0u);

  RawPeer real;
  real.ping(d);
  ASSERT_TRUE(runUntil([&] { return real.count(CommandId::cmdPing) == 1; }));
  EXPECT_EQ(real.count(CommandId::cmdPong), 1u);
  EXPECT_FALSE(d->kademlia->knows(real.node()));
  real.answerLastPing(d);
  ASSERT_TRUE(runUntil([&] { return d->kademlia->knows(real.node()); }));
  EXPECT_EQ(d->kademlia->nodeCount(), 1u);

  toolbin::ByteArray<64> ownId{};
  auto id = bigword::toByteArrayBE(real.node()->id);
  std::copy(id.begin(), id.end(), ownId.begin() + 32);
  real.send(d, CommandId::cmdFindNode, encodeFindNode(ownId, expiration()));
  ASSERT_TRUE(runUntil([&] { return real.count(CommandId::cmdNeighbours) == 1; }));
  runTurns(3);
  ASSERT_EQ(real.count(CommandId::cmdNeighbours), 1u);
  const Bytes& answer = real.got.back();
  EXPECT_TRUE(readNeighbourRecords(toolbin::ByteView(answer).subspan(HeaderSize)).empty());
}

// The exact bytes of a proven node's ping, sent again from another address,
// neither move its entry nor draw more than one ping of ours to that address.
TEST_F(Discovery, ReplayedPingFromAnotherAddress) {
  DiscoverySettings s = shortSettings();
  s.firstDatagramsPerSource = s.datagramsPerSource;  // the replays all handled
  DiscoveryRef d = openEndpoint(keys::newPrivateKey(), {}, s);
  RawPeer real;
  Bytes ping = real.ping(d);
  ASSERT_TRUE(runUntil([&] { return real.count(CommandId::cmdPing) == 1; }));
  real.answerLastPing(d);
  ASSERT_TRUE(runUntil([&] { return d->kademlia->knows(real.node()); }));

  RawPeer replayer;
  for (int i = 0; i < 5; ++i) replayer.sendRaw(d, ping);
  ASSERT_TRUE(runUntil([&] { return replayer.count(CommandId::cmdPong) == 5; }));
  runTurns(3);
  EXPECT_EQ(replayer.count(CommandId::cmdPing), 1u);
  EXPECT_EQ(d->kademlia->knownNode(real.node())->node.address, real.address());

  // Still proven where it was: its own pings are answered with a pong alone.
  real.ping(d);
  ASSERT_TRUE(runUntil([&] { return real.count(CommandId::cmdPong) == 2; }));
  EXPECT_EQ(real.count(CommandId::cmdPing), 1u);
}

// Garbage repeated from the network logs its first lines, then one line with
// the number held back once the window has ended.
TEST_F(Discovery, RepeatedReceiveLinesAreLimited) {
  DiscoverySettings s = shortSettings();
  s.repeatedLinesPerWindow = 3;
  s.repeatedLineWindow = horlo::milliseconds(50);
  DiscoveryRef d = openEndpoint(keys::newPrivateKey(), {}, s);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 30; ++i) d->receive(Address{Loopback, 9, 9}, Bytes(120, 7));
  horlo::Moment windowEnd = horlo::now() + horlo::milliseconds(60);
  runUntil([&] { return horlo::now() > windowEnd; });
  runTurns(2);
  d->receive(Address{Loopback, 9, 9}, Bytes(120, 7));  // a new window
  std::string out = withoutColours(testing::internal::GetCapturedStdout());
  EXPECT_EQ(occurrences(out, "a=\"(ip: 127.0.0.1, udpPort: 9"), 4u);  // 3 in the first window, 1 in the next
  EXPECT_EQ(occurrences(out, "Repeated log lines suppressed"), 1u);
  EXPECT_NE(out.find("text=\"Wrong msg mac from \" count=27"), std::string::npos) << out;
}

// Datagrams beyond an address's budget are dropped before any check; other
// addresses are served as before.
TEST_F(Discovery, EachSourceAddressHasItsBudget) {
  DiscoverySettings s = shortSettings();
  s.datagramsPerSource = 5;
  s.firstDatagramsPerSource = 5;
  s.sourceWindow = horlo::seconds(10);
  DiscoveryRef d = openEndpoint(keys::newPrivateKey(), {}, s);
  RawPeer noisy, quiet;
  for (int i = 0; i < 12; ++i) noisy.ping(d);
  ASSERT_TRUE(runUntil([&] { return noisy.count(CommandId::cmdPong) == 5; }));
  quiet.ping(d);
  ASSERT_TRUE(runUntil([&] { return quiet.count(CommandId::cmdPong) == 1; }));
  runTurns(3);
  EXPECT_EQ(noisy.count(CommandId::cmdPong), 5u);
}

// A new address is handled a part of its burst at once, and dropped with the
// budget's line beyond it; the first exchange of a real peer (ping, then pong
// and find_node at once) fits in it.
TEST_F(Discovery, NewAddressesStartWithPartOfTheirBurst) {
  DiscoverySettings s = shortSettings();
  s.sourceWindow = horlo::seconds(10);  // no refill while the test runs
  DiscoveryRef d = openEndpoint(keys::newPrivateKey(), {}, s);
  ASSERT_EQ(s.firstDatagramsPerSource, 4);
  RawPeer noisy, peer;
  testing::internal::CaptureStdout();  // no assertion until it is given back
  for (int i = 0; i < 10; ++i) noisy.ping(d);
  bool noisyDone = runUntil([&] { return noisy.count(CommandId::cmdPong) >= 4; });
  peer.ping(d);
  bool pinged = runUntil([&] { return peer.count(CommandId::cmdPing) == 1; });
  if (pinged) {
    toolbin::ByteArray<64> target{};
    Bytes findNode = pack(CommandId::cmdFindNode, encodeFindNode(target, expiration()), peer.key);
    peer.sendNow(d, {peer.pongToLastPing(d), findNode});
  }
  bool answered = pinged && runUntil([&] { return peer.count(CommandId::cmdNeighbours) == 1; });
  runTurns(3);
  std::string out = withoutColours(testing::internal::GetCapturedStdout());
  ASSERT_TRUE(noisyDone);
  ASSERT_TRUE(answered);
  EXPECT_EQ(noisy.count(CommandId::cmdPong), 4u);
  EXPECT_TRUE(d->kademlia->knows(peer.node()));
  EXPECT_EQ(occurrences(out, "Datagram dropped, its address sends too many"), 6u) << out;
}

// A peer that pongs our proof ping and asks for nodes right after, as other
// implementations do, is answered even when both datagrams are read in one
// event: the pong puts it into the table before the find_node is looked at.
TEST_F(Discovery, FindNodeRightAfterTheProvingPongIsAnswered) {
  DiscoveryRef d = openEndpoint(keys::newPrivateKey());
  ASSERT_GT(d->transp->readBatch, 1);
  RawPeer known;  // a node for the answer to name
  known.ping(d);
  ASSERT_TRUE(runUntil([&] { return known.count(CommandId::cmdPing) == 1; }));
  known.answerLastPing(d);
  ASSERT_TRUE(runUntil([&] { return d->kademlia->knows(known.node()); }));

  RawPeer peer;
  peer.ping(d);
  ASSERT_TRUE(runUntil([&] { return peer.count(CommandId::cmdPing) == 1; }));
  ASSERT_FALSE(d->kademlia->knows(peer.node()));
  toolbin::ByteArray<64> target{};
  Bytes findNode = pack(CommandId::cmdFindNode, encodeFindNode(target, expiration()), peer.key);
  peer.sendNow(d, {peer.pongToLastPing(d), findNode});
  turn();  // both wait in the socket: one readable event takes them
  EXPECT_TRUE(d->kademlia->knows(peer.node()));
  ASSERT_TRUE(runUntil([&] { return peer.count(CommandId::cmdNeighbours) == 1; }));
  const Bytes& answer = peer.got.back();
  auto records = readNeighbourRecords(toolbin::ByteView(answer).subspan(HeaderSize));
  std::vector<uint16_t> ports;
  for (const auto& r : records) ports.push_back(r.udpPort);
  std::sort(ports.begin(), ports.end());
  std::vector<uint16_t> expected{known.address().udpPort, peer.address().udpPort};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ports, expected);  // the table: the other node and the asker
}

// A fresh source may send its whole budget at once; a drained one gets one
// more datagram per window / budget, counted from when it was drained.
TEST(SourceBudgetRefill, BurstThenOneShareAtATime) {
  SourceBudget budget(10, horlo::seconds(1));
  const Address a{Loopback, 1000, 1000};
  const horlo::Moment t0{5'000'000'000};
  int burst = 0;
  for (int i = 0; i < 12; ++i) burst += budget.take(a, t0);
  EXPECT_EQ(burst, 10);
  EXPECT_FALSE(budget.take(a, t0 + horlo::milliseconds(99)));
  EXPECT_TRUE(budget.take(a, t0 + horlo::milliseconds(100)));
  EXPECT_FALSE(budget.take(a, t0 + horlo::milliseconds(100)));
  EXPECT_TRUE(budget.take(Address{Loopback, 1001, 1001}, t0));  // each address has its own
  EXPECT_EQ(budget.take(a, t0 + horlo::seconds(5)) + budget.take(a, t0 + horlo::seconds(5)), 2);  // refilled
}

// 64 sources first seen at different times, each sending several datagrams
// every millisecond: once their first bursts are over, admissions never
// bunch up in one millisecond, and each source still gets 10 a second.
TEST(SourceBudgetRefill, FloodingSourcesAreAdmittedSpreadOut) {
  SourceBudget budget(10, horlo::seconds(1));
  constexpr int Sources = 64, PerMs = 5;
  std::vector<int> admitted(Sources);
  std::map<int64_t, int> perMs;
  for (int64_t ms = 0; ms < 5000; ++ms) {
    for (int i = 0; i < Sources; ++i) {
      if (ms < 3 * i) continue;  // first seen 3 ms after the one before
      for (int k = 0; k < PerMs; ++k) {
        if (!budget.take(Address{Loopback, uint16_t(20000 + i), 0}, horlo::Moment{ms * 1'000'000})) continue;
        if (ms >= 1000) {
          ++admitted[size_t(i)];
          ++perMs[ms];
        }
      }
    }
  }
  int most = 0;
  for (const auto& [ms, n] : perMs) most = std::max(most, n);
  EXPECT_LE(most, 2);
  for (int i = 0; i < Sources; ++i) EXPECT_EQ(admitted[size_t(i)], 40) << i;  // seconds 1 to 5
}

// 64 addresses first seen in the same millisecond, each sending several
// datagrams every millisecond (a flood's start): each is handled its first
// fill at once, then one datagram per 100 ms, so that what is admitted in
// the first millisecond is 64 first fills instead of 64 bursts; an address
// seen before still has its whole burst, and every address gets its 10 a
// second as before. A first fill above the burst is the burst.
TEST(SourceBudgetFirstFill, AFloodsStartIsAdmittedInFirstFills) {
  constexpr int Sources = 64, PerMs = 12;
  const Address old{Loopback, 1000, 1000};
  const horlo::Moment t0{10'000'000'000};
  struct Case {
    int firstFill, firstMs;
  };
  for (Case c : {Case{4, 4 * Sources}, Case{1, Sources}, Case{10, 10 * Sources}, Case{25, 10 * Sources}}) {
    SourceBudget budget(10, horlo::seconds(1), c.firstFill);
    ASSERT_TRUE(budget.take(old, t0 - horlo::seconds(2)));
    std::vector<int> late(Sources);
    int firstMs = 0;
    for (int64_t ms = 0; ms < 3000; ++ms) {
      horlo::Moment t = t0 + horlo::milliseconds(ms);
      for (int k = 0; k < PerMs; ++k) {
        for (int i = 0; i < Sources; ++i) {
          if (!budget.take(Address{Loopback, uint16_t(20000 + i), 0}, t)) continue;
          if (ms == 0) ++firstMs;
          if (ms >= 1000) ++late[size_t(i)];
        }
      }
      if (ms == 5) {
        int burst = 0;
        for (int i = 0; i < 12; ++i) burst += budget.take(old, t);
        EXPECT_EQ(burst, 10) << c.firstFill;  // refilled since its burst two seconds ago
      }
    }
    EXPECT_EQ(firstMs, c.firstMs) << c.firstFill;
    for (int i = 0; i < Sources; ++i) EXPECT_EQ(late[size_t(i)], 20) << c.firstFill << " " << i;  // seconds 1 and 2
  }
  // The refill of a first fill: one datagram per 100 ms after it, as a drained burst.
  SourceBudget budget(10, horlo::seconds(1), 4);
  const Address a{Loopback, 2000, 2000};
  int first = 0;
  for (int i = 0; i < 6; ++i) first += budget.take(a, t0);
  EXPECT_EQ(first, 4);
  EXPECT_FALSE(budget.take(a, t0 + horlo::milliseconds(99)));
  EXPECT_TRUE(budget.take(a, t0 + horlo::milliseconds(100)));
  EXPECT_FALSE(budget.take(a, t0 + horlo::milliseconds(100)));
}

// An endpoint opened on port 0 binds a port the system picks and names it
// in its address, its own node and the pings it sends.
TEST_F(Discovery, PortZeroBindsAndReportsThePortGot) {
  keys::PrivateKey key = keys::newPrivateKey();
  DiscoveryRef d = newDiscoveryProtocol(key, Address{Loopback, 0, 30303}, {}, shortSettings());
  open(d, Loopback);
  ASSERT_NE(d->address.udpPort, 0);
  EXPECT_EQ(d->address.tcpPort, 30303);
  EXPECT_EQ(d->transp->local, horlo::initTAddress(Loopback, d->address.udpPort));
  EXPECT_EQ(d->thisNode->node.address, d->address);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(d->transp->fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(ntohs(bound.sin_port), d->address.udpPort);
  RawPeer peer;
  d->sendPing(peer.node());
  ASSERT_TRUE(runUntil([&] { return peer.count(CommandId::cmdPing) == 1; }));
  auto [cmd, payload] = unpack(peer.got.back());
  EXPECT_EQ(eth::rlp::decode<PingReceived>(toolbin::toImmutableRange(toolbin::ByteView(payload))).from.udpPort,
            d->address.udpPort);
}

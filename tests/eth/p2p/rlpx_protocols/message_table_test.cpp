// The protocols' message tables and relay traits: what the compiler refuses,
// and what the tables register.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "eth/p2p/rlpx_protocols/private/envelope_relay.hpp"
#include "eth/p2p/rlpx_protocols/ruvo_protocol.hpp"
#include "eth/p2p/rlpx_protocols/whisper_protocol.hpp"

namespace eth::p2p {
namespace {

struct aObj {
  uint64_t v = 0;
  static constexpr auto fields = std::tuple{&aObj::v};
};
// It has the same layout as aObj on purpose, so that only the type can tell a row's record from a
// wrong one.
struct bObj {
  uint64_t v = 0;
  static constexpr auto fields = std::tuple{&bObj::v};
};
horlo::Future<void> onA(PeerRef, aObj) { co_return; }
// This is the other accepted form of a receive step: it takes the message id and the undecoded
// payload, so it is tied to no record and may stand in a row of any type.
horlo::Future<void> ownRead(PeerRef, int64_t, rlp::Rlp) { co_return; }

// A row's receive step must take the row's record, or be a thunk of its own.
template <class R, auto H>
concept RowFormed = requires { typename dsl::Msg<0, "a", R, H>; };
static_assert(RowFormed<aObj, &onA>);
static_assert(RowFormed<bObj, &ownRead>);
// onA takes an aObj, so a bObj row must not compile with it, although both records hold a single
// uint64_t.
static_assert(!RowFormed<bObj, &onA>);

static_assert(dsl::detail::distinctIds<dsl::Msg<0, "a", aObj, &onA>, dsl::Msg<1, "b", aObj, &onA>>());
static_assert(!dsl::detail::distinctIds<dsl::Msg<0, "a", aObj, &onA>, dsl::Msg<0, "b", aObj, &onA>>());
static_assert(!dsl::detail::distinctNames<dsl::Msg<0, "a", aObj, &onA>, dsl::Msg<1, "a", aObj, &onA>>());
static_assert(dsl::detail::rowOf<1, dsl::Msg<0, "a", aObj, &onA>, dsl::Msg<1, "b", bObj, &ownRead>>() == 1);

// References come from tables only: one made by hand could name a message
// with another record than its own, and its awaited future would have the
// wrong type.
template <class R>
concept HandMade = requires(ProtocolInfo* p) { dsl::MsgRef<R>{p, int64_t{0}}; };
// The concept tries brace initialisation and the next assertion tries parentheses; both must be
// closed, since either would let a reference be made outside a table.
static_assert(!HandMade<aObj>);
static_assert(!std::is_constructible_v<dsl::MsgRef<aObj>, ProtocolInfo*, int64_t>);
// The pointer can still be null here because references keep the address of this variable, not its
// value, which lets a table be checked at compile time before any registration.
ProtocolInfo TableProtocol = nullptr;
using TableMessages = dsl::ProtocolDecl<TableProtocol>::Messages<dsl::Msg<0, "a", aObj, &onA>,
                                                                 dsl::Msg<5, "b", bObj, &ownRead>>;
// The lookup goes by message id and not by position: id 5 is the second row, and the reference
// carries that row's record type.
static_assert(std::is_same_v<decltype(TableMessages::ref<5>), const dsl::MsgRef<bObj>>);
static_assert(TableMessages::ref<5>.id() == 5 && TableMessages::ref<5>.protocol() == &TableProtocol);

// The relay's customisation is checked as a whole.
static_assert(detail::RelayTraits<RuvoRelay>);
static_assert(detail::RelayTraits<WhisperRelay>);
// The function without parameters hides the applyStatus inherited from RuvoRelay, so the trait
// check finds a signature it cannot use.
struct NoStatusRules : RuvoRelay {
  static void applyStatus() {}
};
static_assert(!detail::RelayTraits<NoStatusRules>);
// The name is right but the record belongs to Whisper. The function needs no body, as it is only
// examined at compile time.
struct OtherStatusRecord : RuvoRelay {
  static dsl::MsgRef<whisper::statusObj> statusMsg();
};
static_assert(!detail::RelayTraits<OtherStatusRecord>);

std::vector<std::pair<int64_t, std::string>> registered(const ProtocolInfoObj& p) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (const MessageInfo& m : p.messages) {
    // Tables have empty entries between the used ids, and a null thunk marks them. The result
    // follows table order, which is ascending by id.
    if (m.thunk != nullptr) out.emplace_back(m.id, m.name);
  }
  return out;
}

TEST(MessageTables, RegisterEveryMessageUnderItsIdAndName) {
  initRlpx();
  initRuvo();
  initWhisper();
  // Both protocols use ids 0 to 3 and 11 to 127 alike, and only Ruvo adds id 4. It goes in between
  // the two parts because the comparison is sensitive to order.
  const std::vector<std::pair<int64_t, std::string>> shared = {
      {0, "status"},   {1, "messages"}, {2, "powRequirement"}, {3, "bloomFilterExchange"}};
  const std::vector<std::pair<int64_t, std::string>> tail = {
      {11, "batchAcknowledged"},  {12, "messageResponse"}, {123, "p2pSyncRequest"}, {124, "p2pSyncResponse"},
      {125, "p2pRequestComplete"}, {126, "p2pRequest"},     {127, "p2pMessage"}};
  auto ruvo = shared;
  ruvo.emplace_back(4, "topicsExchange");
  ruvo.insert(ruvo.end(), tail.begin(), tail.end());
  auto whisper = shared;
  whisper.insert(whisper.end(), tail.begin(), tail.end());
  EXPECT_EQ(registered(*RuvoProtocol), ruvo);
  EXPECT_EQ(registered(*WhisperProtocol), whisper);
  EXPECT_EQ(RuvoRelay::statusMsg().protocol(), &RuvoProtocol);
  EXPECT_EQ(WhisperRelay::statusMsg().protocol(), &WhisperProtocol);
  EXPECT_EQ(RuvoRelay::topic().name, "ruvo");
  EXPECT_EQ(WhisperRelay::topic().name, "whisper");
}

// This file declares no topic: the relay's lines carry the protocol's.
TEST(RelayLogs, CarryTheProtocolsTopicNotTheIncludingFiles) {
  // The earlier test may have run these initialisers in the same process already, so they have to
  // tolerate a second call.
  initRlpx();
  initRuvo();
  initWhisper();
  // A generic lambda sends both protocols through the same relay code. The fresh peer state has
  // not finished its handshake, so the call takes the warning path even with an empty envelope
  // list.
  auto warningOf = [](auto net, auto peer) {
    testing::internal::CaptureStdout();
    detail::receiveEnvelopes(net, peer, {}, Node(), [](const Message&) { return true; });
    return testing::internal::GetCapturedStdout();
  };
  const std::string whisper = warningOf(WhisperNetwork{}, WhisperPeer{});
  const std::string ruvo = warningOf(RuvoNetwork{}, RuvoPeer{});
  EXPECT_NE(whisper.find("Handshake not completed yet, discarding messages"), std::string::npos) << whisper;
  EXPECT_NE(whisper.find("whisper"), std::string::npos) << whisper;
  // The absence check matters as much as the one above: a topic fixed for both protocols would
  // pass one of them and fail here or below.
  EXPECT_EQ(whisper.find("ruvo"), std::string::npos) << whisper;
  EXPECT_NE(ruvo.find("ruvo"), std::string::npos) << ruvo;
  EXPECT_EQ(ruvo.find("whisper"), std::string::npos) << ruvo;
}

}  // namespace
}  // namespace eth::p2p

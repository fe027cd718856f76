// The typed layer over the protocol registry: a sub-protocol is written as
// message records plus handlers, and this layer generates each message's
// thunk, printer, request resolver and next-message resolver once, from the
// record's field list. Casts from the registry's untyped state slots to the
// protocol's own types live here only.
//
// How a sub-protocol declares itself (the whole pattern):
//
//   // header
//   struct DemoPeer : eth::p2p::ProtocolState { uint64_t lastValue = 0; };
//   struct DemoNetwork : eth::p2p::ProtocolState { int64_t received = 0; };
//   struct statusObj {
//     uint64_t value = 0;
//     std::string name;
//     static constexpr auto fields = std::tuple{&statusObj::value, &statusObj::name};
//     static constexpr std::string_view rlpTypeName = "statusObj";
//   };
//   extern eth::p2p::ProtocolInfo DemoProtocol;
//
//   // source
//   eth::p2p::ProtocolInfo DemoProtocol = nullptr;
//   using Demo = eth::p2p::dsl::ProtocolDecl<DemoProtocol, DemoPeer, DemoNetwork>;
//   horlo::Future<void> onStatus(eth::p2p::PeerRef peer, statusObj msg) {
//     eth::p2p::getState<DemoPeer>(*peer)->lastValue = msg.value;
//     ++eth::p2p::getNetworkState<DemoNetwork>(*peer->network)->received;
//     co_return;
//   }
//   // Every message once: local id, name, record, receive step (a handler of
//   // the record, or a thunk of its own). Ids and names are checked to be
//   // distinct, and each handler to take its row's record, at compile time.
//   using DemoMessages = Demo::Messages<
//       eth::p2p::dsl::Msg<0, "status", statusObj, &onStatus>>;
//   // A reference comes from the table by id, typed by the row's record.
//   constexpr auto DemoStatus = DemoMessages::ref<0>;
//   horlo::Future<void> demoHandshake(eth::p2p::PeerRef peer) {
//     auto sent = eth::p2p::dsl::send(peer, DemoStatus, statusObj{1, "x"});
//     auto reply = eth::p2p::dsl::nextMsg(*peer, DemoStatus);   // same step: no reply is missed
//     auto f = eth::p2p::handshakeImpl(peer, sent, reply, peer->network->settings.statusTimeout,
//                                      DemoProtocol->logTopic);
//     statusObj theirs = co_await f;
//     ...
//   }
//   void initDemoModule() {            // called by main in the documented order
//     Demo::init("demo", 1, "demo");   // name, version, log topic
//     DemoMessages::registerAll();
//     Demo::handshake<&demoHandshake>();
//     Demo::registerProtocol();
//   }
//
// A table is the only way to register messages and to come by a reference:
// references cannot be made by hand, so each names a row of its table and
// carries that row's record, and a descriptor takes exactly one table.
//
// The per-peer state is created when a session activates the protocol, the
// per-node state when the capability is added to a node; a state type with a
// member `void initProtocolState(eth::p2p::Peer&)` (or `(EthereumNode&)` for
// the node state) has it run on the fresh object.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "eth/p2p/rlpx.hpp"

namespace eth::p2p {

namespace dsl {

// Which descriptor a state type belongs to (set by ProtocolDecl::init).
template <class S>
inline ProtocolInfo* stateProtocol = nullptr;

template <ProtocolInfo& P, class PeerState = void, class NetworkState = void>
struct ProtocolDecl;

// A message of a protocol, typed by its record. Only a protocol's message
// table hands these out (ProtocolDecl::Messages::ref), so the record is
// always the one its message is registered with.
template <class R>
class MsgRef {
public:
  constexpr ProtocolInfo* protocol() const { return protocol_; }
  constexpr int64_t id() const { return id_; }

private:
  template <ProtocolInfo& P, class PeerState, class NetworkState>
  friend struct ProtocolDecl;
  constexpr MsgRef(ProtocolInfo* protocol, int64_t id) : protocol_(protocol), id_(id) {}

  ProtocolInfo* protocol_;
  int64_t id_;
};

// Reads one value; a failure is logged ("Failed rlp.read") and raised again.
// Unsigned 64-bit reads log under "rlpx", like the base protocol's.
template <class T>
T checkedRlpRead(const Peer& peer, rlp::Rlp& r, const scrivel::FileTopic& topic) {
  try {
    return r.read<T>();
  } catch (const toolbin::Error& e) {
    if constexpr (std::is_same_v<T, uint64_t>) {
      logFailedRead(devP2PProtocol()->readTopic, rlp::typeText<T>(), e, peer);
    } else {
      logFailedRead(topic, rlp::typeText<T>(), e, peer);
    }
    throw;
  }
}

// A message payload read field by field: a record of more than one field is
// a list (entered with safeEnterList), one field stands alone, none reads
// nothing. Fields after the last are not examined.
template <class R>
R readFields(const Peer& peer, rlp::Rlp r, const scrivel::FileTopic& topic) {
  R out{};
  if constexpr (rlp::rlpFieldsCount<R>() > 1) r.safeEnterList();
  std::apply([&](auto... member) { ((out.*member = checkedRlpRead<std::remove_cvref_t<decltype(out.*member)>>(peer, r, topic)), ...); },
             R::fields);
  return out;
}

template <class R>
std::string messagePrinter(const void*) {
  return {};
}

template <class R>
horlo::Future<R> futureOf(const horlo::FutureBase& f) {
  return horlo::Future<R>(horlo::Rc<horlo::FutureStateT<R>>(static_cast<horlo::FutureStateT<R>*>(f.get())));
}

template <class R>
void nextMsgResolver(const rlp::Rlp& payload, const horlo::FutureBase& fut) {
  rlp::Rlp copy = payload;
  R record = rlp::readMessage<R>(copy);
  horlo::Future<R> f = futureOf<R>(fut);
  if (!f.finished()) f.complete(std::move(record));
}

template <class R>
horlo::FutureBase initFuture() {
  return horlo::newFuture<R>("p2p.nextMsg");
}

void reportRequestResolverError(const scrivel::FileTopic& topic, std::exception_ptr e);

// Completes a request's future (a future of an optional record); a null
// `msg` is a time-out.
template <class R, ProtocolInfo* P>
void requestResolver(const void* msg, const horlo::FutureBase& fut) {
  horlo::Future<std::optional<R>> f = futureOf<std::optional<R>>(fut);
  if (!f.finished()) {
    if (msg != nullptr)
      f.complete(std::optional<R>(*static_cast<const R*>(msg)));
    else
      f.complete(std::optional<R>());
    return;
  }
  try {
    if (msg != nullptr) {
      TB_ASSERT(!f.completed() || !f.internalRead().has_value(), "trying to resolve a request twice");
      TB_ASSERT(false, "trying to resolve a timed out request with a value");
    }
    std::optional<R> v = f.read();
    TB_ASSERT(v.has_value(), "a request timed out twice");
  } catch (...) {
    reportRequestResolverError((*P)->logTopic, std::current_exception());
  }
}

template <class R, auto Handler, ProtocolInfo* P>
horlo::Future<void> messageThunk(PeerRef peer, int64_t, rlp::Rlp payload) {
  R record = readFields<R>(*peer, payload, (*P)->readTopic);
  horlo::Future<void> handled = Handler(peer, std::move(record));
  co_await handled;
}

// A message name as a template argument ("status").
template <std::size_t N>
struct MsgName {
  char text[N]{};
  constexpr MsgName(const char (&s)[N]) {  // NOLINT: implicit, so that a literal is the argument
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A receive step that reads the record R and hands it over.
template <class H, class R>
concept RecordHandler = std::same_as<H, horlo::Future<void> (*)(PeerRef, R)>;
// A receive step with a read of its own.
template <class H>
concept OwnThunk = std::same_as<H, ThunkProc>;

// One row of a message table: local id, name, record, receive step.
template <int64_t Id, MsgName Name, class R, auto Receive>
  requires RecordHandler<decltype(Receive), R> || OwnThunk<decltype(Receive)>
struct Msg {
  using Record = R;
  static constexpr int64_t id = Id;
  static constexpr std::string_view name = Name.view();
  static constexpr auto receive = Receive;
};

namespace detail {

template <class... Ms>
constexpr bool distinctIds() {
  constexpr int64_t ids[] = {Ms::id...};
  for (std::size_t i = 0; i < sizeof...(Ms); ++i)
    for (std::size_t j = i + 1; j < sizeof...(Ms); ++j)
      if (ids[i] == ids[j]) return false;
  return true;
}

template <class... Ms>
constexpr bool distinctNames() {
  constexpr std::string_view names[] = {Ms::name...};
  for (std::size_t i = 0; i < sizeof...(Ms); ++i)
    for (std::size_t j = i + 1; j < sizeof...(Ms); ++j)
      if (names[i] == names[j]) return false;
  return true;
}

// The position of the row with `id`; sizeof...(Ms) when there is none.
template <int64_t Id, class... Ms>
constexpr std::size_t rowOf() {
  constexpr int64_t ids[] = {Ms::id...};
  for (std::size_t i = 0; i < sizeof...(Ms); ++i)
    if (ids[i] == Id) return i;
  return sizeof...(Ms);
}

}  // namespace detail

// The declaration of one protocol whose descriptor handle is `P`.
template <ProtocolInfo& P, class PeerState, class NetworkState>
struct ProtocolDecl {
private:
  // The one place references are made: the tables below.
  template <class R>
  static constexpr MsgRef<R> makeRef(int64_t id) {
    return MsgRef<R>(&P, id);
  }

public:
  static ProtocolStateRef createPeerState(Peer& peer) {
    auto* s = new PeerState();
    ProtocolStateRef ref(s);
    if constexpr (requires { s->initProtocolState(peer); }) s->initProtocolState(peer);
    return ref;
  }
  static ProtocolStateRef createNetworkState(EthereumNode& node) {
    auto* s = new NetworkState();
    ProtocolStateRef ref(s);
    if constexpr (requires { s->initProtocolState(node); }) s->initProtocolState(node);
    return ref;
  }

  // name, version, the protocol's log topic and the topic of its decoding
  // failures (defaults to the log topic).
  static void init(std::string_view name, int64_t version, std::string_view logTopic = "rlpx",
                   std::string_view readTopic = {}) {
    PeerStateInitializer peerInit = nullptr;
    NetworkStateInitializer netInit = nullptr;
    if constexpr (!std::is_void_v<PeerState>) {
      peerInit = &createPeerState;
      stateProtocol<PeerState> = &P;
    }
    if constexpr (!std::is_void_v<NetworkState>) {
      netInit = &createNetworkState;
      stateProtocol<NetworkState> = &P;
    }
    P = initProtocol(name, version, peerInit, netInit);
    setProtocolTopics(P, logTopic, readTopic.empty() ? logTopic : readTopic);
  }

  // The protocol's messages, each declared once: registerAll registers them
  // and ref<id> is the reference of one, typed by its row's record, so a
  // reference cannot name a record its message does not carry.
  template <class... Ms>
  struct Messages {
    static_assert(sizeof...(Ms) > 0, "a message table has at least one row");
    static_assert(((Ms::id >= 0) && ...), "message ids are 0 or greater");
    static_assert(detail::distinctIds<Ms...>(), "two messages of a protocol share a local id");
    static_assert(detail::distinctNames<Ms...>(), "two messages of a protocol share a name");

    template <int64_t Id>
    static constexpr std::size_t row = [] {
      constexpr std::size_t at = detail::rowOf<Id, Ms...>();
      static_assert(at < sizeof...(Ms), "no message of the protocol has this id");
      return at;
    }();
    template <int64_t Id>
    using RecordOf = std::tuple_element_t<row<Id>, std::tuple<typename Ms::Record...>>;
    template <int64_t Id>
    static constexpr MsgRef<RecordOf<Id>> ref = makeRef<RecordOf<Id>>(Id);

    // The descriptor's messages, by local id; ids between the rows stay
    // empty entries.
    static void registerAll() {
      constexpr int64_t top = std::max({Ms::id...});
      std::vector<MessageInfo> table(static_cast<std::size_t>(top) + 1);
      ((table[static_cast<std::size_t>(Ms::id)] = rowInfo<Ms>()), ...);
      registerMessages(P, std::move(table));
    }

  private:
    template <class M>
    static MessageInfo rowInfo() {
      using R = typename M::Record;
      ThunkProc thunk = nullptr;
      if constexpr (OwnThunk<std::remove_cv_t<decltype(M::receive)>>)
        thunk = M::receive;
      else
        thunk = &messageThunk<R, M::receive, &P>;
      return MessageInfo{M::id, std::string(M::name), thunk, &messagePrinter<R>, &requestResolver<R, &P>,
                         &nextMsgResolver<R>};
    }
  };

  template <HandshakeProc H, DisconnectProc D = nullptr>
  static void handshake() {
    setEventHandlers(P, H, D);
  }

  static void registerProtocol() { eth::p2p::registerProtocol(P); }
};

// The encoded message: per-connection id, then the record by the message rule.
template <class R>
toolbin::Bytes encodeMsg(const Peer& peer, MsgRef<R> msg, const R& record) {
  rlp::RlpWriter w;
  w.appendInt(perPeerMsgId(peer, **msg.protocol(), msg.id()));
  rlp::appendMessage(w, record);
  return w.takeOutput();
}

template <class R>
horlo::Future<void> send(PeerRef peer, MsgRef<R> msg, const R& record) {
  toolbin::Bytes bytes = encodeMsg(*peer, msg, record);
  return sendMsg(std::move(peer), std::move(bytes));
}

// The next received message of this kind; all waiters share one future.
template <class R>
horlo::Future<R> nextMsg(Peer& peer, MsgRef<R> msg) {
  const int64_t id = perPeerMsgId(peer, **msg.protocol(), msg.id());
  return futureOf<R>(nextMsgSlot(peer, id, &initFuture<R>));
}

// The base protocol's pong, for awaiting one; the base protocol's table
// lives with its handlers.
MsgRef<pongObj> devP2PPongMsg();

}  // namespace dsl

// Typed access to a protocol's state: null when the protocol is not active
// on the peer (or not added to the node).
template <class S>
S* getState(const Peer& peer) {
  ProtocolInfo* p = dsl::stateProtocol<S>;
  TB_ASSERT(p != nullptr && *p != nullptr, "state type of an unregistered protocol");
  return static_cast<S*>(getState(peer, **p));
}
template <class S>
S* getNetworkState(const EthereumNode& node) {
  ProtocolInfo* p = dsl::stateProtocol<S>;
  TB_ASSERT(p != nullptr && *p != nullptr, "state type of an unregistered protocol");
  return static_cast<S*>(getNetworkState(node, **p));
}

}  // namespace eth::p2p

/*
 * Exercises the table of message filters: the tests subscribe filters, push messages through
 * notify, and read back what a filter queued or what its handler was given. The helpers build
 * envelopes with hand-picked pow and expiry, so matching rests on values stated in the test.
 * Reading a filter's queue also empties it, so the order of notify and drain calls is part of what
 * is checked. The later tests also pass a hand-set clock, because how long a filter remembers a
 * match depends on the time as well as on a size bound.
 */
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/filters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "eth/p2p/rlpx_protocols/whisper/whisper_types/queue.hpp"
#include "toolbin/errors.hpp"

namespace wt = eth::p2p::whisper_types;
using toolbin::Bytes;
using toolbin::ByteView;

namespace {

const wt::Topic kTopic{1, 2, 3, 4};

// Equal seeds give equal keys and different seeds different ones, which is all the tests need to
// tell a matching filter from one with the wrong key.
wt::SymKey symKey(uint8_t seed) {
  wt::SymKey k;
  k.data.fill(seed);
  return k;
}

// Passed with designated initializers, so a test names just the keys it cares about; an unset src
// leaves the message unsigned, and with neither dst nor sym it stays in plain form.
struct Keys {
  std::optional<wt::PrivateKey> src{};
  std::optional<wt::PublicKey> dst{};
  std::optional<wt::SymKey> sym{};
};

// A relayed message carrying `text`, encoded with the given keys.
wt::Message message(const std::string& text, const Keys& k = {}, wt::Topic topic = kTopic, double pow = 1.0,
                    uint32_t expiry = 2000) {
  // No padding is given, so encode fills it with random bytes: two calls with the same text still
  // give different envelopes.
  wt::Payload p;
  p.src = k.src;
  p.dst = k.dst;
  p.symKey = k.sym;
  p.payload.assign(text.begin(), text.end());
  wt::Envelope env;
  env.expiry = expiry;
  env.ttl = 50;
  env.topic = topic;
  env.data = *wt::encode(p);
  // The message's hash comes from the envelope, so every envelope field is filled in before this
  // call. The pow is then overwritten, which lets a test place a message just below or exactly at
  // a filter's powReq.
  wt::Message m = wt::initMessage(env, true);
  m.pow = pow;
  return m;
}

wt::Filter symFilter(uint8_t seed) {
  wt::Filter f;
  f.symKey = symKey(seed);
  return f;
}

std::string text(const wt::ReceivedMessage& m) {
  return std::string(m.decoded.payload.begin(), m.decoded.payload.end());
}

// Texts come back newest first. The call takes the messages out of the filter, so a second drain
// shows just what arrived since the first.
std::vector<std::string> drain(wt::Filters& filters, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& m : wt::getFilterMessages(filters, id)) out.push_back(text(m));
  return out;
}

// The log goes to stdout, so capturing stdout around f collects it. Captures can't be nested, so f
// must not call logged itself.
template <class F>
std::string logged(F&& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// Steps on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa", at 0 and at 1.
std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

// Ids are 64 lowercase hex digits, and twenty in a row must all differ. An unknown id reads as an
// empty result and not as an error, and a second unsubscribe of the same id reports false.
TEST(Filters, RandomIdsAndSubscription) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string id = wt::generateRandomID();
    ASSERT_EQ(id.size(), 64u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20u);

  wt::Filters filters;
  const std::string id = wt::subscribeFilter(filters, wt::Filter{});
  EXPECT_EQ(filters.size(), 1u);
  EXPECT_TRUE(filters.contains(id));
  EXPECT_TRUE(wt::getFilterMessages(filters, "no such filter").empty());
  EXPECT_TRUE(wt::unsubscribeFilter(filters, id));
  EXPECT_FALSE(wt::unsubscribeFilter(filters, id));
}

TEST(Filters, CollectsNewestFirstAndDrains) {
  wt::Filters filters;
  const std::string id = wt::subscribeFilter(filters, wt::Filter{});
  for (const char* t : {"one", "two", "three"}) wt::notify(filters, message(t));
  EXPECT_EQ(drain(filters, id), (std::vector<std::string>{"three", "two", "one"}));
  // Nothing has arrived since the drain above; the next message then shows that the emptied filter
  // is still subscribed.
  EXPECT_TRUE(drain(filters, id).empty());
  wt::notify(filters, message("four"));
  EXPECT_EQ(drain(filters, id), (std::vector<std::string>{"four"}));
}

TEST(Filters, ReceivedMessageCarriesEnvelopeValues) {
  wt::Filters filters;
  const std::string id = wt::subscribeFilter(filters, wt::Filter{});
  const wt::Message m = message("x");
  wt::notify(filters, m);
  const auto got = wt::getFilterMessages(filters, id);
  ASSERT_EQ(got.size(), 1u);
  // The timestamp is the sending time worked back from the envelope: expiry 2000 less ttl 50 gives
  // 1950.
  EXPECT_EQ(got[0].timestamp, 1950u);
  EXPECT_EQ(got[0].ttl, 50u);
  EXPECT_EQ(got[0].topic, kTopic);
  EXPECT_EQ(got[0].pow, 1.0);
  EXPECT_EQ(got[0].hash, m.hash);
  // No private key opened this message, so there is no recipient to report.
  EXPECT_FALSE(got[0].dst);
}

TEST(Filters, SymmetricKeysOpenOncePerDistinctKey) {
  wt::Filters filters;
  const std::string a = wt::subscribeFilter(filters, symFilter(1));
  const std::string b = wt::subscribeFilter(filters, symFilter(1));
  const std::string c = wt::subscribeFilter(filters, symFilter(2));
  const std::string d = wt::subscribeFilter(filters, symFilter(2));
  // Filters a and b share the right key, c and d the wrong one. A failed attempt writes a log
  // line, so counting those lines shows how often the wrong key was tried: two would mean that c
  // and d each made their own attempt.
  const std::string log = logged([&] { wt::notify(filters, message("secret", {.sym = symKey(1)})); });
  EXPECT_EQ(drain(filters, a), std::vector<std::string>{"secret"});
  EXPECT_EQ(drain(filters, b), std::vector<std::string>{"secret"});
  EXPECT_TRUE(drain(filters, c).empty());
  EXPECT_TRUE(drain(filters, d).empty());
  // The two filters with the wrong key tried it once between them.
  EXPECT_EQ(count(log, "Couldn't decrypt using symmetric key"), 1u);
}

TEST(Filters, KeylessFilterGetsOnlyWhatOpensWithoutAKey) {
  // Whatever the table order, a keyless filter never sees plaintext that
  // another filter's key opened, and a keyed filter never takes plain messages.
  for (int round = 0; round < 8; ++round) {
    wt::Filters filters;
    std::string keyless, keyed;
    if (round % 2 == 0) {
      keyless = wt::subscribeFilter(filters, wt::Filter{});
      keyed = wt::subscribeFilter(filters, symFilter(7));
    } else {
      keyed = wt::subscribeFilter(filters, symFilter(7));
      keyless = wt::subscribeFilter(filters, wt::Filter{});
    }
    wt::notify(filters, message("sealed", {.sym = symKey(7)}));
    wt::notify(filters, message("open"));
    EXPECT_EQ(drain(filters, keyed), std::vector<std::string>{"sealed"});
    // The ciphertext may happen to read as some plain form, but never as the
    // plaintext the other filter's key opened.
    const auto plain = drain(filters, keyless);
    ASSERT_FALSE(plain.empty());
    // "open" was sent last and results are newest first, so it is at the front even if the sealed
    // message was also taken in some garbled form.
    EXPECT_EQ(plain.front(), "open");
    EXPECT_EQ(std::count(plain.begin(), plain.end(), "sealed"), 0);
  }
}

TEST(Filters, AsymmetricKeyReportsRecipient) {
  const auto me = eth::keys::newKeyPair();
  const auto other = eth::keys::newKeyPair();
  wt::Filters filters;
  wt::Filter mine;
  mine.privateKey = me.seckey;
  // With both keys set the filter tries the private key alone, so the message sealed with this
  // same symmetric key, sent second, must not turn up in its queue.
  mine.symKey = symKey(3);  // the private key wins
  const std::string a = wt::subscribeFilter(filters, mine);
  wt::Filter theirs;
  theirs.privateKey = other.seckey;
  const std::string b = wt::subscribeFilter(filters, theirs);
  wt::notify(filters, message("for me", {.dst = me.pubkey}));
  wt::notify(filters, message("symmetric", {.sym = symKey(3)}));
  const auto got = wt::getFilterMessages(filters, a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0]), "for me");
  // The recipient reported is the public key that belongs to the filter's private key, which is
  // also the dst the message was encrypted to.
  ASSERT_TRUE(got[0].dst);
  EXPECT_EQ(*got[0].dst, me.pubkey);
  EXPECT_TRUE(wt::getFilterMessages(filters, b).empty());
}

TEST(Filters, RequiredSigner) {
  const auto signer = eth::keys::newKeyPair();
  const auto stranger = eth::keys::newKeyPair();
  wt::Filters filters;
  wt::Filter f;
  // A filter with src set takes a message only if the signer recovered from it is this key, so
  // both the unsigned message and the one signed by somebody else are passed over.
  f.src = signer.pubkey;
  const std::string id = wt::subscribeFilter(filters, f);
  wt::notify(filters, message("unsigned"));
  wt::notify(filters, message("stranger", {.src = stranger.seckey}));
  wt::notify(filters, message("signed", {.src = signer.seckey}));
  const auto got = wt::getFilterMessages(filters, id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0]), "signed");
  EXPECT_EQ(*got[0].decoded.src, signer.pubkey);
}

// Three filters see the same four messages, each filter testing one rule: direct delivery, minimum
// pow, or topic. A filter without topics accepts any topic, which is why "elsewhere" reaches the
// first two and not the third.
TEST(Filters, TopicsPowAndDirectDelivery) {
  wt::Filters filters;
  wt::Filter p2p;
  p2p.allowP2P = true;
  p2p.powReq = 100.0;
  const std::string direct = wt::subscribeFilter(filters, p2p);
  wt::Filter relayed;
  relayed.powReq = 2.0;
  const std::string strict = wt::subscribeFilter(filters, relayed);
  wt::Filter topical;
  topical.topics = {{9, 9, 9, 9}, kTopic};
  const std::string topics = wt::subscribeFilter(filters, topical);

  wt::Message d = message("direct", {}, kTopic, 0.0);
  // The direct message has pow 0, yet the filter asking for 100 takes it, because allowP2P
  // replaces the pow check for such messages. The other two filters leave allowP2P unset and don't
  // get it. For relayed messages the bound is inclusive: "strong", at exactly 100, passes.
  d.isP2P = true;
  wt::notify(filters, d);                                     // direct: only allowP2P, pow ignored
  wt::notify(filters, message("weak", {}, kTopic, 1.0));       // below strict's powReq
  wt::notify(filters, message("strong", {}, kTopic, 100.0));   // meets every powReq
  wt::notify(filters, message("elsewhere", {}, {5, 5, 5, 5}, 100.0));
  EXPECT_EQ(drain(filters, direct), (std::vector<std::string>{"elsewhere", "strong", "direct"}));
  EXPECT_EQ(drain(filters, strict), (std::vector<std::string>{"elsewhere", "strong"}));
  EXPECT_EQ(drain(filters, topics), (std::vector<std::string>{"strong", "weak"}));
}

TEST(Filters, HandlerReceivesInsteadOfQueue) {
  wt::Filters filters;
  std::vector<std::string> got;
  const std::string id =
      wt::subscribeFilter(filters, wt::Filter{}, [&](const wt::ReceivedMessage& m) { got.push_back(text(m)); });
  wt::notify(filters, message("hello"));
  // The handler has already run when notify returns, so the text can be checked without waiting,
  // and nothing is left in the filter's queue.
  EXPECT_EQ(got, std::vector<std::string>{"hello"});
  EXPECT_TRUE(wt::getFilterMessages(filters, id).empty());

  // A handler that changes the table is a programming error.
  wt::Filters other;
  // The handler adds to the very table that notify is walking. An insertion in mid-walk could
  // upset the iteration, so notify answers with an AssertionDefect.
  wt::subscribeFilter(other, wt::Filter{}, [&](const wt::ReceivedMessage&) { other.emplace("another", wt::Filter{}); });
  EXPECT_THROW(wt::notify(other, message("x")), toolbin::AssertionDefect);
}

TEST(Filters, UndrainedQueueIsBoundedOldestDropped) {
  wt::Filters filters;
  const std::string id = wt::subscribeFilter(filters, wt::Filter{});
  const std::size_t extra = 5;
  std::string log;
  // Message i has the text i, so the texts left at the end show which were dropped. With five sent
  // beyond the limit, 0 to 4 are gone, 5 is the oldest left and limit + 4 the newest.
  for (std::size_t i = 0; i < wt::filterQueueLimit + extra; ++i) {
    const wt::Message m = message(std::to_string(i));
    // Just the last notify is captured; by then the queue has long been full, so this call must
    // drop a message and log it.
    if (i + 1 == wt::filterQueueLimit + extra) {
      log = logged([&] { wt::notify(filters, m); });
    } else {
      wt::notify(filters, m);
    }
  }
  EXPECT_NE(log.find("Filter queue full"), std::string::npos);
  const auto got = drain(filters, id);
  ASSERT_EQ(got.size(), wt::filterQueueLimit);
  EXPECT_EQ(got.front(), std::to_string(wt::filterQueueLimit + extra - 1));
  EXPECT_EQ(got.back(), std::to_string(extra));
}

TEST(Filters, UndrainedQueueIsBoundedInBytes) {
  wt::Filters filters;
  const std::string id = wt::subscribeFilter(filters, wt::Filter{});
  // Each payload is 4 MiB, below the 16 MiB at which encode refuses. The count is the number that
  // fits in the byte limit plus three, so some must be dropped however the limit is set.
  const std::size_t big = std::size_t{4} << 20;
  const std::size_t n = wt::filterQueueByteLimit / big + 3;
  for (std::size_t i = 0; i < n; ++i) {
    wt::Message m = message("");
    wt::Payload p;
    p.payload.assign(big, static_cast<uint8_t>(i));
    p.padding = Bytes{};
    // Replacing the data after message() leaves the hash as it was. It still differs from message
    // to message, because the empty text was encoded with random padding.
    m.env.data = *wt::encode(p);
    wt::notify(filters, m);
  }
  EXPECT_LE(filters.at(id).queuedBytes, wt::filterQueueByteLimit);
  const auto got = wt::getFilterMessages(filters, id);
  EXPECT_LT(got.size(), n);
  ASSERT_FALSE(got.empty());
  // Each payload is filled with its own index, so the first byte shows that the newest message, n
  // - 1, survived.
  EXPECT_EQ(got.front().decoded.payload[0], static_cast<uint8_t>(n - 1));
}

namespace {

// A clock the test sets by hand, within the lifetime of message()'s envelopes.
struct HandClock {
  double now = 1990;
  wt::EpochClock clock() {
    return [this] { return now; };
  }
};

// What the relay does with an envelope that passed its checks.
void arrive(wt::Queue& queue, wt::Filters& filters, const wt::Message& m, const wt::EpochClock& clock) {
  // Filters hear of a message only when the queue takes it as new, so a repeat that the queue
  // still holds stops here.
  if (wt::add(queue, m, clock)) wt::notify(filters, m, clock);
}

}  // namespace

TEST(Filters, MessageEvictedAndQueuedAgainIsHandedOutOnce) {
  HandClock hand;
  const wt::EpochClock clock = hand.clock();
  // Room for two messages, so the third arrival forces one out, and that is the one with the
  // lowest pow: "weak" at 1.0 against two at 2.0.
  wt::Queue queue = wt::initQueue(2);
  wt::Filters filters;
  const std::string polled = wt::subscribeFilter(filters, wt::Filter{});
  std::vector<std::string> handled;
  wt::subscribeFilter(filters, wt::Filter{}, [&](const wt::ReceivedMessage& m) { handled.push_back(text(m)); });

  const wt::Message weak = message("weak", {}, kTopic, 1.0, 2000);
  arrive(queue, filters, weak, clock);
  EXPECT_EQ(drain(filters, polled), std::vector<std::string>{"weak"});
  // Two stronger messages push it out of the queue, which then forgets it.
  arrive(queue, filters, message("brief", {}, kTopic, 2.0, 1995), clock);
  arrive(queue, filters, message("strong", {}, kTopic, 2.0, 2000), clock);
  ASSERT_FALSE(wt::contains(queue, weak));
  // Another peer relays it again once the brief one has expired: the queue
  // takes it as new, the filters do not.
  hand.now = 1995;
  // Calls add directly, not through arrive, so that the test can assert that the queue did accept
  // the message; what keeps it from being delivered again is then the filter's own memory.
  ASSERT_TRUE(wt::add(queue, weak, clock));
  wt::notify(filters, weak, clock);
  wt::notify(filters, weak, clock);  // and once more, should it be evicted and queued again
  EXPECT_EQ(drain(filters, polled), (std::vector<std::string>{"strong", "brief"}));
  // The handler sees messages in order of arrival, while the polled queue above gives the newest
  // first.
  EXPECT_EQ(handled, (std::vector<std::string>{"weak", "brief", "strong"}));

  // A new subscription made from a filter that has matched starts afresh.
  const std::string copy = wt::subscribeFilter(filters, filters.at(polled));
  EXPECT_TRUE(filters.at(copy).matched.digests.empty());
  wt::notify(filters, weak, clock);
  EXPECT_EQ(drain(filters, copy), std::vector<std::string>{"weak"});
  EXPECT_TRUE(drain(filters, polled).empty());
}

TEST(Filters, DirectMessagesWithoutDigestAreNotRemembered) {
  wt::Filters filters;
  wt::Filter f;
  f.allowP2P = true;
  const std::string id = wt::subscribeFilter(filters, f);
  wt::Message a = message("a"), b = message("b");
  for (wt::Message* m : {&a, &b}) {
    m->isP2P = true;
    // Both messages now have the same hash. Were it remembered, "b" and the second "a" would be
    // taken for repeats of the first and dropped.
    m->hash = {};
  }
  HandClock hand;
  for (const wt::Message& m : {a, b, a}) wt::notify(filters, m, hand.clock());
  EXPECT_EQ(drain(filters, id), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(filters.at(id).matched.digests.empty());
}

TEST(Filters, MatchedDigestIsForgottenAtItsExpiry) {
  HandClock hand;
  wt::Filters filters;
  wt::Filter f;
  f.topics = {kTopic};
  const std::string id = wt::subscribeFilter(filters, f);
  const wt::Message soon = message("soon", {}, kTopic, 1.0, 1995);
  const wt::Message later = message("later", {}, kTopic, 1.0, 2000);
  const wt::Message elsewhere = message("elsewhere", {}, {7, 7, 7, 7}, 1.0, 2000);
  // Messages go straight to notify, with no queue in between, so one already past its expiry can
  // still reach the filter further down.
  wt::notify(filters, soon, hand.clock());
  wt::notify(filters, later, hand.clock());
  EXPECT_EQ(filters.at(id).matched.digests.size(), 2u);
  // One second before its expiry it is still remembered.
  hand.now = 1994.9;
  wt::notify(filters, soon, hand.clock());
  EXPECT_EQ(drain(filters, id), (std::vector<std::string>{"later", "soon"}));
  // At its expiry it is forgotten, even by a walk that this filter does not match.
  hand.now = 1995;
  wt::notify(filters, elsewhere, hand.clock());
  // Held by reference, so the checks after the next notify see the filter's current state and not
  // a copy.
  const auto& matched = filters.at(id).matched;
  EXPECT_EQ(matched.digests.size(), 1u);
  EXPECT_TRUE(matched.digests.contains(later.hash));
  EXPECT_FALSE(matched.digests.contains(soon.hash));
  // A message already expired by the filter's clock is delivered, never remembered.
  wt::notify(filters, soon, hand.clock());
  EXPECT_EQ(drain(filters, id), std::vector<std::string>{"soon"});
  EXPECT_EQ(matched.digests.size(), 1u);
}

TEST(Filters, MatchedDigestsAreBoundedFirstToExpireForgottenFirst) {
  HandClock hand;
  wt::Filters filters;
  const std::string id = wt::subscribeFilter(filters, wt::Filter{});
  const std::size_t extra = 3;
  std::vector<wt::Message> sent;
  // Expiries run downwards, so the first ones sent are the last to expire.
  for (std::size_t i = 0; i < wt::filterMatchedLimit + extra; ++i) {
    // Message i expires at 5000 - i. To be remembered it must expire after the clock's 1990, so i
    // has to stay below 3010.
    sent.push_back(message(std::to_string(i), {}, kTopic, 1.0, static_cast<uint32_t>(5000 - i)));
    wt::notify(filters, sent.back(), hand.clock());
  }
  const auto& matched = filters.at(id).matched;
  EXPECT_EQ(matched.digests.size(), wt::filterMatchedLimit);
  // The digests and their order of expiry are kept side by side, so an entry must leave both
  // together.
  EXPECT_EQ(matched.byExpiry.size(), wt::filterMatchedLimit);
  (void)wt::getFilterMessages(filters, id);
  // Each message past the bound pushed out the one expiring first, which was
  // the one sent just before it; the first ones and the last one are held.
  const std::size_t limit = wt::filterMatchedLimit;
  // With limit L, message L pushed out L - 1, then L + 1 pushed out L, and L + 2 pushed out L + 1.
  // That leaves 0 to L - 2 and L + 2, and these three indices are the edges of what is held.
  for (std::size_t held : {std::size_t{0}, limit - 2, limit + 2}) wt::notify(filters, sent[held], hand.clock());
  EXPECT_TRUE(drain(filters, id).empty());
  // This one was forgotten, so it is delivered and remembered anew, which pushes out another entry
  // and keeps the size at the limit.
  wt::notify(filters, sent[limit], hand.clock());
  EXPECT_EQ(drain(filters, id), std::vector<std::string>{std::to_string(limit)});
  EXPECT_EQ(matched.digests.size(), wt::filterMatchedLimit);
}

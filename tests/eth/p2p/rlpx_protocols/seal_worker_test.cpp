#include "eth/p2p/rlpx_protocols/seal_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "support/loop_fixture.hpp"

namespace eth::p2p {
namespace {

using whisper_types::Envelope;
using whisper_types::Message;

class SealWorker : public horlo::testing::LoopFixture {
protected:
  void TearDown() override {
    // Every worker of the test ends (cancelled ones at their next nonce)
    // before the loop goes, so none signals a dispatcher that is gone.
    for (auto& f : started)
      if (!f.finished()) f.cancel();
    EXPECT_TRUE(runUntil([] { return sealsInFlight() == 0; }, 500));
    sealSettings() = saved;
    LoopFixture::TearDown();
  }

  horlo::Future<SealResult> seal(const Message& m, double powTime, double powTarget) {
    started.push_back(sealOffLoop(m, powTime, powTarget));
    return started.back();
  }

  static bool allFinished(const std::vector<horlo::Future<SealResult>>& fs) {
    return std::all_of(fs.begin(), fs.end(), [](const auto& f) { return f.finished(); });
  }

  std::vector<horlo::Future<SealResult>> started;
  const SealSettings saved = sealSettings();
};

Message unsealed(uint32_t ttl, uint8_t fill = 7) {
  Envelope e;
  e.expiry = static_cast<uint32_t>(whisper_types::epochTime()) + ttl;
  e.ttl = ttl;
  e.topic = {1, 2, 3, 4};
  e.data.assign(64, fill);
  return whisper_types::initMessage(e, false);
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(SealWorker, LoopKeepsTurningWhileSealing) {
  const Message m = unsealed(30);
  auto sealed = seal(m, 0.3, 0);
  EXPECT_FALSE(sealed.finished());
  // A short timer fires while the worker mines for the whole time.
  auto tick = horlo::sleepAsync(horlo::milliseconds(10));
  ASSERT_TRUE(runUntil([&] { return tick.finished(); }, 100));
  EXPECT_FALSE(sealed.finished());
  ASSERT_TRUE(runUntil([&] { return sealed.finished(); }, 2000));
  const SealResult r = sealed.read();
  EXPECT_TRUE(r.reached);
  // Target 0 lengthens the expiry by the whole seconds mined: none here.
  EXPECT_EQ(r.msg.env.expiry, m.env.expiry);
  EXPECT_EQ(r.msg.hash, whisper_types::calcPowHash(r.msg.env));
  EXPECT_EQ(r.msg.pow, whisper_types::calcPow(whisper_types::len(r.msg.env), r.msg.env.ttl, r.msg.hash));
}

TEST_F(SealWorker, TargetReachedEndsEarly) {
  auto sealed = seal(unsealed(30), 5, 1e-9);
  ASSERT_TRUE(runUntil([&] { return sealed.finished(); }, 2000));
  EXPECT_TRUE(sealed.read().reached);
}

TEST_F(SealWorker, BurstsSealAtOnceAndAllFinish) {
  std::vector<horlo::Future<SealResult>> seals;
  for (int i = 0; i < 10; ++i) seals.push_back(seal(unsealed(30), 0.05, 0));
  EXPECT_EQ(sealsInFlight(), 10u);
  ASSERT_TRUE(runUntil([&] { return allFinished(seals); }, 2000));
  for (auto& f : seals) EXPECT_TRUE(f.read().reached);
  EXPECT_EQ(sealsInFlight(), 0u);
}

TEST_F(SealWorker, ShortPostBesideFourLongOnesAnswersInItsOwnTime) {
  std::vector<horlo::Future<SealResult>> longOnes;
  for (int i = 0; i < 4; ++i) longOnes.push_back(seal(unsealed(30), 30.0, 0));
  const auto t0 = std::chrono::steady_clock::now();
  auto shortOne = seal(unsealed(30), 0.1, 0);
  ASSERT_TRUE(runUntil([&] { return shortOne.finished(); }, 200));
  const double took = secondsSince(t0);
  EXPECT_TRUE(shortOne.read().reached);
  EXPECT_GE(took, 0.09);
  // Its own time plus a wide margin for a busy machine, where workers of the
  // lowest priority get the processor late; waiting in line would take 30 s.
  EXPECT_LT(took, 5.0) << "the short post waited for the long ones";
  for (auto& f : longOnes) EXPECT_FALSE(f.finished());
  // Cancelled, the long ones stop at their next nonce and free their places.
  for (auto& f : longOnes) f.cancel();
  EXPECT_TRUE(runUntil([] { return sealsInFlight() == 0; }, 250));
}

TEST_F(SealWorker, PastTheBoundAPostIsRefusedAtOnce) {
  sealSettings().maxSealing = 2;
  auto a = seal(unsealed(30), 2.0, 0);
  auto b = seal(unsealed(30), 2.0, 0);
  EXPECT_TRUE(sealingFull(0.5));
  EXPECT_FALSE(sealingFull(0)) << "sealing for no time needs no worker";
  auto refused = seal(unsealed(30), 0.5, 0);
  ASSERT_TRUE(refused.failed());
  try {
    refused.read();
    ADD_FAILURE() << "no refusal";
  } catch (const toolbin::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Too many posts sealing: at most 2 at once, try again later", 0), 0u)
        << e.what();
  }
  auto instant = seal(unsealed(30), 0, 0);
  ASSERT_TRUE(runUntil([&] { return instant.finished(); }, 10));
  EXPECT_TRUE(instant.completed());
  // A place frees up once a cancelled worker has ended.
  a.cancel();
  ASSERT_TRUE(runUntil([] { return sealsInFlight() == 1; }, 250));
  EXPECT_FALSE(sealingFull(0.5));
  auto next = seal(unsealed(30), 0.05, 0);
  ASSERT_TRUE(runUntil([&] { return next.finished(); }, 500));
  EXPECT_TRUE(next.read().reached);
  EXPECT_FALSE(b.finished());
}

// The first nonce from 0 upwards whose digest has `bits` leading zero bits.
uint64_t firstNonceWith(Envelope env, int bits) {
  for (env.nonce = 0;; ++env.nonce)
    if (whisper_types::leadingZeroBits(whisper_types::calcPowHash(env)) >= bits) return env.nonce;
}

TEST_F(SealWorker, FoundNonceIsThatOfTheOneAtATimeSearch) {
  // Eight posts at once, each with a target of 12 bits (size * target * ttl
  // just under 2^12): each finds the first nonce that reaches it.
  std::vector<Message> posts;
  std::vector<horlo::Future<SealResult>> seals;
  for (uint8_t i = 0; i < 8; ++i) {
    Message m = unsealed(30, i);
    m.env.expiry = 1'700'000'000;  // a fixed input
    m = whisper_types::initMessage(m.env, false);
    posts.push_back(m);
    const double target = 4000.0 / (static_cast<double>(whisper_types::len(m.env)) * m.env.ttl);
    seals.push_back(seal(m, 20, target));
  }
  ASSERT_TRUE(runUntil([&] { return allFinished(seals); }, 1000));
  for (size_t i = 0; i < posts.size(); ++i) {
    const SealResult r = seals[i].read();
    EXPECT_TRUE(r.reached);
    EXPECT_EQ(r.msg.env.nonce, firstNonceWith(posts[i].env, 12)) << "post " << i;
    EXPECT_EQ(r.msg.env.expiry, posts[i].env.expiry);
    Message here = posts[i];
    const double target = 4000.0 / (static_cast<double>(whisper_types::len(here.env)) * here.env.ttl);
    EXPECT_TRUE(whisper_types::sealEnvelope(here, 20, target));
    EXPECT_EQ(r.msg.env.nonce, here.env.nonce);
    EXPECT_EQ(r.msg.hash, here.hash);
    EXPECT_EQ(r.msg.pow, here.pow);
  }
}

}  // namespace
}  // namespace eth::p2p

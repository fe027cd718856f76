#include "eth/p2p/rlpx_protocols/private/seal_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/loop_fixture.hpp"

namespace eth::p2p {
namespace {

using whisper_types::Envelope;
using whisper_types::Message;

class SealWorker : public horlo::testing::LoopFixture {};

Message unsealed(uint32_t ttl) {
  Envelope e;
  e.expiry = static_cast<uint32_t>(whisper_types::epochTime()) + ttl;
  e.ttl = ttl;
  e.topic = {1, 2, 3, 4};
  e.data.assign(64, 7);
  return whisper_types::initMessage(e, false);
}

TEST_F(SealWorker, LoopKeepsTurningWhileSealing) {
  const Message m = unsealed(30);
  auto sealed = detail::sealOffLoop(m, 0.3, 0);
  EXPECT_FALSE(sealed.finished());
  // A short timer fires while the worker mines for the whole time.
  auto tick = horlo::sleepAsync(horlo::milliseconds(10));
  ASSERT_TRUE(runUntil([&] { return tick.finished(); }, 100));
  EXPECT_FALSE(sealed.finished());
  ASSERT_TRUE(runUntil([&] { return sealed.finished(); }, 2000));
  const detail::SealResult r = sealed.read();
  EXPECT_TRUE(r.reached);
  // Target 0 lengthens the expiry by the whole seconds mined: none here.
  EXPECT_EQ(r.msg.env.expiry, m.env.expiry);
  EXPECT_EQ(r.msg.hash, whisper_types::calcPowHash(r.msg.env));
  EXPECT_EQ(r.msg.pow, whisper_types::calcPow(whisper_types::len(r.msg.env), r.msg.env.ttl, r.msg.hash));
}

TEST_F(SealWorker, TargetReachedEndsEarly) {
  auto sealed = detail::sealOffLoop(unsealed(30), 5, 1e-9);
  ASSERT_TRUE(runUntil([&] { return sealed.finished(); }, 2000));
  EXPECT_TRUE(sealed.read().reached);
}

}  // namespace
}  // namespace eth::p2p

namespace eth::p2p {
namespace {

TEST_F(SealWorker, BurstsWaitForAFreeWorkerAndAllFinish) {
  std::vector<horlo::Future<detail::SealResult>> seals;
  for (int i = 0; i < 10; ++i) seals.push_back(detail::sealOffLoop(unsealed(30), 0.05, 0));
  ASSERT_TRUE(runUntil([&] {
    return std::all_of(seals.begin(), seals.end(), [](const auto& f) { return f.finished(); });
  }, 2000));
  for (auto& f : seals) EXPECT_TRUE(f.read().reached);
}

}  // namespace
}  // namespace eth::p2p

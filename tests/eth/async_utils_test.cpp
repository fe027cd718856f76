// The error policy of operations nobody awaits, the connected_peers gauge and
// the chain-database interface's base methods.
#include <gtest/gtest.h>

#include "eth/async_utils.hpp"
#include "eth/common/eth_types.hpp"
#include "eth/common/utils.hpp"
#include "horlo/transports/common.hpp"
#include "scrivel/scrivel.hpp"
#include "support/loop_fixture.hpp"
#include "support/peer_pair.hpp"

namespace {

using horlo::Future;

class ErrorPolicyTest : public horlo::testing::LoopFixture {
protected:
  // Traces the future and runs a few turns; the log lines written meanwhile.
  std::string traced(Future<void> f) {
    // The recoverable error is logged below INFO, so the level must be lowered before tracing.
    scrivel::setLogLevel(scrivel::LogLevel::TRACE);
    ::testing::internal::CaptureStdout();
    eth::traceAsyncErrors(f);
    // The report comes from a later dispatcher turn, so the loop has to run while stdout is still
    // captured.
    runTurns(3);
    return p2ptest::LogCapture::plain(::testing::internal::GetCapturedStdout());
  }
};

TEST_F(ErrorPolicyTest, RecoverableFailuresAreTracedAndForgotten) {
  auto ok = horlo::newFuture<void>("test.ok");
  ok.complete();
  // A future that completed normally leaves no line at all.
  EXPECT_EQ(traced(ok), "");

  auto failed = horlo::newFuture<void>("test.failed");
  failed.fail(horlo::TransportError("peer went away"));
  const std::string out = traced(failed);
  EXPECT_NE(out.find("Async operation ended with a recoverable error"), std::string::npos);
  EXPECT_NE(out.find("err=\"peer went away\""), std::string::npos);

  auto quiet = horlo::newFuture<void>("test.quiet");
  quiet.fail(horlo::TransportError("unseen"));
  // This case repeats the steps of traced() by hand because that helper would set the level back
  // to TRACE.
  scrivel::setLogLevel(scrivel::LogLevel::INFO);
  ::testing::internal::CaptureStdout();
  eth::traceAsyncErrors(quiet);
  runTurns(3);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  auto cancelled = horlo::newFuture<void>("test.cancelled");
  // Cancellation counts as recoverable and gets the same message as a transport failure.
  cancelled.cancel();
  EXPECT_NE(traced(cancelled).find("Async operation ended with a recoverable error"), std::string::npos);
}

TEST_F(ErrorPolicyTest, AFailureIsReportedOnALaterTurnNotInsideTheCall) {
  auto failed = horlo::newFuture<void>("test.failed");
  failed.fail(horlo::TransportError("late"));
  scrivel::setLogLevel(scrivel::LogLevel::TRACE);
  ::testing::internal::CaptureStdout();
  // Two captures split the time line: the first surrounds only the call and must stay empty, the
  // second surrounds the turns and must hold the report.
  eth::traceAsyncErrors(failed);
  const std::string inside = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(inside, "");
  ::testing::internal::CaptureStdout();
  runTurns(2);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("recoverable"), std::string::npos);
}

TEST(ErrorPolicyDeathTest, NonRecoverableFailureEndsTheProcessWithStatusOne) {
  // In this style the child process runs the test binary anew instead of continuing from a bare
  // fork, which matters if threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](scrivel::LogLevel level) {
    scrivel::setLogLevel(level);
    // No loop fixture is used here, so the child sets up its own dispatcher.
    horlo::setGlobalDispatcher(horlo::newDispatcher());
    auto f = horlo::newFuture<void>("test.defect");
    f.fail(toolbin::AssertionDefect("broken invariant"));
    eth::traceAsyncErrors(f);
    for (int i = 0; i < 5; ++i) horlo::poll();
    // Reached only if the policy let the process live. Status 0 differs from the expected 1, so
    // surviving fails the test.
    std::exit(0);
  };
  EXPECT_EXIT(run(scrivel::LogLevel::TRACE), ::testing::ExitedWithCode(1), "");
  // At INFO the process ends just the same.
  EXPECT_EXIT(run(scrivel::LogLevel::INFO), ::testing::ExitedWithCode(1), "");
}

TEST(ConnectedPeersGauge, IsRegisteredOnceAndReadable) {
  eth::initCommonUtils();
  // The second call must neither fail nor disturb the gauge.
  eth::initCommonUtils();
  // The gauge is shared by the whole process, so the test checks differences from its current
  // value and undoes its own increment.
  const double before = eth::connectedPeersValue();
  metrics::incGauge(eth::connectedPeers(), 1);
  EXPECT_EQ(eth::connectedPeersValue(), before + 1);
  metrics::decGauge(eth::connectedPeers(), 1);
  EXPECT_EQ(eth::connectedPeersValue(), before);
  EXPECT_EQ(eth::connectedPeers().name, "connected_peers");
  EXPECT_EQ(eth::connectedPeers().help, "number of peers in the pool");
}

TEST(ChainDb, BaseMethodsReportAndReturnEmptyValues) {
  eth::AbstractChainDB db;
  eth::BlockHeader out;
  // A marker value: a method that reset the header before returning false would lose it.
  out.gasUsed = 7;
  scrivel::setLogLevel(scrivel::LogLevel::TRACE);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(db.getBlockHeader(eth::HashOrNum{}, out));
  const std::string once = p2ptest::LogCapture::plain(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(out.gasUsed, 7);  // left as the caller passed it
  size_t lines = 0;
  // Counts the occurrences, resuming one character after each hit, to show that one call logs
  // exactly one line.
  for (size_t at = once.find("Method not implemented"); at != std::string::npos;
       at = once.find("Method not implemented", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(db.genesisHash(), ciphra::MDigest{});
  EXPECT_EQ(db.getBlockBody(ciphra::MDigest{}), nullptr);
  EXPECT_EQ(db.getTrieDB(), nullptr);
  EXPECT_TRUE(db.getSetting("k").empty());
  EXPECT_EQ(db.getTransactionStatus(ciphra::MDigest{}).status, eth::TransactionStatus::Unknown);
  // Unlike the lookups, which return empty values, the base persistBlocks reports OK although
  // nothing is stored.
  EXPECT_EQ(db.persistBlocks({}, {}), eth::ValidationResult::OK);
}

}  // namespace

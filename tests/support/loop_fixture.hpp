// Test helpers for the event loop: a fresh dispatcher per test, turn-exact
// driving (runTurns, runUntil) and a turn counter.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "horlo/asyncfutures2.hpp"

namespace horlo::testing {

class LoopFixture : public ::testing::Test {
protected:
  void SetUp() override { freshLoop(); }
  void TearDown() override {
    // Let deferred closes and other queued work finish before the loop goes.
    for (int i = 0; i < 8 && !getGlobalDispatcher()->callbacks.empty(); ++i) turn();
    auto d = getGlobalDispatcher();
    while (!d->callbacks.empty()) d->callbacks.popFront();
  }

  static void freshLoop() {
    auto d = getGlobalDispatcher();
    while (!d->callbacks.empty()) d->callbacks.popFront();
    setGlobalDispatcher(newDispatcher());
  }

  // Completed turns since the dispatcher was made.
  static uint64_t turns() { return getGlobalDispatcher()->turns; }

  // One poll turn that never blocks for more than `maxWaitMs`.
  static void turn(int maxWaitMs = 20) {
    static auto noop = [](void*, void*) {};
    auto d = getGlobalDispatcher();
    Moment guard{0};
    bool armed = false;
    if (d->callbacks.empty()) {
      guard = fromNow(milliseconds(maxWaitMs));
      addTimer(guard, CallbackProc{+noop}, nullptr);
      armed = true;
    }
    struct Disarm {
      bool armed;
      Moment at;
      ~Disarm() {
        if (armed) removeTimer(at, CallbackProc{+noop}, nullptr);
      }
    } disarm{armed, guard};
    poll();
  }

  static void runTurns(int n) {
    for (int i = 0; i < n; ++i) turn();
  }

  // Runs turns until pred() holds; false when maxTurns passed first.
  static bool runUntil(const std::function<bool()>& pred, int maxTurns = 1000) {
    for (int i = 0; i < maxTurns; ++i) {
      if (pred()) return true;
      turn();
    }
    return pred();
  }
};

}  // namespace horlo::testing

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
  // The test's loop stays current after TearDown: the fixture's members go
  // with their own loop current, and the next SetUp ends it.
  void TearDown() override { settle(); }

  // Ends the current loop while it is still the current one, then installs a
  // fresh one: what the old loop holds (servers, the handlers and nodes they
  // keep, their timers) is released against its own heap and selector. No
  // reference to it may be held here, or it would outlive the switch.
  static void freshLoop() {
    settle();
    setGlobalDispatcher(PDispatcher());
    setGlobalDispatcher(newDispatcher());
  }

  // Lets deferred closes and other queued work run, then drops what is left.
  static void settle() {
    for (int i = 0; i < 8 && !getGlobalDispatcher()->callbacks.empty(); ++i) turn();
    Dispatcher& d = *getGlobalDispatcher();
    while (!d.callbacks.empty()) d.callbacks.popFront();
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

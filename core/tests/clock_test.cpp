#include "core/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace orv;
using namespace std::chrono_literals;

// Sleepers on their own wake flags: setting a flag and notifying ends exactly that sleep, however
// long it was meant to last, and a flag set before the sleep ends it at once.
TEST(SystemClock, WakeFlagsEndSleepsOfTheirOwnThreads) {
  SystemClock& clock = SystemClock::Instance();
  std::atomic<bool> already{true};
  EXPECT_TRUE(clock.SleepFor(1h, &already));

  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<std::atomic<bool>>> flags;
  std::vector<std::future<bool>> sleepers;
  for (int i = 0; i < kThreads; ++i) {
    flags.push_back(std::make_unique<std::atomic<bool>>(false));
    sleepers.push_back(std::async(std::launch::async, [&clock, f = flags.back().get()] { return clock.SleepFor(1h, f); }));
  }
  // Half of them are woken; the rest sleep on until woken in their turn.
  for (int i = 0; i < kThreads; i += 2) flags[static_cast<size_t>(i)]->store(true);
  clock.Notify();
  for (int i = 0; i < kThreads; i += 2) {
    ASSERT_EQ(sleepers[static_cast<size_t>(i)].wait_for(60s), std::future_status::ready) << i;
    EXPECT_TRUE(sleepers[static_cast<size_t>(i)].get());
  }
  for (int i = 1; i < kThreads; i += 2) EXPECT_EQ(sleepers[static_cast<size_t>(i)].wait_for(0s), std::future_status::timeout) << i;
  for (int i = 1; i < kThreads; i += 2) flags[static_cast<size_t>(i)]->store(true);
  clock.Notify();
  for (int i = 1; i < kThreads; i += 2) {
    ASSERT_EQ(sleepers[static_cast<size_t>(i)].wait_for(60s), std::future_status::ready) << i;
    EXPECT_TRUE(sleepers[static_cast<size_t>(i)].get());
  }
  EXPECT_FALSE(clock.SleepFor(1ms, nullptr));
}

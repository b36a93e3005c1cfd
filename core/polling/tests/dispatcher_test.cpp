/*
 * Tests two ways to run work: handed to the main thread, which must pump the queue with RunPending
 * while the caller blocks in Run, or run under a lock shared by callers. In both, a raised stop
 * flag makes Run return false.
 */
#include "core/polling/dispatcher.h"

#include <gtest/gtest.h>

#include <future>

using namespace orv;

TEST(Dispatcher, MainThreadFormRunsTheWorkOnTheMainThreadWhileTheCallerWaits) {
  MainThreadDispatcher d;
  const auto mainId = std::this_thread::get_id();
  std::atomic<bool> stop{false};
  std::thread::id ranOn;
  auto caller = std::async(std::launch::async, [&] { return d.Run([&] { ranOn = std::this_thread::get_id(); }, &stop); });
  while (d.RunPending() == 0) d.WaitForWork(50);
  EXPECT_TRUE(caller.get());
  EXPECT_EQ(ranOn, mainId);
  EXPECT_TRUE(d.Run([] {}, nullptr)) << "the main thread itself runs at once";
}

TEST(Dispatcher, AStopReleasesAWaitingHandOverWithoutRunningIt) {
  MainThreadDispatcher d;
  std::atomic<bool> stop{false};
  bool ran = false;
  auto caller = std::async(std::launch::async, [&] { return d.Run([&] { ran = true; }, &stop); });
  // The hand-over must be queued before stop is raised, or no waiting caller would be there to
  // release.
  ASSERT_TRUE(d.WaitForWork(5000));
  stop = true;
  d.Wake();
  EXPECT_FALSE(caller.get());
  EXPECT_EQ(d.RunPending(), 0) << "the dropped hand-over left the queue";
  EXPECT_FALSE(ran);
}

TEST(Dispatcher, LockFormSerialisesItsCallers) {
  LockDispatcher d;
  int inside = 0, most = 0, total = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 1000; ++k)
        d.Run([&] {
          // Only the dispatcher guards these plain ints; two callers inside together could push
          // most to 2.
          most = std::max(most, ++inside);
          ++total;
          --inside;
        }, nullptr);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(total, 4000);
  std::atomic<bool> stop{true};
  EXPECT_FALSE(d.Run([&] { ++total; }, &stop));
}

#include "common/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using lexaro::Cancel;
using lexaro::CancelToken;
using lexaro::make_cancel;

namespace {

TEST(Cancel, ATriggerWakesEveryWaiterAndStays) {
  const Cancel c = make_cancel();
  EXPECT_FALSE(c->triggered());
  EXPECT_FALSE(c->wait_for(0ms));
  EXPECT_FALSE(lexaro::is_triggered(nullptr));
  EXPECT_FALSE(lexaro::is_triggered(c));

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      if (i % 2 == 0) {
        c->wait();
        woken.fetch_add(1);
      } else if (c->wait_for(1min)) {
        woken.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(20ms);  // most waiters are asleep by now; the rest find it triggered
  c->trigger();
  c->trigger();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(c->triggered());
  EXPECT_TRUE(lexaro::is_triggered(c));
  EXPECT_TRUE(c->wait_for(0ms)) << "a triggered token answers at once";
}

TEST(Cancel, WaitForGivesUpAfterItsLimit) {
  const Cancel c = make_cancel();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->wait_for(60ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 60ms);
  EXPECT_FALSE(c->triggered());
}

TEST(Cancel, AParentTriggersItsDescendantsButNotTheOtherWay) {
  const Cancel root = make_cancel();
  const Cancel child = make_cancel(root);
  const Cancel grandchild = make_cancel(child);
  const Cancel sibling = make_cancel(root);
  CancelToken plain_child(root);  // a token held by value works as a child too

  grandchild->trigger();
  EXPECT_FALSE(child->triggered()) << "a child's trigger stays below it";
  EXPECT_FALSE(root->triggered());

  {
    const Cancel gone = make_cancel(child);  // released before the trigger: must be unlinked
  }
  std::thread waiter([&] { EXPECT_TRUE(grandchild->wait_for(1min)); });
  std::thread sibling_waiter([&] { EXPECT_TRUE(sibling->wait_for(1min)); });
  root->trigger();
  waiter.join();
  sibling_waiter.join();
  EXPECT_TRUE(child->triggered());
  EXPECT_TRUE(sibling->triggered());
  EXPECT_TRUE(plain_child.triggered());
}

TEST(Cancel, AChildMadeUnderATriggeredParentStartsTriggered) {
  const Cancel root = make_cancel();
  const Cancel middle = make_cancel(root);
  root->trigger();
  const Cancel late = make_cancel(middle);
  EXPECT_TRUE(late->triggered());
  EXPECT_TRUE(late->wait_for(0ms));
  EXPECT_TRUE(make_cancel(late)->triggered());
}

// Children are made, waited on and released on many threads while the root is triggered: every
// waiter returns, whether its child was made before or after the trigger.
TEST(Cancel, ManyThreadsMakingAndWaitingRaceTheTriggerWithoutLosingOne) {
  for (int round = 0; round < 20; ++round) {
    const Cancel root = make_cancel();
    std::atomic<int> ready{0};
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        // Short-lived children come and go around the trigger; the last one is waited for.
        for (int k = 0; k < 50 + i * 10; ++k) {
          const Cancel brief = make_cancel(root);
          if (k == 10) ready.fetch_add(1);
        }
        const Cancel mine = make_cancel(make_cancel(root));
        if (mine->wait_for(1min)) woken.fetch_add(1);
      });
    }
    while (ready.load() < 4) std::this_thread::yield();
    root->trigger();
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(woken.load(), 8) << "round " << round;
  }
}

}  // namespace

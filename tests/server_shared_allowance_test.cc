// The allowance that the connection cap and the request memory budget share
// between threads: it never passes its limit, a refused share stays as it
// was, and every share gives back exactly what it took.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "server/shared_allowance.h"

namespace velora::server {
namespace {

TEST(SharedAllowance, SharesGrowWithinTheLimitAndGiveBackWhenTheyGo) {
  SharedAllowance allowance(100);
  {
    AllowanceShare a;
    EXPECT_TRUE(a.grow_to(allowance, 60));
    EXPECT_TRUE(a.grow_to(allowance, 40));  // already holds more
    EXPECT_EQ(a.amount(), 60u);
    AllowanceShare b;
    EXPECT_FALSE(b.grow_to(allowance, 41));  // refused: nothing taken
    EXPECT_EQ(b.amount(), 0u);
    EXPECT_TRUE(b.grow_to(allowance, 40));
    EXPECT_EQ(allowance.in_use(), 100u);
    EXPECT_FALSE(a.grow_to(allowance, 61));
    EXPECT_EQ(a.amount(), 60u);
    // Handed on, not doubled or dropped.
    AllowanceShare c = std::move(a);
    EXPECT_EQ(a.amount(), 0u);
    EXPECT_EQ(allowance.in_use(), 100u);
    b = std::move(c);  // b's own 40 go back
    EXPECT_EQ(allowance.in_use(), 60u);
    b.release();
    EXPECT_EQ(allowance.in_use(), 0u);
    EXPECT_TRUE(b.grow_to(allowance, 100));
  }
  EXPECT_EQ(allowance.in_use(), 0u);
  AllowanceShare huge;
  EXPECT_FALSE(huge.grow_to(allowance, UINT64_MAX));
}

TEST(SharedAllowance, ConcurrentTakersNeverPassTheLimit) {
  constexpr uint64_t kLimit = 10;
  SharedAllowance allowance(kLimit);
  std::atomic<uint64_t> held{0};
  std::atomic<bool> passed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        AllowanceShare share;
        if (!share.grow_to(allowance, 3)) continue;
        if (held.fetch_add(3) + 3 > kLimit) passed.store(true);
        held.fetch_sub(3);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(passed.load());
  EXPECT_EQ(allowance.in_use(), 0u);
}

TEST(RequestMemoryBudget, ClientsHoldTheirShareAndProbesTheReserve) {
  RequestMemoryBudget budget(100, 40, 10);
  {
    MemoryShare a(budget, "10.0.0.1");
    MemoryShare b(budget, "10.0.0.1");
    EXPECT_TRUE(a.grow_to(30, false));
    EXPECT_FALSE(b.grow_to(11, false));  // past the address's share of 40
    EXPECT_EQ(b.amount(), 0u);
    EXPECT_TRUE(b.grow_to(10, false));
    EXPECT_EQ(budget.held_by("10.0.0.1"), 40u);
    // Other addresses fill the rest; then only the reserve is left, and
    // only for those that may draw on it.
    MemoryShare c(budget, "10.0.0.2");
    MemoryShare d(budget, "10.0.0.3");
    EXPECT_TRUE(c.grow_to(40, false));
    EXPECT_TRUE(d.grow_to(20, false));
    MemoryShare probe(budget, "10.0.0.4");
    EXPECT_FALSE(probe.grow_to(5, false));
    EXPECT_TRUE(probe.grow_to(5, true));
    EXPECT_EQ(probe.reserve_amount(), 5u);
    EXPECT_EQ(budget.in_use(), 100u);
    EXPECT_FALSE(probe.leave_reserve());  // no room in the budget
    d.release();
    EXPECT_TRUE(probe.leave_reserve());
    EXPECT_EQ(probe.reserve_amount(), 0u);
    EXPECT_EQ(budget.in_use(), 85u);
    // A kept answer is held whatever the limits, and then stops new work.
    EXPECT_FALSE(budget.overdrawn("10.0.0.2"));
    MemoryShare answer(budget, "10.0.0.2");
    answer.hold_anyway(30);
    EXPECT_TRUE(budget.overdrawn("10.0.0.2"));
    EXPECT_TRUE(budget.overdrawn("10.0.0.4"));  // the budget as a whole
    MemoryShare moved = std::move(answer);
    EXPECT_EQ(budget.held_by("10.0.0.2"), 70u);
    moved.release();
    EXPECT_FALSE(budget.overdrawn("10.0.0.4"));
  }
  // Every share gave back exactly what it took, and the addresses are gone.
  EXPECT_EQ(budget.in_use(), 0u);
  for (const char* client : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) EXPECT_EQ(budget.held_by(client), 0u);
  MemoryShare whole(budget, "10.0.0.5");
  EXPECT_FALSE(whole.grow_to(41, false));
  EXPECT_TRUE(whole.grow_to(40, false));
}

}  // namespace
}  // namespace velora::server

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

}  // namespace
}  // namespace velora::server

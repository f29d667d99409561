// The allowance that the connection cap and the request memory budget share
// between threads: it never passes its limit, a refused share stays as it
// was, and every share gives back exactly what it took; a client keeps one
// answer past its share and no second, a probe of a client at its share
// takes the reserve, and a request moves to the client a proxy names.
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

TEST(RequestMemoryBudget, AClientKeepsOneAnswerPastItsShareAndNoSecond) {
  RequestMemoryBudget budget(1000, 100, 10);
  {
    // Three requests of one client are read, then answered at once.
    MemoryShare first(budget, "10.0.0.1");
    MemoryShare second(budget, "10.0.0.1");
    MemoryShare third(budget, "10.0.0.1");
    for (MemoryShare* request : {&first, &second, &third}) ASSERT_TRUE(request->grow_to(20, false));
    // Its only answer is kept whatever its size, in place of its request.
    EXPECT_TRUE(first.trade_for_answer(500));
    EXPECT_EQ(first.amount(), 500u);
    EXPECT_EQ(budget.held_by("10.0.0.1"), 540u);
    // A second would pass the share beside it: not kept, and its request's
    // bytes are back all the same.
    EXPECT_FALSE(second.trade_for_answer(30));
    EXPECT_EQ(second.amount(), 0u);
    EXPECT_EQ(budget.held_by("10.0.0.1"), 520u);
    EXPECT_EQ(budget.in_use(), 520u);
    // Once the first is gone, the next may be kept again.
    first.release();
    EXPECT_TRUE(third.trade_for_answer(300));
    EXPECT_EQ(budget.held_by("10.0.0.1"), 300u);
  }
  {
    // Answers that stay within the share together are all kept; one that
    // the socket was to take whole and did not is kept anyway.
    MemoryShare a(budget, "10.0.0.2");
    MemoryShare b(budget, "10.0.0.2");
    MemoryShare c(budget, "10.0.0.2");
    EXPECT_TRUE(a.trade_for_answer(40));
    EXPECT_TRUE(b.trade_for_answer(60));
    EXPECT_FALSE(c.trade_for_answer(1));
    c.hold_anyway(5);
    c.hold_anyway(5);
    EXPECT_EQ(budget.held_by("10.0.0.2"), 110u);
    a.release();
    b.release();
    // Still one kept answer: a second past the share is refused.
    MemoryShare d(budget, "10.0.0.2");
    EXPECT_FALSE(d.trade_for_answer(95));
    EXPECT_TRUE(d.trade_for_answer(90));
  }
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.held_by("10.0.0.1"), 0u);
  EXPECT_EQ(budget.held_by("10.0.0.2"), 0u);
}

TEST(RequestMemoryBudget, AProbeOfAClientAtItsShareTakesTheReserve) {
  RequestMemoryBudget budget(100, 40, 10);
  MemoryShare bodies(budget, "10.0.0.1");
  ASSERT_TRUE(bodies.grow_to(40, false));
  MemoryShare probe(budget, "10.0.0.1");
  EXPECT_FALSE(probe.grow_to(5, false));
  EXPECT_TRUE(probe.grow_to(5, true));
  EXPECT_EQ(probe.reserve_amount(), 5u);
  // The reserve is no client's; leaving it needs room in the share.
  EXPECT_EQ(budget.held_by("10.0.0.1"), 40u);
  EXPECT_FALSE(probe.leave_reserve());
  EXPECT_EQ(probe.reserve_amount(), 5u);
  bodies.release();
  EXPECT_TRUE(probe.leave_reserve());
  EXPECT_EQ(budget.held_by("10.0.0.1"), 5u);
  EXPECT_EQ(budget.in_use(), 5u);
  probe.release();
  EXPECT_EQ(budget.held_by("10.0.0.1"), 0u);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(RequestMemoryBudget, ARequestMovesToItsClientExactlyToTheByte) {
  RequestMemoryBudget budget(100, 40, 10);
  {
    MemoryShare spender(budget, "10.0.0.7");
    ASSERT_TRUE(spender.grow_to(40, false));
    // Read under the proxy's address, then held for the client it names;
    // a client at its share refuses it, and nothing moves.
    MemoryShare request(budget, "192.0.2.1");
    ASSERT_TRUE(request.grow_to(30, false));
    EXPECT_FALSE(request.move_to("10.0.0.7", false));
    EXPECT_EQ(budget.held_by("192.0.2.1"), 30u);
    EXPECT_EQ(budget.held_by("10.0.0.7"), 40u);
    EXPECT_TRUE(request.move_to("10.0.0.8", false));
    EXPECT_EQ(budget.held_by("192.0.2.1"), 0u);
    EXPECT_EQ(budget.held_by("10.0.0.8"), 30u);
    EXPECT_TRUE(request.grow_to(35, false));  // grows in the client's name
    EXPECT_EQ(budget.held_by("10.0.0.8"), 35u);
    // A probe for the client at its share moves into the reserve.
    MemoryShare probe(budget, "192.0.2.1");
    ASSERT_TRUE(probe.grow_to(6, false));
    EXPECT_TRUE(probe.move_to("10.0.0.7", true));
    EXPECT_EQ(probe.reserve_amount(), 6u);
    EXPECT_EQ(budget.held_by("192.0.2.1"), 0u);
    EXPECT_EQ(budget.held_by("10.0.0.7"), 40u);
    EXPECT_EQ(budget.in_use(), 75u);
    // A kept answer goes in the client's name too.
    EXPECT_TRUE(request.trade_for_answer(50));
    EXPECT_EQ(budget.held_by("10.0.0.8"), 50u);
  }
  EXPECT_EQ(budget.in_use(), 0u);
  for (const char* client : {"192.0.2.1", "10.0.0.7", "10.0.0.8"}) EXPECT_EQ(budget.held_by(client), 0u);
  // The reserve is whole again.
  MemoryShare whole(budget, "10.0.0.9");
  EXPECT_TRUE(whole.grow_to(40, false));
  MemoryShare last(budget, "10.0.0.9");
  EXPECT_TRUE(last.grow_to(10, true));
}

}  // namespace
}  // namespace velora::server

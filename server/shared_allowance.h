// A count that the whole server shares and that may not pass a limit: the
// client connections open at once under the connection cap, the bytes that
// requests being read or waiting for a worker and answers waiting to be
// written hold under the request memory budget. Any thread (every connection
// loop, every worker) takes from it and gives back; the plain allowance
// without a lock, the budget's count per client address under a few locks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velora::server {

class SharedAllowance {
 public:
  explicit SharedAllowance(uint64_t limit) : limit_(limit) {}
  SharedAllowance(const SharedAllowance&) = delete;
  SharedAllowance& operator=(const SharedAllowance&) = delete;

  // Takes `amount` when the total stays within the limit; false, with
  // nothing taken, otherwise.
  bool try_take(uint64_t amount);
  // Takes `amount` whatever the limit: for bytes that exist already and are
  // kept (a built answer), so that what comes after them is refused.
  void take_anyway(uint64_t amount) { used_.fetch_add(amount); }
  void give_back(uint64_t amount) { used_.fetch_sub(amount); }
  uint64_t in_use() const { return used_.load(); }
  uint64_t limit() const { return limit_.load(); }
  // For a limit that is known only once the allowance exists (the connection
  // cap, once the descriptors that the loops hold are open); set before any
  // share is taken.
  void set_limit(uint64_t limit) { limit_.store(limit); }

 private:
  std::atomic<uint64_t> limit_;
  std::atomic<uint64_t> used_{0};
};

// What one connection or one request holds of an allowance; given back when
// the holder goes. Moving hands the share on.
class AllowanceShare {
 public:
  AllowanceShare() = default;
  ~AllowanceShare() { release(); }
  AllowanceShare(AllowanceShare&& other) noexcept
      : allowance_(other.allowance_), amount_(other.amount_) {
    other.allowance_ = nullptr;
    other.amount_ = 0;
  }
  AllowanceShare& operator=(AllowanceShare&& other) noexcept;
  AllowanceShare(const AllowanceShare&) = delete;
  AllowanceShare& operator=(const AllowanceShare&) = delete;

  // Raises the share to `amount` of `allowance`, taking only the difference;
  // false, with the share as it was, when the allowance has no room. A share
  // draws on one allowance for its whole life.
  bool grow_to(SharedAllowance& allowance, uint64_t amount);
  // Gives everything back.
  void release();
  uint64_t amount() const { return amount_; }

 private:
  SharedAllowance* allowance_ = nullptr;
  uint64_t amount_ = 0;
};

// The request memory budget: the bytes of requests being read or waiting
// for a worker and of answers waiting to be written. One client may hold at
// most its share of it, so that it cannot keep every other client out; a
// client that keeps no other answer may keep one past it. Beside it a small reserve takes
// the first read of a request when the budget or the client's share is
// spent: a header block that asks for no body (a health probe) is still
// served. What the reserve holds is no client's.
class RequestMemoryBudget {
 public:
  RequestMemoryBudget(uint64_t limit, uint64_t client_limit, uint64_t reserve)
      : budget_(limit), reserve_(reserve), client_limit_(client_limit) {}
  RequestMemoryBudget(const RequestMemoryBudget&) = delete;
  RequestMemoryBudget& operator=(const RequestMemoryBudget&) = delete;

  // True when kept answers have pushed the budget, or what `client` holds,
  // past its limit: no more work that may build a large answer should start.
  bool overdrawn(const std::string& client);
  uint64_t held_by(const std::string& client);
  uint64_t in_use() const { return budget_.in_use(); }
  uint64_t limit() const { return budget_.limit(); }
  uint64_t client_limit() const { return client_limit_; }

 private:
  friend class MemoryShare;
  struct Held {
    uint64_t bytes = 0;
    uint64_t answers = 0;  // kept answers among those bytes
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Held> held;
  };
  Shard& shard_of(const std::string& client);
  // Adds `amount` to what `client` holds, within its limit unless `anyway`.
  bool client_take(const std::string& client, uint64_t amount, bool anyway);
  // Takes `amount` from what `client` holds, and one kept answer with it
  // when `answer` is set.
  void client_give_back(const std::string& client, uint64_t amount, bool answer);
  // Under one lock: gives back `returned`, then adds `answer` bytes as one
  // more kept answer when the client holds no other or stays within its
  // limit with it, or `anyway`; false, with only `returned` given back,
  // otherwise.
  bool client_keep_answer(const std::string& client, uint64_t returned, uint64_t answer, bool anyway);

  SharedAllowance budget_;
  SharedAllowance reserve_;
  const uint64_t client_limit_;
  // Addresses spread over several locks, so loops and workers of different
  // clients seldom meet.
  std::array<Shard, 16> shards_;
};

// What one request or one answer holds of the request memory budget, in the
// name of one client (its address, or behind a trusted proxy the address the
// proxy names); given back when the holder goes. Moving hands the share on.
class MemoryShare {
 public:
  MemoryShare() = default;
  MemoryShare(RequestMemoryBudget& budget, std::string client) : budget_(&budget), client_(std::move(client)) {}
  ~MemoryShare() { release(); }
  MemoryShare(MemoryShare&& other) noexcept;
  MemoryShare& operator=(MemoryShare&& other) noexcept;
  MemoryShare(const MemoryShare&) = delete;
  MemoryShare& operator=(const MemoryShare&) = delete;

  // Raises the share to `amount`, taking only the difference from the budget
  // within the client's limit, or else, with `may_use_reserve`, from the
  // reserve; false, with the share as it was, when neither has room.
  bool grow_to(uint64_t amount, bool may_use_reserve);
  // Adds `amount` as a kept answer whatever the limits (see
  // SharedAllowance::take_anyway).
  void hold_anyway(uint64_t amount);
  // Gives back what the share holds (the request now answered) and holds
  // `answer` bytes in its place as a kept answer, when the client holds no
  // other kept answer or stays within its share with this one; false, with
  // nothing held, otherwise. One lock for both, so that answers built for
  // one client at the same moment see each other.
  bool trade_for_answer(uint64_t answer);
  // Moves what the share holds of the reserve into the budget, within the
  // client's share; false, with the share as it was, when either has no
  // room for it.
  bool leave_reserve();
  // Holds what a request's share (no kept answer) holds of the budget in the
  // name of `client` from now on, within that client's share, or else, with
  // `may_use_reserve`, in the reserve; false, with the share as it was, when
  // neither has room.
  bool move_to(std::string client, bool may_use_reserve);
  // Gives everything back; the share stays tied to its budget and client.
  void release() noexcept;
  uint64_t amount() const { return budget_amount_ + reserve_amount_; }
  uint64_t reserve_amount() const { return reserve_amount_; }

 private:
  RequestMemoryBudget* budget_ = nullptr;
  std::string client_;
  uint64_t budget_amount_ = 0;
  uint64_t reserve_amount_ = 0;
  bool answer_ = false;  // what it holds of the budget is a kept answer
};

}  // namespace velora::server

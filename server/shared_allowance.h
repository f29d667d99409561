// A count that the whole server shares and that may not pass a limit: the
// client connections open at once under the connection cap, the bytes that
// requests being read or waiting for a worker hold under the request memory
// budget. Any thread (every connection loop, every worker) takes from it and
// gives back without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace velora::server {

class SharedAllowance {
 public:
  explicit SharedAllowance(uint64_t limit) : limit_(limit) {}
  SharedAllowance(const SharedAllowance&) = delete;
  SharedAllowance& operator=(const SharedAllowance&) = delete;

  // Takes `amount` when the total stays within the limit; false, with
  // nothing taken, otherwise.
  bool try_take(uint64_t amount);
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

}  // namespace velora::server

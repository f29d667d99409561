// The lock-free allowance, the request memory budget with its count per
// client address, and the shares that give themselves back.
#include "server/shared_allowance.h"

#include <functional>
#include <utility>

namespace velora::server {

bool SharedAllowance::try_take(uint64_t amount) {
  const uint64_t limit = limit_.load();
  uint64_t used = used_.load();
  do {
    if (amount > limit || used > limit - amount) return false;
  } while (!used_.compare_exchange_weak(used, used + amount));
  return true;
}

AllowanceShare& AllowanceShare::operator=(AllowanceShare&& other) noexcept {
  if (this != &other) {
    release();
    allowance_ = other.allowance_;
    amount_ = other.amount_;
    other.allowance_ = nullptr;
    other.amount_ = 0;
  }
  return *this;
}

bool AllowanceShare::grow_to(SharedAllowance& allowance, uint64_t amount) {
  if (amount <= amount_) return true;
  if (!allowance.try_take(amount - amount_)) return false;
  allowance_ = &allowance;
  amount_ = amount;
  return true;
}

void AllowanceShare::release() {
  if (allowance_ != nullptr && amount_ != 0) allowance_->give_back(amount_);
  amount_ = 0;
}

RequestMemoryBudget::Shard& RequestMemoryBudget::shard_of(const std::string& client) {
  return shards_[std::hash<std::string>{}(client) % shards_.size()];
}

uint64_t RequestMemoryBudget::held_by(const std::string& client) {
  Shard& shard = shard_of(client);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const auto found = shard.held.find(client);
  return found == shard.held.end() ? 0 : found->second;
}

bool RequestMemoryBudget::overdrawn(const std::string& client) {
  return budget_.in_use() > budget_.limit() || held_by(client) > client_limit_;
}

bool RequestMemoryBudget::client_take(const std::string& client, uint64_t amount, bool anyway) {
  Shard& shard = shard_of(client);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto found = shard.held.find(client);
  const uint64_t held = found == shard.held.end() ? 0 : found->second;
  if (!anyway && (amount > client_limit_ || held > client_limit_ - amount)) return false;
  if (found == shard.held.end()) {
    shard.held.emplace(client, amount);
  } else {
    found->second += amount;
  }
  return true;
}

void RequestMemoryBudget::client_give_back(const std::string& client, uint64_t amount) {
  Shard& shard = shard_of(client);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const auto found = shard.held.find(client);
  if (found == shard.held.end()) return;
  // An address that holds nothing leaves the table, which thus stays as
  // small as the clients of the moment.
  if (found->second <= amount) {
    shard.held.erase(found);
  } else {
    found->second -= amount;
  }
}

MemoryShare::MemoryShare(MemoryShare&& other) noexcept
    : budget_(other.budget_),
      client_(std::move(other.client_)),
      budget_amount_(other.budget_amount_),
      reserve_amount_(other.reserve_amount_) {
  other.budget_amount_ = 0;
  other.reserve_amount_ = 0;
}

MemoryShare& MemoryShare::operator=(MemoryShare&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    client_ = std::move(other.client_);
    budget_amount_ = other.budget_amount_;
    reserve_amount_ = other.reserve_amount_;
    other.budget_amount_ = 0;
    other.reserve_amount_ = 0;
  }
  return *this;
}

bool MemoryShare::grow_to(uint64_t amount, bool may_use_reserve) {
  if (amount <= this->amount()) return true;
  if (budget_ == nullptr) return false;
  const uint64_t more = amount - this->amount();
  if (!budget_->client_take(client_, more, false)) return false;
  if (budget_->budget_.try_take(more)) {
    budget_amount_ += more;
    return true;
  }
  if (may_use_reserve && budget_->reserve_.try_take(more)) {
    reserve_amount_ += more;
    return true;
  }
  budget_->client_give_back(client_, more);
  return false;
}

void MemoryShare::hold_anyway(uint64_t amount) {
  if (budget_ == nullptr || amount == 0) return;
  budget_->client_take(client_, amount, true);
  budget_->budget_.take_anyway(amount);
  budget_amount_ += amount;
}

bool MemoryShare::leave_reserve() {
  if (reserve_amount_ == 0) return true;
  if (!budget_->budget_.try_take(reserve_amount_)) return false;
  budget_->reserve_.give_back(reserve_amount_);
  budget_amount_ += reserve_amount_;
  reserve_amount_ = 0;
  return true;
}

void MemoryShare::release() noexcept {
  if (budget_ == nullptr || amount() == 0) return;
  budget_->budget_.give_back(budget_amount_);
  budget_->reserve_.give_back(reserve_amount_);
  budget_->client_give_back(client_, amount());
  budget_amount_ = 0;
  reserve_amount_ = 0;
}

}  // namespace velora::server

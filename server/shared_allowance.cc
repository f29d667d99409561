// The lock-free allowance and the share that gives itself back.
#include "server/shared_allowance.h"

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

}  // namespace velora::server

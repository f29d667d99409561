// The lock-free allowance, the request memory budget with its count per
// client address, and the shares that give themselves back.
#include "server/shared_allowance.h"

#include <functional>
#include <utility>

namespace velora::server {

// Keeps counts against limits with atomic totals and adds a ledger per client under a few mutexes.
// A MemoryShare enters the bytes it holds of the budget in two places, the shared total and its
// client's entry, while bytes from the reserve appear only in the reserve's total. Growing asks
// the client's entry first and undoes that step when the total refuses. Both kinds of share
// remember the amounts they took, so that release() can return them, and a share that was moved
// from is left holding zero.
bool SharedAllowance::try_take(uint64_t amount) {
  const uint64_t limit = limit_.load();
  uint64_t used = used_.load();
  do {
    // Comparing with limit - amount avoids the overflow that used + amount could have, and testing
    // amount > limit first keeps the subtraction from wrapping. With limit 10 and used 7, an
    // amount of 4 is refused because 7 > 6. A failed exchange reloads `used`, so the test runs
    // again on the fresh value.
    if (amount > limit || used > limit - amount) return false;
  } while (!used_.compare_exchange_weak(used, used + amount));
  return true;
}

AllowanceShare& AllowanceShare::operator=(AllowanceShare&& other) noexcept {
  if (this != &other) {
    // What this share held must go back before the fields are overwritten, or it would stay
    // counted for good.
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
  // A zero amount makes a second release harmless, as when the destructor follows an explicit
  // call.
  amount_ = 0;
}

RequestMemoryBudget::Shard& RequestMemoryBudget::shard_of(const std::string& client) {
  // Equal strings hash alike, so one client's entry is always guarded by the same mutex.
  return shards_[std::hash<std::string>{}(client) % shards_.size()];
}

uint64_t RequestMemoryBudget::held_by(const std::string& client) {
  Shard& shard = shard_of(client);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const auto found = shard.held.find(client);
  return found == shard.held.end() ? 0 : found->second.bytes;
}

bool RequestMemoryBudget::overdrawn(const std::string& client) {
  // Exactly at the limit is not overdrawn. held_by() locks the client's shard, so this must not be
  // called with that lock held.
  return budget_.in_use() > budget_.limit() || held_by(client) > client_limit_;
}

bool RequestMemoryBudget::client_take(const std::string& client, uint64_t amount, bool anyway) {
  Shard& shard = shard_of(client);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto found = shard.held.find(client);
  const uint64_t held = found == shard.held.end() ? 0 : found->second.bytes;
  if (!anyway && (amount > client_limit_ || held > client_limit_ - amount)) return false;
  if (found == shard.held.end()) {
    shard.held.emplace(client, Held{amount, 0});
  } else {
    found->second.bytes += amount;
  }
  return true;
}

void RequestMemoryBudget::client_give_back(const std::string& client, uint64_t amount, bool answer) {
  Shard& shard = shard_of(client);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const auto found = shard.held.find(client);
  if (found == shard.held.end()) return;
  Held& held = found->second;
  // Stops at zero, since an unsigned subtraction would wrap to a huge holding.
  held.bytes = held.bytes <= amount ? 0 : held.bytes - amount;
  if (answer && held.answers > 0) --held.answers;
  // An address that holds nothing leaves the table, which thus stays as
  // small as the clients of the moment.
  if (held.bytes == 0 && held.answers == 0) shard.held.erase(found);
}

bool RequestMemoryBudget::client_keep_answer(const std::string& client, uint64_t returned, uint64_t answer,
                                             bool anyway) {
  Shard& shard = shard_of(client);
  std::lock_guard<std::mutex> lock(shard.mutex);
  // Creates an empty entry for a new client. A refusal below needs answers > 0, so it cannot leave
  // such an empty entry behind.
  Held& held = shard.held[client];
  held.bytes = held.bytes <= returned ? 0 : held.bytes - returned;
  // A client that keeps no other answer may keep this one whatever its
  // size, as one request of the largest size always fits.
  const bool within = answer <= client_limit_ && held.bytes <= client_limit_ - answer;
  // With a limit of 100, 80 held and 30 returned, 50 remain. An answer of 60 is then refused if
  // another is kept, as 50 > 40, but accepted if none is.
  if (!anyway && held.answers > 0 && !within) return false;
  held.bytes += answer;
  ++held.answers;
  return true;
}

MemoryShare::MemoryShare(MemoryShare&& other) noexcept
    : budget_(other.budget_),
      client_(std::move(other.client_)),
      budget_amount_(other.budget_amount_),
      reserve_amount_(other.reserve_amount_),
      answer_(other.answer_) {
  // `other` keeps its budget pointer, so its amounts must be zero for its destructor to give
  // nothing back.
  other.budget_amount_ = 0;
  other.reserve_amount_ = 0;
  other.answer_ = false;
}

MemoryShare& MemoryShare::operator=(MemoryShare&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    client_ = std::move(other.client_);
    budget_amount_ = other.budget_amount_;
    reserve_amount_ = other.reserve_amount_;
    answer_ = other.answer_;
    other.budget_amount_ = 0;
    other.reserve_amount_ = 0;
    other.answer_ = false;
  }
  return *this;
}

bool MemoryShare::grow_to(uint64_t amount, bool may_use_reserve) {
  if (amount <= this->amount()) return true;
  if (budget_ == nullptr) return false;
  const uint64_t more = amount - this->amount();
  if (budget_->client_take(client_, more, false)) {
    // The client's entry already counts `more` here, so a refusal by the total has to be undone
    // below.
    if (budget_->budget_.try_take(more)) {
      budget_amount_ += more;
      return true;
    }
    budget_->client_give_back(client_, more, false);
  }
  // The reserve is tried whichever of the two is spent: a probe from a
  // client at its share is served too.
  if (may_use_reserve && budget_->reserve_.try_take(more)) {
    reserve_amount_ += more;
    return true;
  }
  return false;
}

void MemoryShare::hold_anyway(uint64_t amount) {
  if (budget_ == nullptr || amount == 0) return;
  // One kept answer, however often it is added to.
  if (answer_) {
    budget_->client_take(client_, amount, true);
  } else {
    budget_->client_keep_answer(client_, 0, amount, true);
  }
  budget_->budget_.take_anyway(amount);
  budget_amount_ += amount;
  answer_ = true;
}

bool MemoryShare::trade_for_answer(uint64_t answer) {
  if (budget_ == nullptr) return true;
  budget_->budget_.give_back(budget_amount_);
  budget_->reserve_.give_back(reserve_amount_);
  // Only the budget part is returned, since the client's entry never counted the reserve part. It
  // is returned even when the answer is refused, so both amounts are cleared either way.
  const bool kept = budget_->client_keep_answer(client_, budget_amount_, answer, false);
  budget_amount_ = 0;
  reserve_amount_ = 0;
  answer_ = kept;
  if (kept) {
    // The client's entry has accepted the answer, so the total must follow even past its limit;
    // overdrawn() then reports it.
    budget_->budget_.take_anyway(answer);
    budget_amount_ = answer;
  }
  return kept;
}

bool MemoryShare::leave_reserve() {
  if (reserve_amount_ == 0) return true;
  // Takes the new place before giving up the old one, so a failure leaves the share intact. The
  // bytes are briefly counted in both.
  if (!budget_->client_take(client_, reserve_amount_, false)) return false;
  if (!budget_->budget_.try_take(reserve_amount_)) {
    budget_->client_give_back(client_, reserve_amount_, false);
    return false;
  }
  budget_->reserve_.give_back(reserve_amount_);
  budget_amount_ += reserve_amount_;
  reserve_amount_ = 0;
  return true;
}

bool MemoryShare::move_to(std::string client, bool may_use_reserve) {
  if (client == client_) return true;
  // Reserve bytes belong to no client, so a share that holds only those just changes its name.
  if (budget_amount_ != 0) {
    // The shared total stays as it is, because the same bytes merely pass from one client's entry
    // to another's.
    if (budget_->client_take(client, budget_amount_, false)) {
      budget_->client_give_back(client_, budget_amount_, false);
    } else if (may_use_reserve && budget_->reserve_.try_take(budget_amount_)) {
      budget_->client_give_back(client_, budget_amount_, false);
      budget_->budget_.give_back(budget_amount_);
      reserve_amount_ += budget_amount_;
      budget_amount_ = 0;
    } else {
      return false;
    }
  }
  client_ = std::move(client);
  return true;
}

void MemoryShare::release() noexcept {
  if (budget_ == nullptr || amount() == 0) return;
  budget_->budget_.give_back(budget_amount_);
  budget_->reserve_.give_back(reserve_amount_);
  if (budget_amount_ != 0) budget_->client_give_back(client_, budget_amount_, answer_);
  budget_amount_ = 0;
  reserve_amount_ = 0;
  answer_ = false;
}

}  // namespace velora::server

// Admission: the API key, the client key behind a trusted proxy, and the
// per-client token buckets.
#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "server/http_text.h"
#include "server/request_pipeline.h"

namespace velora::server {
namespace {

// The longest text of an IPv6 address, IPv4 tail included.
constexpr size_t kMaxAddressText = 45;

bool valid_address_text(const std::string& text) {
  if (text.empty() || text.size() > kMaxAddressText) return false;
  unsigned char scratch[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), scratch) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), scratch) == 1;
}

}  // namespace

bool api_key_matches(std::string_view presented, std::string_view key) {
  // No early exit: every byte of the longer text is compared, and a length
  // difference (a suffix, trailing NUL bytes, a prefix) makes it non-zero.
  const size_t longest = std::max(presented.size(), key.size());
  volatile unsigned char difference = 0;
  size_t length_difference = presented.size() ^ key.size();
  for (size_t i = 0; i < longest; ++i) {
    const unsigned char a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    const unsigned char b = i < key.size() ? static_cast<unsigned char>(key[i]) : 0;
    difference = static_cast<unsigned char>(difference | (a ^ b));
  }
  return (length_difference | difference) == 0;
}

bool api_key_accepted(std::string_view headers, std::string_view key) {
  if (key.empty()) return true;
  const std::string presented = header_value(headers, "x-api-key");
  if (!presented.empty() && api_key_matches(presented, key)) return true;
  const std::string authorization = header_value(headers, "authorization");
  return authorization.size() >= 7 && authorization.compare(0, 7, "Bearer ") == 0 &&
         api_key_matches(std::string_view(authorization).substr(7), key);
}

std::string client_key(std::string_view headers, const std::string& peer, bool trust_proxy) {
  if (!trust_proxy) return peer;
  // The client writes everything left of the last comma, and whole lines
  // before the proxy's own; only the entry the proxy appended last is its
  // observation of the peer.
  const std::string forwarded = last_header_value(headers, "x-forwarded-for");
  const size_t comma = forwarded.rfind(',');
  const std::string last =
      trim_copy(comma == std::string::npos ? forwarded : forwarded.substr(comma + 1));
  return valid_address_text(last) ? last : peer;
}

}  // namespace velora::server

namespace veloradb::server {

bool TokenBucketRateLimiter::allow_at(const std::string& client_key, Clock::time_point now) {
  if (rate_ <= 0) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  Bucket& bucket = buckets_[client_key];
  if (!bucket.initialised) {
    bucket.tokens = burst_;
    bucket.last_refill = now;
    bucket.initialised = true;
  }
  const double elapsed =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - bucket.last_refill).count()) /
      1e9;
  bucket.tokens = std::min(burst_, bucket.tokens + elapsed * rate_);
  bucket.last_refill = now;
  bucket.last_seen = now;
  bool allowed = false;
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    allowed = true;
  }
  if (++calls_ > 4095) {
    const auto idle_limit = std::chrono::seconds(600);
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      if (now - it->second.last_seen > idle_limit) {
        it = buckets_.erase(it);
      } else {
        ++it;
      }
    }
    if (buckets_.size() > 100000) buckets_.clear();
    calls_ = 0;
  }
  return allowed;
}

size_t TokenBucketRateLimiter::bucket_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buckets_.size();
}

}  // namespace veloradb::server

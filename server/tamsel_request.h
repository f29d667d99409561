// The strict body of POST /v1/reason/tamsel: fifteen known members, each
// checked for type and range before any reasoning starts. Values out of
// range are refused, never clamped.
#pragma once

#include <cstdint>
#include <string>

#include "reasoning/dialectic.h"

namespace velora::server {

struct TamselRequest {
  std::string query;
  std::string tenant_id;
  uint64_t signature = 0;
  uint32_t max_hypotheses = 8;
  bool use_active_policy = false;
  DialecticOptions options;
};

// True with every field of *request replaced; false with one message in
// *error and *request untouched.
bool parse_tamsel_request(const std::string& body, TamselRequest* request, std::string* error);

}  // namespace velora::server

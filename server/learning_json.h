// The JSON bodies of the extraction and learning routes: a stored policy
// decision, a read-only policy evaluation and an extraction ingest. Compact,
// fixed key order; a double that is not finite is written as null, never as
// the invalid bare words inf or nan.
#pragma once

#include <string>

namespace velora {
struct PolicyState;
struct PolicyEvaluationReport;
struct ExtractionResult;
}  // namespace velora

namespace velora::server {

class JsonWriter;

std::string policy_state_json(const PolicyState& state, bool idempotent_replay);
std::string policy_evaluation_json(const PolicyEvaluationReport& report);
// External ids come out in byte-wise order, whatever the map's own order.
std::string extraction_result_json(const ExtractionResult& result, bool idempotent);
// The same members into an object the caller has opened, so it can add
// its own after them.
void write_extraction_result_members(JsonWriter& w, const ExtractionResult& result, bool idempotent);

}  // namespace velora::server

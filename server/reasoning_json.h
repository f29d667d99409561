// The answers of the reasoning routes: a retrieval policy,
// a dialectic result, a set of hypothesis proposals and a governed runtime
// result. Compact text, fixed key order, every string escaped. A double that
// is not finite is written as null, so every body stays valid JSON.
#pragma once

#include <string>

namespace velora {
struct BundleSet;
struct ConvergedAnswer;
struct OppositionReport;
struct DialecticResult;
struct HypothesisSet;
struct TamselRuntimeResult;
struct RetrievalPolicy;
struct PolicyState;
}  // namespace velora

namespace velora::server {

class JsonWriter;

// Each writes one object as the writer's next value.
void write_retrieval_policy(JsonWriter& w, const RetrievalPolicy& policy);
void write_dialectic_bundle(JsonWriter& w, const BundleSet& bundle);
void write_dialectic_convergence(JsonWriter& w, const ConvergedAnswer& answer);
void write_dialectic_opposition(JsonWriter& w, const OppositionReport& report);
// The policy object alone, appended to *out.
void append_retrieval_policy(std::string* out, const RetrievalPolicy& policy);

std::string dialectic_json(const DialecticResult& result);
// `active` is the tenant's policy decision when the run used it, else null.
std::string tamsel_json(const HypothesisSet& set, const PolicyState* active);
std::string tamsel_runtime_json(const TamselRuntimeResult& result);

}  // namespace velora::server

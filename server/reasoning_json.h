// The answers of the reasoning routes, written by hand: a retrieval policy,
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

void append_retrieval_policy(std::string* out, const RetrievalPolicy& policy);
void append_dialectic_bundle(std::string* out, const BundleSet& bundle);
void append_dialectic_convergence(std::string* out, const ConvergedAnswer& answer);
void append_dialectic_opposition(std::string* out, const OppositionReport& report);

std::string dialectic_json(const DialecticResult& result);
// `active` is the tenant's policy decision when the run used it, else null.
std::string tamsel_json(const HypothesisSet& set, const PolicyState* active);
std::string tamsel_runtime_json(const TamselRuntimeResult& result);

}  // namespace velora::server

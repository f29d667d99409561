// Outcome learning speed on a database shared by ten tenants: recording 10k
// episodes for one tenant while nine others hold 1k each, reading one
// tenant's episodes back, and evaluating a candidate policy over 10k
// episodes. Reading the 1k tenant and the 10k tenant of the same database
// shows whether read-back cost follows the tenant's own records (per-episode
// times about equal) or every tenant's. The current policy of a tenant with
// 20k episodes against one with none (both with the same three decisions)
// shows whether the decision lookup reads the tenant's episodes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "learning/learning.h"
#include "storage/db.h"

namespace velora {
namespace {

constexpr int kTenants = 10;
constexpr int kLargeTenantEpisodes = 10000;
constexpr int kOtherTenantEpisodes = 1000;

// Built by appending: g++ 12 at -O3 warns falsely on literal + to_string.
std::string numbered(const char* prefix, int i) {
  std::string text = prefix;
  text += std::to_string(i);
  return text;
}

RetrievalPolicy policy_named(const char* version, uint32_t max_hops) {
  RetrievalPolicy policy;
  policy.version = version;
  policy.max_hops = max_hops;
  return policy;
}

// Episode i of a tenant: verified, spread over three policy versions, the
// three splits and four domains. Cells are chosen here, as the server does.
LearningEpisodeInput episode(int tenant, int i) {
  static const RetrievalPolicy kPolicies[] = {policy_named("blue", 6), policy_named("green", 8),
                                              policy_named("teal", 4)};
  static const char* kDomains[] = {"network", "storage", "compute", "identity"};
  LearningEpisodeInput in;
  in.tenant_id = numbered("tenant-", tenant);
  in.episode_id = numbered("episode-", i);
  in.family = "diagnosis";
  in.domain = kDomains[i % 4];
  in.split = i % 10 == 9 ? EpisodeSplit::evaluation : i % 3 == 2 ? EpisodeSplit::development : EpisodeSplit::training;
  in.query = numbered("why did incident happen ", i);
  in.vector = {static_cast<float>(i % 7), 1.0f, 0.5f, static_cast<float>(tenant)};
  in.model_version = "model-1";
  in.policy = kPolicies[i % 3];
  in.outcome_verified = true;
  in.verifier_id = "verifier";
  in.outcome_evidence_id = numbered("ticket-", i);
  in.task_success = i % 5 != 0;
  in.causal_f1 = (i % 11) / 10.0;
  in.evidence_coverage = (i % 7) / 6.0;
  in.calibration_error = (i % 4) / 8.0;
  in.latency_ms = 100.0 + i % 900;
  in.intermediate_trace_bytes = 4096 + i;
  in.retained_trace_bytes = 1024;
  in.decisive_evidence_total = 4;
  in.decisive_evidence_retained = i % 5;
  in.lattice = LatticeCoord{i, tenant * 2, 0};
  return in;
}

std::filesystem::path fresh_dir() {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("veloradb-learning-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  return dir;
}

// An open database in its own directory, removed afterwards.
struct BenchDb {
  BenchDb() : dir(fresh_dir()) {
    DBOptions options;
    options.dimension = 4;
    options.sync_wal = false;
    if (!db.open(dir, options).ok()) std::abort();
  }
  ~BenchDb() {
    (void)db.close();  // after the measurement; nothing to report it to
    std::filesystem::remove_all(dir);
  }
  void record(int tenant, int count) {
    OutcomeLearningEngine engine(db);
    for (int i = 0; i < count; ++i) {
      if (!engine.record_episode(episode(tenant, i), nullptr).ok()) std::abort();
    }
  }
  std::filesystem::path dir;
  VeloraDB db;
};

// Tenant 0 holds 10k episodes, tenants 1 to 9 hold 1k each.
BenchDb& shared_db() {
  static BenchDb* db = [] {
    auto* built = new BenchDb();
    for (int tenant = 1; tenant < kTenants; ++tenant) built->record(tenant, kOtherTenantEpisodes);
    built->record(0, kLargeTenantEpisodes);
    return built;
  }();
  return *db;
}

void BM_RecordEpisodesOneTenantAmongTen(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<BenchDb>();
    for (int tenant = 1; tenant < kTenants; ++tenant) db->record(tenant, kOtherTenantEpisodes);
    state.ResumeTiming();
    db->record(0, kLargeTenantEpisodes);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLargeTenantEpisodes);
}
BENCHMARK(BM_RecordEpisodesOneTenantAmongTen)->Iterations(1)->Unit(benchmark::kMillisecond);

// Arg: the tenant read (0 holds 10k episodes, 1 holds 1k).
void BM_ReadBackOneTenant(benchmark::State& state) {
  BenchDb& shared = shared_db();
  const OutcomeLearningEngine engine(shared.db);
  const std::string tenant = numbered("tenant-", static_cast<int>(state.range(0)));
  size_t read = 0;
  for (auto _ : state) {
    const auto episodes = engine.episodes(tenant);
    read = episodes.size();
    benchmark::DoNotOptimize(episodes.data());
  }
  state.counters["episodes"] = static_cast<double>(read);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(read));
}
BENCHMARK(BM_ReadBackOneTenant)->Arg(0)->Arg(1)->MinTime(1.0)->Unit(benchmark::kMillisecond);

void BM_EvaluateOver10kEpisodes(benchmark::State& state) {
  BenchDb& shared = shared_db();
  const OutcomeLearningEngine engine(shared.db);
  const RetrievalPolicy baseline = policy_named("blue", 6);
  size_t candidates = 0;
  for (auto _ : state) {
    const PolicyEvaluationReport report = engine.evaluate_policies("tenant-0", baseline, PolicyLearningOptions());
    candidates = report.candidates.size();
    benchmark::DoNotOptimize(report.data_policy.episodes);
  }
  state.counters["candidates"] = static_cast<double>(candidates);
  state.SetItemsProcessed(state.iterations() * kLargeTenantEpisodes);
}
BENCHMARK(BM_EvaluateOver10kEpisodes)->MinTime(1.0)->Unit(benchmark::kMillisecond);

// Tenant "busy" holds 20k episodes, tenant "quiet" none; both hold the same
// three decisions, recorded after the episodes.
BenchDb& decisions_db() {
  static BenchDb* db = [] {
    auto* built = new BenchDb();
    OutcomeLearningEngine engine(built->db);
    for (int i = 0; i < 20000; ++i) {
      LearningEpisodeInput in = episode(0, i);
      in.tenant_id = "busy";
      if (!engine.record_episode(in, nullptr).ok()) std::abort();
    }
    for (const char* tenant : {"busy", "quiet"}) {
      for (int i = 0; i < 3; ++i) {
        PolicyDecisionInput in;
        in.tenant_id = tenant;
        in.event_id = numbered("decision-", i);
        in.policy = policy_named(i == 1 ? "green" : "blue", 6);
        in.approved = true;
        in.approver_id = "approver";
        in.evaluation_reference = "evaluation 7";
        in.reason = "higher development utility";
        in.vector = {0.0f, 1.0f, 0.0f, 0.0f};
        in.lattice = LatticeCoord{i, tenant[0] == 'b' ? 100 : 101, 0};
        if (!engine.record_policy_decision(in, nullptr).ok()) std::abort();
      }
    }
    return built;
  }();
  return *db;
}

// Arg: 0 reads tenant "busy" (20k episodes), 1 tenant "quiet" (none).
void BM_CurrentPolicy(benchmark::State& state) {
  BenchDb& shared = decisions_db();
  const OutcomeLearningEngine engine(shared.db);
  const std::string tenant = state.range(0) == 0 ? "busy" : "quiet";
  for (auto _ : state) {
    const std::optional<PolicyState> current = engine.current_policy(tenant);
    if (!current || current->policy.version != "blue") state.SkipWithError("wrong current policy");
    benchmark::DoNotOptimize(current);
  }
}
BENCHMARK(BM_CurrentPolicy)->Arg(0)->Arg(1)->MinTime(0.5)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velora

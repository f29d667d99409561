// Extraction ingest speed: one request of new nodes chained by relations
// (sigma bonds between neighbouring placed cells) into a fresh database, with
// and without an fsync of the log, at 10k nodes and, to show the cost stays
// linear in the request, at 100k; an identical replay of 10k, which only
// looks records up; and many requests of 1,000 nodes into one database, whose
// rate should not fall as the database grows, beside a batch of the very
// records those requests write.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/db.h"

namespace velora {
namespace {


// Built by appending: g++ 12 at -O3 warns falsely on literal + to_string.
std::string numbered(const char* prefix, int i) {
  std::string text = prefix;
  text += std::to_string(i);
  return text;
}

ExtractionInput chained_extraction(int count, const char* id_prefix = "n") {
  ExtractionInput input;
  input.source_id = "bench";
  input.source_uri = "file:///bench";
  input.nodes.reserve(count);
  input.relations.reserve(count);
  for (int i = 0; i < count; ++i) {
    ExtractionNode node;
    node.external_id = numbered(id_prefix, i);
    node.content = numbered("extracted statement ", i);
    node.vector = {static_cast<float>(i % 7), 1.0f, 0.5f, static_cast<float>(i % 3)};
    node.metadata = {{"kind", "claim"}};
    input.nodes.push_back(std::move(node));
    if (i == 0) continue;
    ExtractionRelation relation;
    relation.from_external_id = numbered(id_prefix, i - 1);
    relation.to_external_id = numbered(id_prefix, i);
    relation.bond_type = BondType::sigma;
    relation.confidence = 0.75;
    relation.evidence_id = numbered("ev", i);
    input.relations.push_back(std::move(relation));
  }
  return input;
}

std::filesystem::path fresh_dir() {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("veloradb-extraction-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  return dir;
}

DBOptions bench_options(bool sync_wal) {
  DBOptions options;
  options.dimension = 4;
  options.sync_wal = sync_wal;
  return options;
}

void BM_ExtractionInsert(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool sync_wal = state.range(1) != 0;
  const ExtractionInput input = chained_extraction(count);
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_dir();
    VeloraDB db;
    if (!db.open(dir, bench_options(sync_wal)).ok()) state.SkipWithError("open failed");
    ExtractionResult result;
    state.ResumeTiming();

    const Status s = db.put_extraction(input, &result);

    state.PauseTiming();
    if (!s.ok() || result.inserted_edge_ids.size() != static_cast<size_t>(count - 1)) {
      state.SkipWithError(s.message.c_str());
    }
    (void)db.close();  // after the measurement; nothing to report it to
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ExtractionInsert)
    ->ArgNames({"nodes", "sync_wal"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond);

// Arg: the number of 1,000-node requests written one after another into one
// fresh database (log not synced); items are nodes.
// Writes `writes` in order into one fresh database per iteration and counts
// `nodes_each` nodes per write; opening the database and tearing it down are
// not timed. `write` returns the number of nodes a write reports inserted.
template <typename Input, typename Write>
void time_writes_into_fresh_database(benchmark::State& state, const std::vector<Input>& writes, size_t nodes_each,
                                     Write write) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_dir();
    // Freed while the clock is stopped: tearing the tables down is not ingest.
    auto db = std::make_unique<VeloraDB>();
    if (!db->open(dir, bench_options(false)).ok()) state.SkipWithError("open failed");
    state.ResumeTiming();

    for (const Input& input : writes) {
      size_t inserted = 0;
      const Status s = write(*db, input, &inserted);
      if (!s.ok() || inserted != nodes_each) {
        state.SkipWithError(s.ok() ? "wrong number of nodes inserted" : s.message.c_str());
        break;
      }
    }

    state.PauseTiming();
    db.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * writes.size() * nodes_each));
}

void BM_ExtractionRequestsOf1000(benchmark::State& state) {
  constexpr int kNodes = 1000;
  const int requests = static_cast<int>(state.range(0));
  std::vector<ExtractionInput> inputs;
  for (int r = 0; r < requests; ++r) {
    inputs.push_back(chained_extraction(kNodes, numbered("r", r).append("/n").c_str()));
  }
  time_writes_into_fresh_database(state, inputs, kNodes,
                                  [](VeloraDB& db, const ExtractionInput& input, size_t* inserted) {
                                    ExtractionResult result;
                                    const Status s = db.put_extraction(input, &result);
                                    *inserted = result.inserted_node_ids.size();
                                    return s;
                                  });
}
BENCHMARK(BM_ExtractionRequestsOf1000)
    ->ArgName("requests")
    ->Arg(10)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same records as BM_ExtractionRequestsOf1000 writes, with their reserved
// keys and cells, committed by put_batch instead: what a request of 1,000
// nodes costs once the ingest's own lookups and checks are left out. Writes
// the same log bytes (ExtractionTest.LogBytesMatchABatchOfTheSameRecords).
// Without the keys and cells (`plain`), the records are a batch's usual ones:
// content, vector and endpoints.
BatchInput batch_of_the_same_records(const ExtractionInput& input, uint32_t first_node_id, bool plain) {
  const auto stamped = [&input](Metadata metadata) {
    metadata["velora_source_id"] = input.source_id;
    metadata["velora_ingest"] = "extraction-v1";
    metadata["velora_extraction_schema"] = "1";
    metadata["velora_source_uri"] = input.source_uri;
    return metadata;
  };
  BatchInput batch;
  batch.nodes.reserve(input.nodes.size());
  for (size_t i = 0; i < input.nodes.size(); ++i) {
    const ExtractionNode& node = input.nodes[i];
    NodeInput row;
    row.content = node.content;
    row.vector = node.vector;
    row.metadata = stamped(node.metadata);
    row.metadata["velora_external_id"] = node.external_id;
    row.metadata["velora_scoped_external_id"] = input.source_id + '\x1E' + node.external_id;
    row.lattice = LatticeCoord{static_cast<int32_t>(first_node_id + i), 0, input.layer};
    batch.nodes.push_back(std::move(row));
  }
  batch.edges.reserve(input.relations.size());
  for (size_t i = 0; i < input.relations.size(); ++i) {
    const ExtractionRelation& relation = input.relations[i];
    EdgeInput edge;
    edge.from = first_node_id + static_cast<uint32_t>(i);
    edge.to = edge.from + 1;
    edge.origin = relation.origin;
    edge.role = relation.role;
    edge.confidence = relation.confidence;
    edge.bond_type = relation.bond_type;
    edge.layer_coupling = relation.layer_coupling;
    edge.bond_strength = relation.bond_strength;
    edge.metadata = stamped(relation.metadata);
    edge.metadata["velora_relation_key"] = input.source_id + '\x1E' + relation.from_external_id + '\x1E' +
                                           relation.to_external_id + '\x1E' +
                                           std::to_string(static_cast<unsigned>(relation.role));
    edge.metadata["velora_evidence_id"] = relation.evidence_id;
    batch.edges.push_back(std::move(edge));
  }
  if (plain) {
    for (NodeInput& row : batch.nodes) {
      row.metadata.clear();
      row.lattice.reset();
    }
    for (EdgeInput& edge : batch.edges) {
      edge.metadata.clear();
      edge.bond_type = BondType::none;
    }
  }
  return batch;
}

void BM_BatchOfTheSameRecordsOf1000(benchmark::State& state) {
  constexpr int kNodes = 1000;
  const int requests = static_cast<int>(state.range(0));
  const bool plain = state.range(1) != 0;
  std::vector<BatchInput> batches;
  for (int r = 0; r < requests; ++r) {
    const ExtractionInput input = chained_extraction(kNodes, numbered("r", r).append("/n").c_str());
    batches.push_back(batch_of_the_same_records(input, static_cast<uint32_t>(r * kNodes), plain));
  }
  time_writes_into_fresh_database(state, batches, kNodes, [](VeloraDB& db, const BatchInput& batch, size_t* inserted) {
    BatchResult result;
    const Status s = db.put_batch(batch, &result);
    *inserted = result.node_ids.size();
    return s;
  });
}
BENCHMARK(BM_BatchOfTheSameRecordsOf1000)
    ->ArgNames({"requests", "plain"})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({100, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ExtractionReplay(benchmark::State& state) {
  constexpr int kNodes = 10000;
  const ExtractionInput input = chained_extraction(kNodes);
  const auto dir = fresh_dir();
  VeloraDB db;
  if (!db.open(dir, bench_options(false)).ok() || !db.put_extraction(input, nullptr).ok()) {
    state.SkipWithError("setup failed");
  }
  for (auto _ : state) {
    ExtractionResult result;
    const Status s = db.put_extraction(input, &result);
    if (!s.ok() || !result.inserted_node_ids.empty()) state.SkipWithError("replay wrote");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
  (void)db.close();  // after the measurement; nothing to report it to
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ExtractionReplay)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora

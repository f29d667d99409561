// Generic relation ingestion speed: parsing 1M relation lines in each format
// (lines/s), ingesting 100k statements into a fresh database without an
// fsync of the log (statements/s) over 10k and over 100k distinct entities,
// and with the log synced beside the same without (10k and 100k statements;
// an ingest flushes the log once, so the two should be close),
// and the entity resolver's cost per mention at 10k and 100k known entities
// (a full scan, so the second should cost about ten times the first).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ingest/entity_resolution.h"
#include "ingest/generic_relation.h"
#include "ingest/relation_ontology.h"
#include "storage/db.h"

namespace velora {
namespace {

// Built by appending: g++ 12 at -O3 warns falsely on literal + to_string.
std::string numbered(const char* prefix, uint64_t i) {
  std::string text = prefix;
  text += std::to_string(i);
  return text;
}

const char* const kRelations[] = {"causes", "depends_on", "Located In", "supports", "part_of"};

std::string relation_text(const std::string& format, uint64_t lines, uint64_t entities) {
  std::string text = "# generated relations\n";
  for (uint64_t i = 0; i < lines; ++i) {
    const std::string s = numbered("Entity ", (i * 7919) % entities);
    const std::string o = numbered("Entity ", (i * 104729 + 1) % entities);
    const std::string r = kRelations[i % 5];
    if (format == "tsv") {
      text += s + "\t" + r + "\t" + o + "\tthing\tthing\n";
    } else if (format == "pipe") {
      text += s + " | " + r + " | " + o + "\n";
    } else if (format == "rdf") {
      text += "<" + numbered("e", (i * 7919) % entities) + "> <" + numbered("r", i % 5) + "> <" +
              numbered("e", (i * 104729 + 1) % entities) + "> .\n";
    } else {
      text += "S=" + numbered("e", (i * 7919) % entities) + " P=" + numbered("r", i % 5) +
              " O=" + numbered("e", (i * 104729 + 1) % entities) + "\n";
    }
  }
  return text;
}

void BM_ParseLines(benchmark::State& state, const char* format) {
  constexpr uint64_t kLines = 1000000;
  const std::string text = relation_text(format, kLines, 100000);
  for (auto _ : state) {
    GenericRelationParseResult r = parse_generic_relations(text, format, "bench");
    if (r.records.size() != kLines) state.SkipWithError("records lost");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK_CAPTURE(BM_ParseLines, tsv, "tsv")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseLines, pipe, "pipe")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseLines, rdf, "rdf")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseLines, token, "token")->Unit(benchmark::kMillisecond);

std::filesystem::path fresh_dir() {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("veloradb-ingest-bench-" + std::to_string(::getpid()) + "-" +
              std::to_string(counter++));
  std::filesystem::remove_all(dir);
  return dir;
}

void BM_Ingest(benchmark::State& state) {
  const uint64_t statements = static_cast<uint64_t>(state.range(0));
  const uint64_t entities = static_cast<uint64_t>(state.range(1));
  const bool sync_wal = state.range(2) != 0;
  const std::vector<GenericRelationRecord> records =
      parse_generic_relations(relation_text("pipe", statements, entities), "pipe", "bench").records;
  const RelationOntology ontology = RelationOntology::with_core_relations();
  GenericIngestOptions options;
  options.dimension = 16;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_dir();
    VeloraDB db;
    DBOptions db_options;
    db_options.dimension = 16;
    db_options.sync_wal = sync_wal;
    if (!db.open(dir, db_options).ok()) state.SkipWithError("open failed");
    GenericIngestResult result;
    state.ResumeTiming();

    const Status s = GenericRelationIngestor().ingest(db, records, ontology, options, &result);

    state.PauseTiming();
    if (!s.ok() || result.inserted_edge_ids.size() != statements) {
      state.SkipWithError(s.message.c_str());
    }
    state.counters["entities"] = static_cast<double>(result.inserted_node_ids.size());
    (void)db.close();  // after the measurement; nothing to report it to
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * statements);
}
BENCHMARK(BM_Ingest)
    ->ArgNames({"statements", "entities", "sync_wal"})
    ->Args({100000, 10000, 0})
    ->Args({100000, 100000, 0})
    ->Args({10000, 10000, 0})
    ->Args({10000, 10000, 1})
    ->Args({100000, 10000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_Resolve(benchmark::State& state) {
  const uint64_t entities = static_cast<uint64_t>(state.range(0));
  EntityResolver resolver;
  for (uint64_t i = 1; i <= entities; ++i) {
    EntityRecord record;
    record.id = i;
    record.name = numbered("Entity ", i);
    record.type = "thing";
    record.aliases = {numbered("E-", i)};
    record.context = {"generated entity"};
    resolver.add(std::move(record));
  }
  uint64_t i = 0;
  for (auto _ : state) {
    EntityMention mention;
    mention.name = numbered("entity ", 1 + (i++ * 7919) % entities);
    mention.type = "thing";
    EntityResolution r = resolver.resolve(mention, 0.5, 0.01);
    if (!r.resolved_id) state.SkipWithError("not resolved");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Resolve)->ArgName("entities")->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velora

// Extraction over HTTP: POST /v1/extractions with 1,000 new nodes chained by
// 999 relations per request, next to VeloraDB::put_extraction of the same
// extraction (embedded and placed the same way) on the engine alone. Items
// are nodes per wall second; the ratio is the cost of the strict JSON parse,
// the embedding, placement and the answer.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "server/text_embedding.h"
#include "storage/db.h"
#include "storage/lattice_placement.h"
#ifdef VELORADB_SERVER_PATH
#include "tests/server_instance.h"
#include "tests/temp_dir.h"
#endif

namespace velora {
namespace {

namespace fs = std::filesystem;

// The width given both to the engine's database and to embed_text, so each vector fits the store
// it is written to.
constexpr uint32_t kDimension = 8;
constexpr int kNodes = 1000;

std::string numbered(const char* prefix, int i) {
  std::string text = prefix;
  text += std::to_string(i);
  return text;
}

// Appends the JSON piece by piece without escaping, which holds because the inserted text is only
// letters, digits, spaces and hyphens. External ids n0 to n999 repeat in each round, while the
// source id and the contents change with it: round 2, node 5 reads "extracted statement 2005".
std::string request_body(int round) {
  std::string body = "{\"source_id\":\"";
  body += numbered("doc-", round);
  body += "\",\"nodes\":[";
  for (int i = 0; i < kNodes; ++i) {
    if (i > 0) body += ",";
    body += "{\"external_id\":\"";
    body += numbered("n", i);
    body += "\",\"content\":\"";
    body += numbered("extracted statement ", round * kNodes + i);
    body += "\",\"metadata\":{\"kind\":\"claim\"}}";
  }
  body += "],\"relations\":[";
  // Starts at 1 because each relation points from the node before: n0 to n1 first, n998 to n999
  // last, 999 in all.
  for (int i = 1; i < kNodes; ++i) {
    if (i > 1) body += ",";
    body += "{\"from_external_id\":\"";
    body += numbered("n", i - 1);
    body += "\",\"to_external_id\":\"";
    body += numbered("n", i);
    body += "\",\"role\":\"causal\"}";
  }
  return body + "]}";
}

void BM_EngineExtraction1000(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("veloradb-bench-" + std::to_string(::getpid()) + "-extract");
  // The library may call this function several times in one process with the same path, so each
  // call starts by clearing it.
  fs::remove_all(dir);
  VeloraDB db;
  DBOptions options;
  options.dimension = kDimension;
  if (!db.open(dir, options).ok()) return state.SkipWithError("open failed");
  int round = 0;
  // Not reset between rounds: the second round continues at 1000 instead of reusing the first
  // round's indexes.
  uint32_t cell = 0;
  for (auto _ : state) {
    // Building and embedding the input stays inside the timed region, since the HTTP side is also
    // charged for the embedding and placement done per request.
    ExtractionInput input;
    input.source_id = numbered("doc-", round);
    for (int i = 0; i < kNodes; ++i) {
      ExtractionNode node;
      node.external_id = numbered("n", i);
      node.content = numbered("extracted statement ", round * kNodes + i);
      node.vector = server::embed_text(node.content, kDimension);
      node.metadata = {{"kind", "claim"}};
      node.lattice = hex_spiral_coord(cell++, 0);
      input.nodes.push_back(std::move(node));
    }
    for (int i = 1; i < kNodes; ++i) {
      ExtractionRelation relation;
      relation.from_external_id = numbered("n", i - 1);
      relation.to_external_id = numbered("n", i);
      relation.role = EdgeRole::causal;
      input.relations.push_back(std::move(relation));
    }
    // Every node above already carries its lattice coordinate.
    input.place_missing_lattice = false;
    ++round;
    ExtractionResult result;
    if (!db.put_extraction(input, &result).ok()) return state.SkipWithError("put_extraction failed");
  }
  // Counts nodes only, not relations: 3 iterations give 3000 items.
  state.SetItemsProcessed(state.iterations() * kNodes);
  (void)db.close();  // after the measurement; nothing to report it to
  fs::remove_all(dir);
}
BENCHMARK(BM_EngineExtraction1000)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef VELORADB_SERVER_PATH
void BM_HttpExtraction1000(benchmark::State& state) {
  test_support::TempDir dir;
  test_support::ServerInstance server;
  if (!server.Start(dir)) return state.SkipWithError("server did not start");
  int round = 0;
  for (auto _ : state) {
    // Composing the body is the client's work, so the clock stops for it and covers just the
    // request and its answer.
    state.PauseTiming();
    const std::string body = request_body(round++);
    state.ResumeTiming();
    if (server.Post("/v1/extractions", body).status != 201) return state.SkipWithError("extraction failed");
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
  server.Stop();
}
BENCHMARK(BM_HttpExtraction1000)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
}  // namespace velora

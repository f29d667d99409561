// Strict JSON reading speed: parse_json_object over a 1 MB request body of
// the shape the structured routes receive (an object holding an array of
// node objects with text, numbers, a vector and metadata). Reported as bytes
// per second, side by side with the reader as it was before its compact tree
// (tests/json_document_reference.h), a widely used C++ DOM parser as the peer
// (built only when its header is installed; the product never uses it) and a
// plain byte scan of the same body as the ceiling.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/json_document.h"
#include "server/request_fields.h"
#include "tests/json_document_reference.h"

#if __has_include(<rapidjson/document.h>)
#define VELORADB_BENCH_HAS_PEER 1
#include <rapidjson/document.h>
#endif

namespace velora::server {
namespace {

constexpr size_t kTargetBytes = 1 << 20;

std::string one_megabyte_document() {
  std::string body = "{\"source_id\":\"bench\",\"schema_version\":1,\"nodes\":[";
  for (uint32_t i = 0; body.size() < kTargetBytes; ++i) {
    if (i > 0) body += ',';
    body += "{\"external_id\":\"node-" + std::to_string(i) + "\",";
    body += "\"content\":\"Service \\\"checkout\\\" timed out after deploy " + std::to_string(i) +
            "\\n caf\\u00e9 \\uD83D\\uDE00 text of moderate length\",";
    body += "\"incident\":" + std::to_string(i % 97) + ",\"signature\":" + std::to_string(i * 2654435761u) + ",";
    body += "\"vector\":[0.125,-0.5,0.75,1e-3,-2.5e+2,0,0.333333,0.25],";
    body += "\"lattice\":{\"q\":" + std::to_string(i % 50) + ",\"r\":-" + std::to_string(i % 13) + ",\"layer\":0},";
    body += "\"metadata\":{\"service\":\"checkout\",\"valid_from\":\"2024-05-01T00:00:00Z\",\"team\":\"payments\"}}";
  }
  body += "]}";
  return body;
}

void BM_ParseJsonObject(benchmark::State& state) {
  const std::string body = one_megabyte_document();
  for (auto _ : state) {
    JsonDocument document;
    std::string error;
    const bool ok = parse_json_object(body, &document, &error);
    if (!ok) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseJsonObject)->Unit(benchmark::kMillisecond);

// The same body through the reader as it stood before its compact tree.
void BM_ParseJsonObjectBefore(benchmark::State& state) {
  const std::string body = one_megabyte_document();
  for (auto _ : state) {
    reference::ReferenceJsonValue document;
    std::string error;
    const bool ok = reference::reference_parse_json_object(body, &document, &error);
    if (!ok) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseJsonObjectBefore)->Unit(benchmark::kMillisecond);

#ifdef VELORADB_BENCH_HAS_PEER
// The peer: a DOM parse of the same body with its default settings (strings
// copied, escapes decoded, numbers converted) into a fresh document each time.
void BM_PeerDomParse(benchmark::State& state) {
  const std::string body = one_megabyte_document();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(body.data(), body.size());
    if (document.HasParseError() || !document.IsObject()) state.SkipWithError("peer parse failed");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_PeerDomParse)->Unit(benchmark::kMillisecond);
#endif

// The floor of any reader: touching every byte once.
void BM_ByteScan(benchmark::State& state) {
  const std::string body = one_megabyte_document();
  for (auto _ : state) {
    size_t quotes = 0;
    for (const char c : body) quotes += c == '"';
    benchmark::DoNotOptimize(quotes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ByteScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora::server

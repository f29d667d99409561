// Storage engine speed on real files: the commit rate of single-node writes
// with and without the log flush, open time with a long log and with a
// checkpointed data file, checkpoint time, and a large chained batch.
//
// Databases live under the system temporary directory (TMPDIR is honoured,
// so point it at the disk you want the durable rate of) in one folder per
// process, removed at exit. The expensive 100k-node databases are built once
// and shared by every run of a benchmark.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/file_names.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDimension = 32;
constexpr uint32_t kLargeCount = 100000;

// The folder holding every database of this run, and the handles that stay
// open across benchmark runs: at exit they are closed before the folder goes.
class BenchRoot {
 public:
  BenchRoot() {
    path_ = fs::temp_directory_path() / ("veloradb-bench-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~BenchRoot() {
    handles_.clear();
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path fresh(const std::string& name) {
    const fs::path dir = path_ / (name + "-" + std::to_string(next_++));
    fs::remove_all(dir);
    return dir;
  }
  VeloraDB& keep_open() { return *handles_.emplace_back(std::make_unique<VeloraDB>()); }

 private:
  fs::path path_;
  int next_ = 0;
  std::vector<std::unique_ptr<VeloraDB>> handles_;
};

BenchRoot& root() {
  static BenchRoot instance;
  return instance;
}

DBOptions Options(bool sync_wal) {
  DBOptions options;
  options.dimension = kDimension;
  options.sync_wal = sync_wal;
  return options;
}

NodeInput SmallNode(uint32_t i) {
  NodeInput input;
  input.content = "node " + std::to_string(i);
  input.vector.resize(kDimension);
  for (uint32_t d = 0; d < kDimension; ++d) input.vector[d] = static_cast<float>((i * 31 + d * 7) % 101) / 101.0f;
  input.signature = i % 1024;
  return input;
}

void Check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.message.c_str());
    std::abort();
  }
}

// An open database that the commit benchmarks keep appending to.
VeloraDB& commit_db(bool sync_wal) {
  static std::map<bool, VeloraDB*> cache;
  VeloraDB*& slot = cache[sync_wal];
  if (slot == nullptr) {
    slot = &root().keep_open();
    Check(slot->open(root().fresh(sync_wal ? "commit-sync" : "commit-nosync"), Options(sync_wal)), "open");
  }
  return *slot;
}

void BM_PutNodeCommit(benchmark::State& state) {
  const bool sync_wal = state.range(0) != 0;
  VeloraDB& db = commit_db(sync_wal);
  const NodeInput input = SmallNode(7);
  for (auto _ : state) {
    uint32_t id = 0;
    Check(db.put_node(input, &id), "put_node");
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutNodeCommit)->Arg(1)->Arg(0)->ArgName("sync_wal")->Unit(benchmark::kMicrosecond);

// A closed database directory holding 100k nodes: either every node still in
// the log (one transaction each), or all of them checkpointed into the data
// file with an empty log.
fs::path large_db(bool checkpointed) {
  static std::map<bool, fs::path> cache;
  auto found = cache.find(checkpointed);
  if (found != cache.end()) return found->second;
  const fs::path dir = root().fresh(checkpointed ? "checkpointed" : "logged");
  VeloraDB db;
  Check(db.open(dir, Options(false)), "open");
  for (uint32_t i = 0; i < kLargeCount; ++i) Check(db.put_node(SmallNode(i), nullptr), "put_node");
  if (checkpointed) Check(db.compact(), "compact");
  Check(db.close(), "close");
  cache[checkpointed] = dir;
  return dir;
}

// Open alone is timed; the close that gives the directory back and the
// handle's destruction are not.
void BM_Open(benchmark::State& state) {
  const bool checkpointed = state.range(0) != 0;
  const fs::path dir = large_db(checkpointed);
  for (auto _ : state) {
    auto db = std::make_unique<VeloraDB>();
    Check(db->open(dir, Options(false)), "open");
    state.PauseTiming();
    Check(db->close(), "close");
    db.reset();
    state.ResumeTiming();
  }
  state.counters["nodes"] = kLargeCount;
}
BENCHMARK(BM_Open)->Arg(0)->Arg(1)->ArgName("checkpointed")->Unit(benchmark::kMillisecond);

// Every compact rewrites the whole visible state. One untimed compact first
// empties the log, so each timed run does the same work: 100k nodes to a
// fresh data file, installed durably.
void BM_Checkpoint(benchmark::State& state) {
  static VeloraDB* db = nullptr;
  if (db == nullptr) {
    const fs::path dir = root().fresh("compact");
    fs::copy(large_db(false), dir, fs::copy_options::recursive);
    db = &root().keep_open();
    Check(db->open(dir, Options(false)), "open");
    Check(db->compact(), "compact");
  }
  for (auto _ : state) Check(db->compact(), "compact");
  state.counters["nodes"] = kLargeCount;
}
BENCHMARK(BM_Checkpoint)->Unit(benchmark::kMillisecond);

// n nodes, each linked to the previous one by a plain edge, as one batch for
// a database whose next node id is 0.
const BatchInput& chain_batch(uint32_t count) {
  static std::map<uint32_t, BatchInput> cache;
  auto [it, inserted] = cache.try_emplace(count);
  if (inserted) {
    BatchInput& batch = it->second;
    batch.nodes.reserve(count);
    for (uint32_t i = 0; i < count; ++i) batch.nodes.push_back(SmallNode(i));
    batch.edges.reserve(count);
    for (uint32_t i = 1; i < count; ++i) {
      EdgeInput edge;
      edge.from = i;
      edge.to = i - 1;
      batch.edges.push_back(edge);
    }
  }
  return it->second;
}

// Each run writes into an empty database so that every run commits the same
// transaction; building and tearing down the database is not timed. The log
// flush is on: a batch is one append and one flush however large it is.
// Much of the cost is first touches of freshly mapped memory, so a size that
// runs after others can reuse their pages and look cheaper per node; filter
// to one size at a time for a clean comparison.
void BM_PutBatchChain(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  const BatchInput& batch = chain_batch(count);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = root().fresh("batch");
    auto db = std::make_unique<VeloraDB>();
    Check(db->open(dir, Options(true)), "open");
    BatchResult result;
    state.ResumeTiming();
    Check(db->put_batch(batch, &result), "put_batch");
    state.PauseTiming();
    benchmark::DoNotOptimize(result.edge_ids.data());
    db.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (2 * static_cast<int64_t>(count) - 1));
  state.SetComplexityN(count);
}
BENCHMARK(BM_PutBatchChain)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->ArgName("nodes")
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// put_batch of 100k nodes of dimension 64 with the log flush on, against a
// plain loop writing the very bytes the batch appended to the log (1 MiB at a
// time) and flushing them once, both timed in the same run. Building and
// removing the databases is not timed. counters: nodes_per_s of the batch,
// log_bytes, ratio = batch time / plain write time.
void BM_PutBatchAgainstPlainWrite(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr uint32_t kWide = 64;
  const auto count = static_cast<uint32_t>(state.range(0));
  BatchInput batch;
  batch.nodes.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    NodeInput input;
    input.content = "node " + std::to_string(i);
    input.vector.resize(kWide);
    for (uint32_t d = 0; d < kWide; ++d) input.vector[d] = static_cast<float>((i * 31 + d * 7) % 101) / 101.0f;
    input.signature = i % 1024;
    batch.nodes.push_back(std::move(input));
  }
  DBOptions options = Options(true);
  options.dimension = kWide;
  Clock::duration batch_time{}, plain_time{};
  size_t log_bytes = 0;
  for (auto _ : state) {
    const fs::path dir = root().fresh("batch-plain");
    std::string log;
    {
      VeloraDB db;
      Check(db.open(dir, options), "open");
      BatchResult result;
      const auto start = Clock::now();
      Check(db.put_batch(batch, &result), "put_batch");
      batch_time += Clock::now() - start;
      Check(db.close(), "close");
      std::ifstream in(dir / velora::kWalFileName, std::ios::binary);
      log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    log_bytes = log.size();
    const fs::path plain = dir / "plain.log";
    const auto start = Clock::now();
    std::FILE* out = std::fopen(plain.c_str(), "wb");
    if (out == nullptr) std::abort();
    constexpr size_t kChunk = size_t{1} << 20;
    for (size_t at = 0; at < log.size(); at += kChunk) {
      const size_t n = std::min(kChunk, log.size() - at);
      if (::write(::fileno(out), log.data() + at, n) != static_cast<ssize_t>(n)) std::abort();
    }
    if (::fsync(::fileno(out)) != 0) std::abort();
    std::fclose(out);
    plain_time += Clock::now() - start;
    fs::remove_all(dir);
  }
  const double batch_s = std::chrono::duration<double>(batch_time).count();
  const double plain_s = std::chrono::duration<double>(plain_time).count();
  const double runs = static_cast<double>(state.iterations());
  state.counters["nodes_per_s"] = runs * count / batch_s;
  state.counters["log_bytes"] = static_cast<double>(log_bytes);
  state.counters["ratio"] = batch_s / plain_s;
}
BENCHMARK(BM_PutBatchAgainstPlainWrite)->Arg(100000)->ArgName("nodes")->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora

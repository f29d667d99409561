// import-tsv and extract-tsv: many nodes at once from a tab-separated file.
//
// import-tsv places plain nodes on the hexagonal spiral of layer 0, chains
// them and stores everything as one batch. extract-tsv hands keyed nodes and
// a chain of supporting relations to the store's idempotent extraction
// ingest, so loading the same file twice reuses what is there. Either way a
// failed run stores nothing: every check comes before the single write.
#include <algorithm>
#include <exception>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/numbers.h"
#include "cli/progress.h"
#include "cli/tsv.h"
#include "storage/lattice_placement.h"
#include "storage/row_batch.h"

namespace velora::cli {
namespace {

constexpr size_t kImportFields = 5;
constexpr size_t kExtractFields = 6;
constexpr double kChainWeight = 0.85;

NodeInput import_node(const std::vector<std::string>& fields) {
  NodeInput node;
  node.content = fields[0];
  node.vector = parse_vec(fields[1], "vector");
  node.signature = to_u64(fields[2], "signature");
  node.incident = to_u32(fields[3], "incident");
  const std::string& role = fields[4];
  node.is_root = role == "root";
  node.is_symptom = role == "symptom";
  node.is_impact = role == "impact";
  node.metadata["import_role"] = role;
  node.metadata["importer"] = "veloradb_cli_import_tsv_v1";
  return node;
}

ExtractionNode extraction_node(const std::vector<std::string>& fields) {
  ExtractionNode node;
  node.external_id = fields[0];
  node.content = fields[1];
  node.vector = parse_vec(fields[2], "vector");
  node.signature = to_u64(fields[3], "signature");
  node.incident = to_u32(fields[4], "incident");
  const std::string& role = fields[5];
  if (role == "root") {
    node.role = NodeRole::root;
  } else if (role == "symptom") {
    node.role = NodeRole::symptom;
  } else if (role == "impact") {
    node.role = NodeRole::impact;
  } else {
    node.role = NodeRole::node;
  }
  node.metadata["extract_role"] = role;
  return node;
}

ExtractionRelation chain_relation(const std::string& from, const std::string& to) {
  ExtractionRelation relation;
  relation.from_external_id = from;
  relation.to_external_id = to;
  relation.origin = EdgeOrigin::observed;
  relation.role = EdgeRole::supports;
  relation.confidence = kChainWeight;
  relation.bond_type = BondType::sigma;
  relation.defect_type = DefectType::none;
  relation.layer_coupling = LayerCoupling::same_layer;
  relation.bond_strength = kChainWeight;
  return relation;
}

// Converts one record's fields; a malformed field's message gains the
// record's line number, as the field-count messages carry it.
template <typename Convert>
auto convert_record(const TsvRecord& record, Convert convert) {
  try {
    return convert(record.fields);
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string(e.what()) + " at line " + std::to_string(record.line_number));
  }
}

int cannot_read(std::ostream& err, const std::string& path) { return report_failure(err, "cannot read TSV: " + path); }

}  // namespace

int run_import_tsv(CommandContext& ctx) {
  std::optional<uint32_t> given_base_id;
  walk_command_options(ctx.argc, ctx.argv, 5, {"--base-id"}, {},
                       [&](std::string_view, const std::string& value) { given_base_id = to_u32(value, "--base-id"); });

  const std::string path = ctx.arg(4);
  RowBatch batch;
  {
    // Each line becomes its node as it is read, packed straight into the
    // row the table will keep, so neither the file's lines nor a NodeInput
    // per node are ever all held at once. The first bad line decides the
    // failure, but only once the whole file proved readable, as when the
    // file was read first and checked after.
    const Progress progress("reading " + path);
    std::string bad_count;
    std::exception_ptr bad_value;
    const bool read = for_each_tsv_record(path, [&](const TsvRecord& record) {
      if (!bad_count.empty() || bad_value) return;
      if (record.fields.size() != kImportFields) {
        bad_count = "bad TSV field count at line " + std::to_string(record.line_number);
        return;
      }
      try {
        batch.nodes.emplace_back(convert_record(record, import_node), 0, 0);
      } catch (const std::exception&) {
        bad_value = std::current_exception();
      }
    });
    if (!bad_count.empty() || bad_value) batch.nodes = {};
    if (!read) return cannot_read(ctx.err, path);
    if (bad_value) std::rethrow_exception(bad_value);
    if (!bad_count.empty()) return report_failure(ctx.err, bad_count);
  }
  if (const int failed = ctx.open_database(); failed != 0) return failed;
  // The id the first new node will receive. The live node count would lag
  // behind it after deletions and chain the batch to unrelated nodes.
  const uint32_t base_id = given_base_id.value_or(ctx.db.next_node_id());

  // Every import starts at spiral cell 0; cells an earlier import took make
  // the store refuse the whole batch as a duplicate coordinate.
  LatticePlacementOptions placement;
  placement.base_id = base_id;
  placement.layer = 0;
  placement.default_incident = 0;
  placement.default_signature = 0;
  placement.sort_batch = true;
  placement.bond_type = BondType::sigma;
  placement.weight = kChainWeight;
  BatchResult result;
  {
    const Progress progress("importing " + path);
    assign_lattice_rows(&batch, placement);
    const Status s = put_row_batch(ctx.db, &batch, &result);
    if (!s.ok()) return report_failure(ctx.err, s.message);
  }
  ctx.out << "imported_nodes=" << result.node_ids.size() << "\n";
  ctx.out << "imported_edges=" << result.edge_ids.size() << "\n";
  for (const uint32_t id : result.node_ids) ctx.out << "node=" << id << "\n";
  return 0;
}

int run_extract_tsv(CommandContext& ctx) {
  const std::string path = ctx.arg(5);
  std::vector<TsvRecord> records;
  std::optional<Progress> progress(std::in_place, "reading " + path);
  if (!read_tsv_file(path, &records)) return cannot_read(ctx.err, path);

  ExtractionInput input;
  input.schema_version = 1;
  input.source_id = ctx.arg(4);
  input.layer = 0;
  input.incident = 0;
  input.signature = 0;
  input.place_missing_lattice = true;
  input.idempotent = true;
  for (const TsvRecord& record : records) {
    if (record.fields.size() != kExtractFields) {
      return report_failure(ctx.err, "bad extraction TSV field count at line " + std::to_string(record.line_number));
    }
    input.nodes.push_back(convert_record(record, extraction_node));
  }
  for (size_t i = 1; i < input.nodes.size(); ++i) {
    input.relations.push_back(chain_relation(input.nodes[i - 1].external_id, input.nodes[i].external_id));
  }
  progress.reset();  // opening shows its own
  if (const int failed = ctx.open_database(); failed != 0) return failed;

  ExtractionResult result;
  progress.emplace("extracting " + path);
  const Status s = ctx.db.put_extraction(input, &result);
  progress.reset();
  if (!s.ok()) return report_failure(ctx.err, s.message);
  ctx.out << "inserted_nodes=" << result.inserted_node_ids.size() << "\n";
  ctx.out << "existing_nodes=" << result.existing_node_ids.size() << "\n";
  ctx.out << "inserted_edges=" << result.inserted_edge_ids.size() << "\n";

  // The map has no order of its own; file order reads best and is stable.
  std::unordered_map<std::string, size_t> file_position;
  for (size_t i = 0; i < input.nodes.size(); ++i) file_position.emplace(input.nodes[i].external_id, i);
  std::vector<std::pair<std::string, uint32_t>> mapped(result.external_to_node_id.begin(),
                                                       result.external_to_node_id.end());
  auto position = [&](const std::string& id) {
    const auto found = file_position.find(id);
    return found == file_position.end() ? input.nodes.size() : found->second;
  };
  std::sort(mapped.begin(), mapped.end(), [&](const auto& a, const auto& b) {
    return std::make_pair(position(a.first), a.first) < std::make_pair(position(b.first), b.first);
  });
  for (const auto& [external_id, node_id] : mapped) {
    ctx.out << "external=" << external_id << "\tnode=" << node_id << "\n";
  }
  return 0;
}

}  // namespace velora::cli

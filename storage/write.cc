// Writes: put_node, put_edge, delete_node and put_batch.
//
// Every write validates its whole input against the current snapshot under
// the exclusive lock, then commits exactly one write-ahead-log transaction,
// applies the committed items to the tables, and finally runs post-commit
// maintenance (lattice files, WAL rotation) whose failures are recorded as a
// maintenance warning but never undo or fail the committed write. Each runs
// through the write queue (group_commit.h), which shares the log's flush and
// that maintenance among the writes that wait for it together.
#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "storage/codec.h"
#include "storage/commit_frames.h"
#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/limits.h"
#include "storage/numeric.h"
#include "storage/parallel.h"
#include "storage/platform_posix.h"
#include "storage/row_batch.h"

namespace velora {

namespace {

Status not_open() { return Status::Error(StatusCode::not_open, "database is not open"); }

using numeric::unit_interval;

using PlannedItem = VeloraDB::Impl::CommitItem;

// Frames are written to the log whenever this much has gathered, so a large
// transaction never sits in memory as one string.
constexpr size_t kWalChunkBytes = size_t{1} << 20;

Node node_from_input(const NodeInput& input, uint32_t id, uint64_t version) {
  Node node;
  node.id = id;
  node.content = input.content;
  node.vector = input.vector;
  node.signature = input.signature;
  node.incident = input.incident;
  node.is_root = input.is_root;
  node.is_symptom = input.is_symptom;
  node.is_impact = input.is_impact;
  node.metadata = input.metadata;
  node.lattice = input.lattice;
  node.defect_type = input.defect_type;
  node.created_version = version;
  node.deleted_version = kNeverDeleted;
  return node;
}

// Room for `needed` rows, grown at least twofold so that single writes still
// grow a table geometrically.
template <typename Row>
void reserve_rows(std::vector<Row>* rows, size_t needed) {
  if (needed > rows->capacity()) rows->reserve(std::max(needed, rows->capacity() * 2));
}

// Threads that frame a large commit (see commit_frames.h), and that build
// its rows: up to three, as the processors allow. Asked once, so that a
// commit pays no system call for it.
size_t framing_threads() {
  static const size_t threads = std::min<size_t>(platform::usable_cpu_count(), 3);
  return threads;
}

// Below this many new nodes a commit copies its rows on the calling thread.
constexpr size_t kStagedRowsMin = 4096;

// Builds the rows of a commit's node inputs on helper threads, each its own
// run of inputs, so the copying overlaps the log flush and page faults of the
// fresh rows are taken side by side. A run whose thread could not start or
// failed is left to the calling thread (row() gives null for it).
class RowStager {
 public:
  // `grow_table`, when staging happens, runs on a thread of its own beside
  // the runs: it makes room in the table for the rows.
  RowStager(const VeloraDB::Impl::CommitNodeInputs& inputs, const std::function<void()>& grow_table)
      : inputs_(inputs) {
    const size_t count = inputs.inputs == nullptr ? 0 : inputs.inputs->size();
    if (count < kStagedRowsMin) return;
    runs_.resize(framing_threads());
    for (size_t t = 0; t < runs_.size(); ++t) {
      runs_[t].begin = count * t / runs_.size();
      runs_[t].end = count * (t + 1) / runs_.size();
    }
    const bool growing = threads_.start([&grow_table] {
      try {
        grow_table();
      } catch (...) {
        // The apply grows the table itself.
      }
    });
    if (!growing) return;  // no run is built: the caller copies every row
    for (Run& run : runs_) {
      // The runs without a thread stay unbuilt.
      if (!threads_.start([this, &run] { build(&run); })) break;
    }
  }
  ~RowStager() { finish(); }
  RowStager(const RowStager&) = delete;
  RowStager& operator=(const RowStager&) = delete;

  void finish() { threads_.join(); }

  // The staged row of input `i`, to be moved from; null when not built.
  NodeRow* row(size_t i) {
    for (Run& run : runs_) {
      if (i >= run.begin && i < run.end) return run.built ? &run.rows[i - run.begin] : nullptr;
    }
    return nullptr;
  }

 private:
  struct Run {
    size_t begin = 0;
    size_t end = 0;
    std::vector<NodeRow> rows;
    bool built = false;
  };

  void build(Run* run) {
    try {
      run->rows.reserve(run->end - run->begin);
      for (size_t i = run->begin; i < run->end; ++i) {
        run->rows.emplace_back((*inputs_.inputs)[i], inputs_.first_id + static_cast<uint32_t>(i),
                               inputs_.first_version + i);
      }
      run->built = true;
    } catch (...) {
      run->rows = std::vector<NodeRow>();
    }
  }

  const VeloraDB::Impl::CommitNodeInputs& inputs_;
  std::vector<Run> runs_;
  ThreadGroup threads_;
};

}  // namespace

// The common commit sequence. On failure nothing was applied and no counter
// moved; on success the write is committed whatever maintenance reports.
Status VeloraDB::Impl::commit_unlocked(std::vector<CommitItem>& items, CommitMaintenance maintenance) {
  return commit_unlocked(items, CommitNodeInputs{}, maintenance);
}

Status VeloraDB::Impl::commit_unlocked(std::vector<CommitItem>& items, const CommitNodeInputs& node_inputs,
                                       CommitMaintenance maintenance) {
  Impl& db = *this;
  const std::string txid = std::to_string(db.next_txid);
  const CommitRecords records(items, node_inputs, txid);
  // Each record is encoded once, framed straight into the buffer the log is
  // written from; a large commit is framed by several threads.
  WalAppend append;
  Status s = db.begin_wal_append_unlocked(&append);
  if (!s.ok()) return s;
  const bool incremental = maintenance == CommitMaintenance::incremental_node && db.options.physical_lattice_primary;
  const TablesMark before = db.mark_tables_unlocked();
  const size_t group_deletions = db.group.deletions.size();
  bool tables_touched = false;
  try {
    append.buffer.reserve(std::min(kWalChunkBytes + 4096, 256 + records.size() * 1024));
    append_frame(&append.buffer, "BEGIN\t" + txid);
    s = frame_all_records(records, framing_threads(), kWalChunkBytes, [&](std::string* piece) -> Status {
      if (append.buffer.empty()) {
        append.buffer.swap(*piece);
      } else {
        append.buffer.append(*piece);
      }
      piece->clear();
      if (append.buffer.size() < kWalChunkBytes) return Status::Ok();
      return db.write_wal_append_unlocked(&append);
    });
    if (!s.ok()) return s;

    uint32_t new_nodes = static_cast<uint32_t>(node_inputs.node_count());
    uint32_t new_edges = node_inputs.edges == nullptr ? 0 : static_cast<uint32_t>(node_inputs.edges->size());
    for (const auto& item : items) {
      if (item.kind == PlannedItem::Kind::node) ++new_nodes;
      if (item.kind == PlannedItem::Kind::edge) ++new_edges;
    }
    // The tables get their room before the COMMIT frame goes to the log:
    // growing them is what most often runs out of memory, and a failure here
    // leaves no committed transaction behind. A bulk load's edge table grows
    // only once its rows have moved into the node table, so that it never
    // holds both.
    std::vector<NodeRow>* const rows = node_inputs.rows;
    reserve_rows(&db.nodes, size_t{db.next_node_id} + new_nodes);
    if (rows == nullptr || rows->empty()) reserve_rows(&db.edges, size_t{db.next_edge_id} + new_edges);
    append_frame(&append.buffer, "COMMIT\t" + txid);
    // The new rows are copied from the inputs, and the node table grown for
    // them, while the log is flushed; if the flush fails both are undone.
    const size_t old_rows = db.nodes.size();
    const std::function<void()> grow_table = [&db, &node_inputs] {
      const size_t end = size_t{node_inputs.first_id} + node_inputs.inputs->size();
      reserve_rows(&db.nodes, end);
      db.ensure_node_slot(static_cast<uint32_t>(end - 1));
    };
    tables_touched = true;
    RowStager staged(node_inputs, grow_table);
    s = db.finish_wal_append_unlocked(&append);
    staged.finish();
    if (!s.ok()) {
      if (db.nodes.size() > old_rows) db.nodes.resize(old_rows);
      return s;
    }

    db.next_version += records.size();
    db.next_txid += 1;
    db.next_node_id += new_nodes;
    db.next_edge_id += new_edges;
    // The rows move into the tables. Given rows are spent once moved into
    // the table; their vector is freed before the edge table grows, so a
    // bulk load never holds both.
    for (size_t r = 0; r < records.size(); ++r) {
      if (records.is_edge_input(r)) {
        db.apply_committed_edge(records.edge_input(records.edge_input_index(r)));
        continue;
      }
      if (records.is_input(r) && rows != nullptr) {
        const size_t i = records.input_index(r);
        db.apply_committed_node(std::move((*rows)[i]));
        if (i + 1 == rows->size()) {
          *rows = std::vector<NodeRow>();
          reserve_rows(&db.edges, db.next_edge_id);
        }
        continue;
      }
      if (records.is_input(r)) {
        const size_t i = records.input_index(r);
        const uint32_t id = node_inputs.first_id + static_cast<uint32_t>(i);
        NodeRow* row = staged.row(i);
        db.apply_committed_node(row != nullptr ? std::move(*row)
                                               : NodeRow((*node_inputs.inputs)[i], id, node_inputs.first_version + i));
        continue;
      }
      PlannedItem& item = items[records.item_index(r)];
      switch (item.kind) {
        case PlannedItem::Kind::deletion:
          if (db.group.active && item.deleted_id < db.nodes.size()) {
            db.group.deletions.push_back({item.deleted_id, db.nodes[item.deleted_id].deleted_version});
          }
          db.apply_committed_delete(item.deleted_id, item.version);
          break;
        case PlannedItem::Kind::node: db.apply_committed_node(std::move(item.node)); break;
        case PlannedItem::Kind::edge: db.apply_committed_edge(std::move(item.edge)); break;
      }
    }

    if (db.group.active) {
      // The files are brought up to date once the group's flush has made this
      // commit durable.
      if (incremental) {
        db.group.incremental_nodes.push_back(items.back().node.id);
      } else {
        db.group.full_maintenance = true;
      }
      return Status::Ok();
    }
  } catch (...) {
    db.abandon_commit_unlocked(append, before, group_deletions, items, tables_touched);
    throw;
  }
  const uint32_t new_node = incremental ? items.back().node.id : 0;
  db.run_commit_upkeep_unlocked(!incremental, std::span<const uint32_t>(&new_node, incremental ? 1 : 0));
  return Status::Ok();
}

// A commit that threw (out of memory, mostly) after its append began. The
// caller is told the write failed, so nothing of it may stay: its frames,
// the log's last bytes while the writer holds the lock, are cut off, or a
// later flush would make them durable and a reopen would bring the failed
// write back; and its rows are undone. Should either fail, the handle
// closes, as after a failed group whose log cannot be cut back.
void VeloraDB::Impl::abandon_commit_unlocked(const WalAppend& append, const TablesMark& before,
                                             size_t group_deletions, const std::vector<CommitItem>& items,
                                             bool tables_touched) {
  bool undone = true;
  if (tables_touched) {
    try {
      // A write deletes only nodes visible at the current snapshot, which no
      // deletion had reached before it.
      for (const CommitItem& item : items) {
        if (item.kind == CommitItem::Kind::deletion && item.deleted_id < nodes.size() &&
            nodes[item.deleted_id].deleted_version == item.version) {
          nodes[item.deleted_id].deleted_version = kNeverDeleted;
        }
      }
      if (group.deletions.size() > group_deletions) group.deletions.resize(group_deletions);
      undo_tables_unlocked(before);
    } catch (...) {
      undone = false;  // out of memory rebuilding the indexes: they are in pieces
    }
  }
  bool cut = true;
  if (append.wrote) {
    try {
      cut = rollback_wal_append_unlocked(append.old_size).ok();
    } catch (...) {
      cut = false;  // out of memory putting a failure into words
    }
  }
  if (!undone || !cut) close_after_mismatch_unlocked();
}

Status VeloraDB::Impl::validate_lattice_edge_input(const EdgeInput& input, uint64_t snapshot) const {
  (void)snapshot;  // the endpoints were already found visible at it
  if (!unit_interval(input.bond_strength)) {
    return Status::Error(StatusCode::invalid_argument, "bond_strength must be between 0 and 1");
  }
  if (!is_lattice_bond(input.bond_type)) return Status::Ok();
  const NodeRow& from = nodes[input.from];
  const NodeRow& to = nodes[input.to];
  if (!from.lattice || !to.lattice) {
    return Status::Error(StatusCode::constraint_violation,
                         "lattice bond requires lattice coordinates on both endpoints");
  }
  switch (input.bond_type) {
    case BondType::defect:
    case BondType::synthetic:
      return Status::Ok();
    case BondType::van_der_waals:
      if (are_cross_layer_neighbors(*from.lattice, *to.lattice, input.layer_coupling)) return Status::Ok();
      return Status::Error(StatusCode::constraint_violation,
                           "VanDerWaals bond requires valid cross-layer neighbor and coupling");
    default:  // sigma, pi
      if (!are_same_layer_hex_neighbors(*from.lattice, *to.lattice)) {
        return Status::Error(StatusCode::constraint_violation,
                             "Sigma/Pi bond requires same-layer hex-neighbor coordinates");
      }
      if (input.layer_coupling != LayerCoupling::none && input.layer_coupling != LayerCoupling::same_layer) {
        return Status::Error(StatusCode::constraint_violation,
                             "same-layer lattice bond cannot use cross-layer coupling");
      }
      return Status::Ok();
  }
}

namespace {

// The writes themselves, run under the exclusive lock by run_write.
Status write_node(VeloraDB::Impl& db, const NodeInput& input, uint32_t* id) {
  using Impl = VeloraDB::Impl;
  if (!db.opened) return not_open();
  std::string message;
  if (!db.vector_valid(input.vector, &message)) {
    return Status::Error(StatusCode::dimension_mismatch, message);
  }
  if (db.options.lattice_required && !input.lattice) {
    return Status::Error(StatusCode::invalid_argument, "lattice coordinate required");
  }
  if (input.lattice) {
    if (db.coordinate_map.count(*input.lattice) != 0) {
      return Status::Error(StatusCode::invalid_argument, "duplicate lattice coordinate");
    }
    if (db.options.physical_lattice_primary) {
      uint64_t offset = 0;
      Status s = db.physical_record_offset_unlocked(*input.lattice, &offset);
      if (!s.ok()) return s;
    }
  }
  if (input.content.size() > kMaxContentBytes) {
    return Status::Error(StatusCode::invalid_argument, "content too large");
  }

  std::vector<PlannedItem> items(1);
  items[0].kind = PlannedItem::Kind::node;
  items[0].version = db.next_version;
  items[0].node = node_from_input(input, db.next_node_id, db.next_version);
  Status s = db.commit_unlocked(items, Impl::CommitMaintenance::incremental_node);
  if (s.ok() && id != nullptr) *id = items[0].node.id;
  return s;
}

Status write_edge(VeloraDB::Impl& db, const EdgeInput& input, uint32_t* id) {
  using Impl = VeloraDB::Impl;
  if (!db.opened) return not_open();
  const uint64_t snapshot = db.current_snapshot();
  if (!db.node_visible(input.from, snapshot) || !db.node_visible(input.to, snapshot)) {
    return Status::Error(StatusCode::constraint_violation, "edge endpoints must exist and be visible");
  }
  if (!unit_interval(input.confidence)) {
    return Status::Error(StatusCode::invalid_argument, "confidence must be between 0 and 1");
  }
  Status s = db.validate_lattice_edge_input(input, snapshot);
  if (!s.ok()) return s;

  std::vector<PlannedItem> items(1);
  items[0].kind = PlannedItem::Kind::edge;
  items[0].version = db.next_version;
  items[0].edge = edge_from_input(input, db.next_edge_id, db.next_version);
  s = db.commit_unlocked(items, Impl::CommitMaintenance::full);
  if (s.ok() && id != nullptr) *id = items[0].edge.id;
  return s;
}

Status write_deletion(VeloraDB::Impl& db, uint32_t id) {
  using Impl = VeloraDB::Impl;
  if (!db.opened) return not_open();
  if (!db.node_visible(id, db.current_snapshot())) {
    return Status::Error(StatusCode::not_found, "node not found or already deleted");
  }
  std::vector<PlannedItem> items(1);
  items[0].kind = PlannedItem::Kind::deletion;
  items[0].deleted_id = id;
  items[0].version = db.next_version;
  return db.commit_unlocked(items, Impl::CommitMaintenance::full);
}

// The vector and content of a new node, given as an input or as a row.
const std::vector<float>& vector_of(const NodeInput& node) { return node.vector; }
std::span<const float> vector_of(const NodeRow& node) { return node.vector(); }
size_t content_size(const NodeInput& node) { return node.content.size(); }
size_t content_size(const NodeRow& node) { return node.content().size(); }

// A batch whose new nodes are `NewNodes` (NodeInputs, or rows that carry
// their ids and versions); `commit_nodes` names them for the commit.
template <typename NewNodes>
struct BatchOf {
  const std::vector<NewNodes>& nodes;
  const std::vector<EdgeInput>& edges;
  const std::vector<uint32_t>& deletions;
  VeloraDB::Impl::CommitNodeInputs commit_nodes;
};

template <typename NewNodes>
Status write_batch_of(VeloraDB::Impl& db, BatchOf<NewNodes> input, BatchResult* result) {
  using Impl = VeloraDB::Impl;
  if (!db.opened) return not_open();
  if (input.nodes.empty() && input.edges.empty() && input.deletions.empty()) {
    if (result != nullptr) {
      result->node_ids.clear();
      result->edge_ids.clear();
    }
    return Status::Ok();
  }

  const uint64_t snapshot = db.current_snapshot();
  // Deletions become items; the new nodes and then the edges are committed
  // straight from `input`, with no copy made on the way.
  std::vector<PlannedItem> items;
  items.reserve(input.deletions.size());
  uint64_t version = db.next_version;

  std::unordered_set<uint32_t> deleted;
  for (uint32_t id : input.deletions) {
    if (deleted.count(id) != 0) {
      return Status::Error(StatusCode::invalid_argument, "duplicate batch deletion");
    }
    if (!db.node_visible(id, snapshot)) {
      return Status::Error(StatusCode::not_found, "batch deletion must reference a visible node");
    }
    deleted.insert(id);
    PlannedItem item{PlannedItem::Kind::deletion, {}, {}, id, version++};
    items.push_back(std::move(item));
  }

  Impl::CommitNodeInputs new_nodes = input.commit_nodes;
  new_nodes.first_id = db.next_node_id;
  new_nodes.first_version = version;
  // The batch's own cells, as a set: one flat table rather than a string
  // and a heap node per placed node.
  CoordinateMap batch_cells;
  for (const NewNodes& node : input.nodes) {
    std::string message;
    if (!db.vector_valid(vector_of(node), &message)) {
      return Status::Error(StatusCode::dimension_mismatch, message);
    }
    if (content_size(node) > kMaxContentBytes) {
      return Status::Error(StatusCode::invalid_argument, "content too large");
    }
    if (db.options.lattice_required && !node.lattice) {
      return Status::Error(StatusCode::invalid_argument, "lattice coordinate required");
    }
    if (node.lattice) {
      auto occupied = db.coordinate_map.find(*node.lattice);
      if (occupied != db.coordinate_map.end() && deleted.count(occupied->second) == 0) {
        return Status::Error(StatusCode::invalid_argument, "duplicate lattice coordinate");
      }
      if (batch_cells.count(*node.lattice) != 0) {
        return Status::Error(StatusCode::invalid_argument, "duplicate lattice coordinate in batch");
      }
      batch_cells[*node.lattice] = 0;
      if (db.options.physical_lattice_primary) {
        uint64_t offset = 0;
        Status s = db.physical_record_offset_unlocked(*node.lattice, &offset);
        if (!s.ok()) return s;
      }
    }
    ++version;
  }
  const size_t new_node_count = input.nodes.size();
  const uint32_t first_node_id = new_nodes.first_id;

  // The lattice coordinate of the node an edge endpoint names: a visible
  // table node that this batch does not delete, or one of this batch's new
  // nodes; null when neither.
  using Coordinate = std::optional<LatticeCoord>;
  auto endpoint = [&](uint32_t id) -> const Coordinate* {
    if (deleted.count(id) != 0) return nullptr;
    if (db.node_visible(id, snapshot)) return &db.nodes[id].lattice;
    if (id >= first_node_id && uint64_t{id} - first_node_id < new_node_count) {
      return &input.nodes[id - first_node_id].lattice;
    }
    return nullptr;
  };

  new_nodes.edges = &input.edges;
  new_nodes.first_edge_id = db.next_edge_id;
  new_nodes.first_edge_version = version;
  for (const EdgeInput& edge : input.edges) {
    const Coordinate* from = endpoint(edge.from);
    const Coordinate* to = from != nullptr ? endpoint(edge.to) : nullptr;
    if (from == nullptr || to == nullptr) {
      return Status::Error(StatusCode::constraint_violation, "edge endpoints must exist and be visible");
    }
    if (!unit_interval(edge.confidence)) {
      return Status::Error(StatusCode::invalid_argument, "confidence must be between 0 and 1");
    }
    if (!unit_interval(edge.bond_strength)) {
      return Status::Error(StatusCode::invalid_argument, "bond_strength must be between 0 and 1");
    }
    if (is_lattice_bond(edge.bond_type)) {
      if (!*from || !*to) {
        return Status::Error(StatusCode::constraint_violation,
                             "lattice bond requires lattice coordinates on both endpoints");
      }
      if (edge.bond_type == BondType::van_der_waals) {
        if (!are_cross_layer_neighbors(**from, **to, edge.layer_coupling)) {
          return Status::Error(StatusCode::constraint_violation,
                               "VanDerWaals bond requires valid cross-layer neighbor and coupling");
        }
      } else if (edge.bond_type == BondType::sigma || edge.bond_type == BondType::pi) {
        if (!are_same_layer_hex_neighbors(**from, **to)) {
          return Status::Error(StatusCode::constraint_violation,
                               "Sigma/Pi bond requires same-layer hex-neighbor coordinates");
        }
      }
    }
  }

  if (new_nodes.rows != nullptr) {
    for (size_t i = 0; i < new_node_count; ++i) {
      NodeRow& row = (*new_nodes.rows)[i];
      row.id = first_node_id + static_cast<uint32_t>(i);
      row.created_version = new_nodes.first_version + i;
      row.deleted_version = kNeverDeleted;
    }
  }
  // The ids are known now, and the result is made before the commit: once
  // the batch stands in the log and the tables nothing may fail, or the
  // caller would be told of a failure while the batch stays.
  std::vector<uint32_t> node_ids;
  std::vector<uint32_t> edge_ids;
  if (result != nullptr) {
    node_ids.resize(new_node_count);
    std::iota(node_ids.begin(), node_ids.end(), first_node_id);
    edge_ids.resize(input.edges.size());
    std::iota(edge_ids.begin(), edge_ids.end(), new_nodes.first_edge_id);
  }
  Status s = db.commit_unlocked(items, new_nodes, Impl::CommitMaintenance::full);
  if (!s.ok()) return s;
  if (result != nullptr) {
    result->node_ids.swap(node_ids);
    result->edge_ids.swap(edge_ids);
  }
  return Status::Ok();
}

Status write_batch(VeloraDB::Impl& db, const BatchInput& input, BatchResult* result) {
  VeloraDB::Impl::CommitNodeInputs commit_nodes;
  commit_nodes.inputs = &input.nodes;
  return write_batch_of(db, BatchOf<NodeInput>{input.nodes, input.edges, input.deletions, commit_nodes}, result);
}

Status write_row_batch(VeloraDB::Impl& db, RowBatch* batch, BatchResult* result) {
  VeloraDB::Impl::CommitNodeInputs commit_nodes;
  commit_nodes.rows = &batch->nodes;
  const std::vector<uint32_t> no_deletions;
  Status s = write_batch_of(db, BatchOf<NodeRow>{batch->nodes, batch->edges, no_deletions, commit_nodes}, result);
  if (s.ok()) {
    // The rows have moved into the table; what is left of them is spent.
    batch->nodes = std::vector<NodeRow>();
    batch->edges = std::vector<EdgeInput>();
  }
  return s;
}

}  // namespace

Status put_row_batch(VeloraDB& db, RowBatch* batch, BatchResult* result) {
  if (batch == nullptr) return Status::Error(StatusCode::invalid_argument, "batch cannot be null");
  return db.impl_->run_write(LogFlush::before_return, [&] { return write_row_batch(*db.impl_, batch, result); });
}

Status VeloraDB::put_node(const NodeInput& input, uint32_t* id, LogFlush flush) {
  return impl_->run_write(flush, [&] { return write_node(*impl_, input, id); });
}

Status VeloraDB::put_edge(const EdgeInput& input, uint32_t* id, LogFlush flush) {
  return impl_->run_write(flush, [&] { return write_edge(*impl_, input, id); });
}

Status VeloraDB::delete_node(uint32_t id) {
  return impl_->run_write(LogFlush::before_return, [&] { return write_deletion(*impl_, id); });
}

Status VeloraDB::put_batch(const BatchInput& input, BatchResult* result) {
  return impl_->run_write(LogFlush::before_return, [&] { return write_batch(*impl_, input, result); });
}

Status VeloraDB::flush_wal() {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->opened) return not_open();
  return impl_->flush_wal_unlocked();
}

}  // namespace velora

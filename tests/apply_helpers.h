// Test helpers that drive VeloraDB::Impl the way the write path does after a
// commit: each item takes the next version, the version counter moves past
// it, and only then is the item applied to the tables.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "storage/db.h"
#include "storage/db_impl.h"

namespace velora::test_support {

inline Node MakeNode(uint32_t id, std::vector<float> vector, std::optional<LatticeCoord> lattice = std::nullopt,
                     Metadata metadata = {}, uint64_t signature = 0) {
  Node node;
  node.id = id;
  node.vector = std::move(vector);
  node.lattice = lattice;
  node.metadata = std::move(metadata);
  node.signature = signature;
  return node;
}

inline Edge MakeEdge(uint32_t id, uint32_t from, uint32_t to, BondType bond = BondType::none, Metadata metadata = {}) {
  Edge edge;
  edge.id = id;
  edge.from = from;
  edge.to = to;
  edge.bond_type = bond;
  edge.metadata = std::move(metadata);
  return edge;
}

class Writer {
 public:
  explicit Writer(VeloraDB::Impl* impl) : impl_(impl) {}

  uint64_t PutNode(Node node) {
    const uint64_t version = TakeVersion();
    node.created_version = version;
    if (node.id >= impl_->next_node_id) impl_->next_node_id = node.id + 1;
    impl_->apply_committed_node(node);
    return version;
  }

  uint64_t PutEdge(Edge edge) {
    const uint64_t version = TakeVersion();
    edge.created_version = version;
    if (edge.id >= impl_->next_edge_id) impl_->next_edge_id = edge.id + 1;
    impl_->apply_committed_edge(edge);
    return version;
  }

  uint64_t Delete(uint32_t node_id) {
    const uint64_t version = TakeVersion();
    impl_->apply_committed_delete(node_id, version);
    return version;
  }

 private:
  uint64_t TakeVersion() { return impl_->next_version++; }

  VeloraDB::Impl* impl_;
};

}  // namespace velora::test_support

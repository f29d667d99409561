// Vector indexes: top-k cosine search over the vectors of the nodes that are
// live at the current snapshot. Private to the storage engine.
//
// Two interchangeable implementations: an exhaustive scan (FlatVectorIndex)
// and a k-d tree over L2-normalised vectors that is rebuilt lazily on the
// first search after a change (KDTreeVectorIndex).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/db.h"

namespace velora {

// Cosine similarity accumulated in double; -1 when the sizes differ, the
// first vector is empty, or either vector has zero norm.
double cosine(const std::vector<float>& a, const std::vector<float>& b);

class VectorIndex {
 public:
  virtual ~VectorIndex() = default;
  virtual Status add(uint32_t id, const std::vector<float>& vector) = 0;
  virtual Status remove(uint32_t id) = 0;
  // The k best entries, best first.
  virtual std::vector<SearchResult> search(const std::vector<float>& query, size_t k) const = 0;
  virtual const char* name() const = 0;
};

class FlatVectorIndex : public VectorIndex {
 public:
  explicit FlatVectorIndex(uint32_t dimension) : dimension(dimension) {}

  Status add(uint32_t id, const std::vector<float>& vector) override;
  Status remove(uint32_t id) override;
  std::vector<SearchResult> search(const std::vector<float>& query, size_t k) const override;
  const char* name() const override { return "flat"; }

  uint32_t dimension;
  std::unordered_map<uint32_t, std::vector<float>> vectors;
};

class KDTreeVectorIndex : public VectorIndex {
 public:
  struct Node {
    uint32_t id = 0;
    uint32_t axis = 0;
    std::vector<float> point;  // normalised
    std::unique_ptr<Node> left;
    std::unique_ptr<Node> right;
  };

  explicit KDTreeVectorIndex(uint32_t dimension) : dimension(dimension) {}
  ~KDTreeVectorIndex() override;

  Status add(uint32_t id, const std::vector<float>& vector) override;
  Status remove(uint32_t id) override;
  std::vector<SearchResult> search(const std::vector<float>& query, size_t k) const override;
  const char* name() const override { return "kdtree"; }

  uint32_t dimension;
  std::unordered_map<uint32_t, std::vector<float>> vectors;
  std::unordered_set<uint32_t> tombstones;
  mutable std::unique_ptr<Node> root;
  mutable std::atomic<bool> dirty{true};
  mutable std::mutex mutex;

 private:
  void rebuild() const;  // called with `mutex` held
};

// The index `rebuild_indexes` builds for an open option and dimension:
// auto_select gives a k-d tree up to 32 dimensions and a flat index above;
// kdtree a k-d tree; flat, faiss and any other value a flat index.
std::unique_ptr<VectorIndex> make_vector_index(VectorIndexKind kind, uint32_t dimension);

}  // namespace velora

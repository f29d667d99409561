// Vector indexes: top-k cosine search over the vectors of the nodes that are
// live at the current snapshot. Private to the storage engine.
//
// Two interchangeable implementations: an exhaustive scan (FlatVectorIndex)
// and a k-d tree over L2-normalised vectors (KDTreeVectorIndex) that keeps
// recent changes beside the built tree and rebuilds it lazily, on a search,
// once they outgrow a fraction of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/db.h"

namespace velora {

// Cosine similarity accumulated in double; -1 when the sizes differ, the
// first vector is empty, or either vector has zero norm.
double cosine(std::span<const float> a, std::span<const float> b);

class VectorIndex {
 public:
  virtual ~VectorIndex() = default;
  virtual Status add(uint32_t id, const std::vector<float>& vector) = 0;
  // Like add, but the index may refer to `vector`'s elements instead of
  // copying them: the caller keeps them alive and unchanged until the id is
  // removed or added again, or the index is destroyed.
  virtual Status add_shared(uint32_t id, std::span<const float> vector) {
    return add(id, std::vector<float>(vector.begin(), vector.end()));
  }
  virtual Status remove(uint32_t id) = 0;
  // Room for `count` entries in all, so that loading that many grows nothing
  // step by step. Only a hint.
  virtual void reserve(size_t count) { (void)count; }
  // The k best entries, best first.
  virtual std::vector<SearchResult> search(const std::vector<float>& query, size_t k) const = 0;
  virtual const char* name() const = 0;
};

class FlatVectorIndex : public VectorIndex {
 public:
  explicit FlatVectorIndex(uint32_t dimension) : dimension(dimension) {}

  Status add(uint32_t id, const std::vector<float>& vector) override;
  Status add_shared(uint32_t id, std::span<const float> vector) override;
  Status remove(uint32_t id) override;
  void reserve(size_t count) override;
  std::vector<SearchResult> search(const std::vector<float>& query, size_t k) const override;
  const char* name() const override { return "flat"; }

  uint32_t dimension;
  std::vector<const float*> rows;  // per row: its components, wherever they live
  std::vector<uint32_t> ids;       // per row
  std::vector<double> lengths;     // per row: the vector's norm, computed once when added
  std::unordered_map<uint32_t, uint32_t> row_of;  // id -> row
  // The copies add() makes; vectors given to add_shared() stay with the caller.
  std::unordered_map<uint32_t, std::vector<float>> owned;

 private:
  void place(uint32_t id, const float* data);
};

// Where each id's vector components live. Ids come from a table, so most
// sit in a flat array by id (no hash entry per vector); an id far beyond the
// array's size goes to a map, so no id makes the array huge.
class VectorSlots {
 public:
  void set(uint32_t id, const float* data);
  void erase(uint32_t id);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void reserve(size_t ids) { dense_.reserve(ids); }
  // f(id, data) for every id: those of the array ascending, then the far ones.
  template <typename F>
  void for_each(F f) const {
    for (size_t id = 0; id < dense_.size(); ++id) {
      if (dense_[id] != nullptr) f(static_cast<uint32_t>(id), dense_[id]);
    }
    for (const auto& [id, data] : far_) f(id, data);
  }
  size_t slot_capacity() const { return dense_.capacity(); }
  size_t far_count() const { return far_.size(); }

 private:
  std::vector<const float*> dense_;
  std::unordered_map<uint32_t, const float*> far_;
  size_t count_ = 0;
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
  Status add_shared(uint32_t id, std::span<const float> vector) override;
  Status remove(uint32_t id) override;
  void reserve(size_t count) override { vectors.reserve(count); }
  std::vector<SearchResult> search(const std::vector<float>& query, size_t k) const override;
  const char* name() const override { return "kdtree"; }

  // Writes only touch the small side structures below; the built tree stays
  // until they outgrow a fraction of it, so a search right after a write does
  // not pay for a rebuild. Adds and removes must not run concurrently with
  // searches (the database holds its exclusive lock for them); searches may
  // run concurrently with each other.
  uint32_t dimension;
  // Every live vector's components, wherever they live, and the copies add()
  // makes (vectors given to add_shared() stay with the caller).
  VectorSlots vectors;
  std::unordered_map<uint32_t, std::vector<float>> owned;
  // Ids whose copy in the built tree is no longer live: removed or replaced.
  mutable std::unordered_set<uint32_t> tombstones;
  // Normalised vectors added since the tree was built, searched exhaustively
  // beside it, and where each id sits in that list.
  mutable std::vector<std::pair<uint32_t, std::vector<float>>> recent;
  mutable std::unordered_map<uint32_t, size_t> recent_position;
  mutable std::unique_ptr<Node> root;
  mutable std::vector<uint32_t> tree_ids;  // ascending
  // Set once the changes outgrow the tree: the side structures are dropped
  // and the next search rebuilds from `vectors`.
  mutable bool rebuild_pending = false;
  mutable std::atomic<bool> dirty{true};
  mutable std::mutex mutex;

 private:
  bool in_tree(uint32_t id) const;
  void place(uint32_t id, const float* data);
  bool outgrown() const;
  void note_change();
  void drop_recent(uint32_t id);
  // Called with `mutex` held by the first search after a change: rebuilds the
  // tree when the changes beside it have outgrown it, then clears `dirty`.
  void absorb_changes() const;
};

// The index `rebuild_indexes` builds for an open option and dimension:
// auto_select gives a k-d tree up to 32 dimensions and a flat index above;
// kdtree a k-d tree; flat, faiss and any other value a flat index.
std::unique_ptr<VectorIndex> make_vector_index(VectorIndexKind kind, uint32_t dimension);

}  // namespace velora

// Vector indexes (see vector_index.h).
#include "storage/vector_index.h"

#include <algorithm>
#include <cmath>

namespace velora {

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  // A -1 here looks the same as the score of two exactly opposite vectors, so a caller that must
  // tell them apart has to check sizes and norms itself.
  if (a.size() != b.size() || a.empty()) return -1.0;
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Widened before multiplying: the square of 1e-30 would underflow to zero in float and make a
    // tiny vector look like a zero one.
    const double x = a[i];
    const double y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  if (na == 0.0 || nb == 0.0) return -1.0;
  // For (3,4) and (4,3) this is 24 / (5 * 5) = 0.96.
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// ---------------------------------------------------------------- flat ----

Status FlatVectorIndex::add(uint32_t id, const std::vector<float>& vector) {
  // The scan in search indexes the query by the stored vector's size, so a vector of another
  // length must never get in.
  if (vector.size() != dimension) {
    return Status::Error(StatusCode::dimension_mismatch, "FlatVectorIndex dimension mismatch");
  }
  vectors[id] = vector;
  return Status::Ok();
}

Status FlatVectorIndex::remove(uint32_t id) {
  // An unknown id is not an error; the call still returns Ok.
  vectors.erase(id);
  return Status::Ok();
}

std::vector<SearchResult> FlatVectorIndex::search(const std::vector<float>& query, size_t k) const {
  // TODO(kdtree helper): bounded heap; this placeholder keeps the total order.
  std::vector<SearchResult> out;
  if (query.size() != dimension || k == 0) return out;
  for (const auto& [id, v] : vectors) {
    const double s = cosine(v, query);
    double nv = 0, nq = 0;
    for (size_t i = 0; i < v.size(); ++i) { nv += double(v[i]) * v[i]; nq += double(query[i]) * query[i]; }
    // Zero-norm vectors have no direction and are left out, while a true score of -1 stays in.
    if (nv <= 0 || nq <= 0) continue;
    out.push_back({id, s});
  }
  std::sort(out.begin(), out.end(), [](const SearchResult& a, const SearchResult& b) {
    // Equal scores go by ascending id, so the result does not depend on the map's iteration order.
    return a.score != b.score ? a.score > b.score : a.id < b.id;
  });
  if (out.size() > k) out.resize(k);
  return out;
}

// -------------------------------------------------------------- k-d tree ----

KDTreeVectorIndex::~KDTreeVectorIndex() = default;

Status KDTreeVectorIndex::add(uint32_t id, const std::vector<float>& vector) {
  if (vector.size() != dimension) {
    return Status::Error(StatusCode::dimension_mismatch, "KDTreeVectorIndex dimension mismatch");
  }
  vectors[id] = vector;
  // An id that is removed and then added again is live, so its removal mark must go.
  tombstones.erase(id);
  dirty.store(true, std::memory_order_release);
  return Status::Ok();
}

Status KDTreeVectorIndex::remove(uint32_t id) {
  tombstones.insert(id);
  vectors.erase(id);
  // Stored last with release order, so a thread that acquires this true value also sees the
  // changes above.
  dirty.store(true, std::memory_order_release);
  return Status::Ok();
}

void KDTreeVectorIndex::rebuild() const {}

std::vector<SearchResult> KDTreeVectorIndex::search(const std::vector<float>&, size_t) const {
  return {};  // placeholder until the tree lands
}

std::unique_ptr<VectorIndex> make_vector_index(VectorIndexKind kind, uint32_t dimension) {
  switch (kind) {
    case VectorIndexKind::auto_select:
      if (dimension <= 32) return std::make_unique<KDTreeVectorIndex>(dimension);
      return std::make_unique<FlatVectorIndex>(dimension);
    case VectorIndexKind::kdtree:
      return std::make_unique<KDTreeVectorIndex>(dimension);
    // Unlisted values land here too, so the caller never gets a null pointer.
    default:
      return std::make_unique<FlatVectorIndex>(dimension);
  }
}

}  // namespace velora

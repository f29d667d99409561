// Vector indexes (see vector_index.h).
#include "storage/vector_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace velora {

double cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return -1.0;
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a[i];
    const double y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  if (na == 0.0 || nb == 0.0) return -1.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

namespace {

// The result order of both indexes: higher score first, equal scores lower id
// first. Scores are never NaN here, so this is a strict total order and the
// answer does not depend on the hash maps' iteration order.
bool ranks_before(const SearchResult& a, const SearchResult& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.id < b.id;
}

// Keeps the k best candidates in `kept`, a heap whose front is the worst one
// kept. A candidate enters while fewer than k are held; afterwards only when
// it ranks strictly before the worst, which it then replaces. The heap never
// grows past k, whatever k is.
void offer_bounded(std::vector<SearchResult>& kept, size_t k, const SearchResult& candidate) {
  if (kept.size() < k) {
    kept.push_back(candidate);
    std::push_heap(kept.begin(), kept.end(), ranks_before);
    return;
  }
  if (!ranks_before(candidate, kept.front())) return;
  std::pop_heap(kept.begin(), kept.end(), ranks_before);
  kept.back() = candidate;
  std::push_heap(kept.begin(), kept.end(), ranks_before);
}

// Vectors shorter than this keep their raw components: they have no usable
// direction, and dividing by a near-zero norm would only blow up noise.
constexpr double kMinNormaliseNorm = 1e-12;

std::vector<float> normalised(const float* vector, size_t size) {
  double sum = 0.0;
  for (size_t i = 0; i < size; ++i) sum += static_cast<double>(vector[i]) * static_cast<double>(vector[i]);
  const double norm = std::sqrt(sum);
  if (norm < kMinNormaliseNorm) return std::vector<float>(vector, vector + size);
  std::vector<float> out(size);
  for (size_t i = 0; i < size; ++i) {
    out[i] = static_cast<float>(static_cast<double>(vector[i]) / norm);
  }
  return out;
}

std::vector<float> normalised(const std::vector<float>& vector) {
  return normalised(vector.data(), vector.size());
}

double dot_product(const std::vector<float>& a, const std::vector<float>& b, size_t n) {
  double dot = 0.0;
  for (size_t i = 0; i < n; ++i) dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return dot;
}

using Point = std::pair<uint32_t, std::vector<float>>;

// Coordinate order for the median split. A NaN coordinate (only possible when
// a caller stored a non-finite vector) sorts after every number, so the
// comparison stays a strict weak order and nth_element stays well defined.
bool coordinate_before(float a, float b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}

std::unique_ptr<KDTreeVectorIndex::Node> build_tree(std::vector<Point>& points, size_t begin,
                                                    size_t end, size_t depth, uint32_t dimension) {
  if (begin >= end) return nullptr;
  const size_t mid = begin + (end - begin) / 2;
  const uint32_t axis = static_cast<uint32_t>(depth % dimension);
  std::nth_element(points.begin() + static_cast<std::ptrdiff_t>(begin),
                   points.begin() + static_cast<std::ptrdiff_t>(mid),
                   points.begin() + static_cast<std::ptrdiff_t>(end),
                   [axis](const Point& a, const Point& b) {
                     return coordinate_before(a.second[axis], b.second[axis]);
                   });
  auto node = std::make_unique<KDTreeVectorIndex::Node>();
  node->id = points[mid].first;
  node->axis = axis;
  // A fresh copy rather than a move: nodes and their points are then
  // allocated side by side in depth-first order, the order searches walk
  // them, instead of scattered in hash-map order. On large trees this is
  // several times faster to search.
  node->point = points[mid].second;
  node->left = build_tree(points, begin, mid, depth + 1, dimension);
  node->right = build_tree(points, mid + 1, end, depth + 1, dimension);
  return node;
}

// Margin added to the far-side bound before a subtree is skipped.
//
// For unit vectors q and x that differ by at least |diff| on one axis,
// q.x = 1 - |q - x|^2 / 2 <= 1 - diff^2 / 2. The stored points and the query
// are only float-rounded unit vectors: in general
//   q.x = (|q|^2 + |x|^2 - |q - x|^2) / 2 <= (|q|^2 + |x|^2) / 2 - diff^2 / 2,
// and rounding each component to float leaves |v|^2 <= 1 + 2^-23 plus
// O(dimension * 2^-53) from the double norm, so a true score can exceed the
// unit-vector bound by about 1.2e-7. Vectors left unnormalised (norm below
// 1e-12) have |v|^2 far below 1, which only loosens the bound. The computed
// dot product and bound add double rounding of O(dimension * 2^-53). 1e-6
// covers all of this with a wide margin for any realistic dimension; without
// it, near-duplicates of the query (scores a hair above 1) can sit in a
// pruned subtree and silently drop out of the top k.
constexpr double kPruneSlack = 1e-6;

struct TreeSearch {
  const std::vector<float>& query;
  size_t k;
  uint32_t dimension;
  std::vector<SearchResult>& kept;
  const std::unordered_set<uint32_t>* skipped;  // null when nothing is skipped

  void visit(const KDTreeVectorIndex::Node* node) const {
    if (node == nullptr) return;
    // A skipped node is not offered, but its point still bounds its subtree.
    if (skipped == nullptr || skipped->count(node->id) == 0) {
      const double score = dot_product(query, node->point, dimension);
      if (!std::isnan(score)) offer_bounded(kept, k, SearchResult{node->id, score});
    }

    const double diff =
        static_cast<double>(query[node->axis]) - static_cast<double>(node->point[node->axis]);
    const bool near_is_left = diff <= 0.0;
    visit(near_is_left ? node->left.get() : node->right.get());

    // Every point beyond the split differs from the query by at least |diff|
    // on this axis. A far point can only enter if its score reaches the
    // worst kept one (equal scores may still win on a lower id), so the far
    // side is skipped only when even the slackened bound stays strictly
    // below it. A NaN bound compares false and is explored.
    if (kept.size() >= k) {
      const double bound = 1.0 - diff * diff / 2.0;
      if (bound + kPruneSlack < kept.front().score) return;
    }
    visit(near_is_left ? node->right.get() : node->left.get());
  }
};

}  // namespace

// ---------------------------------------------------------------- flat ----

namespace {

// Rows scored side by side by one call of dot_products.
constexpr size_t kLaneGroup = 16;

using Floats4 = float __attribute__((vector_size(16)));
using Floats2 = float __attribute__((vector_size(8)));
using Doubles2 = double __attribute__((vector_size(16)));

Doubles2 widened(Floats2 pair) { return __builtin_convertvector(pair, Doubles2); }

// dots[j] = the dot product of row j with the query, accumulated in double
// in component order, exactly as a one-row loop would: the rows run side by
// side, never the components of one sum. Four components of four rows are
// loaded at a time and regrouped so that each multiply-add serves two rows.
void dot_products(const float* const* lane, const float* query, size_t dimension,
                  double* dots) {
  Doubles2 sums[kLaneGroup / 2] = {};
  size_t c = 0;
  for (; c + 4 <= dimension; c += 4) {
    const Doubles2 q0 = {query[c], query[c]};
    const Doubles2 q1 = {query[c + 1], query[c + 1]};
    const Doubles2 q2 = {query[c + 2], query[c + 2]};
    const Doubles2 q3 = {query[c + 3], query[c + 3]};
    for (size_t pair = 0; pair < kLaneGroup / 2; ++pair) {
      Floats4 a, b;
      std::memcpy(&a, lane[2 * pair] + c, sizeof(a));
      std::memcpy(&b, lane[2 * pair + 1] + c, sizeof(b));
      const Floats4 low = __builtin_shufflevector(a, b, 0, 4, 1, 5);   // a0 b0 a1 b1
      const Floats4 high = __builtin_shufflevector(a, b, 2, 6, 3, 7);  // a2 b2 a3 b3
      Doubles2 sum = sums[pair];
      sum += widened(__builtin_shufflevector(low, low, 0, 1)) * q0;
      sum += widened(__builtin_shufflevector(low, low, 2, 3)) * q1;
      sum += widened(__builtin_shufflevector(high, high, 0, 1)) * q2;
      sum += widened(__builtin_shufflevector(high, high, 2, 3)) * q3;
      sums[pair] = sum;
    }
  }
  for (size_t pair = 0; pair < kLaneGroup / 2; ++pair) {
    dots[2 * pair] = sums[pair][0];
    dots[2 * pair + 1] = sums[pair][1];
  }
  for (; c < dimension; ++c) {
    const double q = query[c];
    for (size_t j = 0; j < kLaneGroup; ++j) dots[j] += static_cast<double>(lane[j][c]) * q;
  }
}

}  // namespace

void FlatVectorIndex::place(uint32_t id, const float* data) {
  // The same sum, in the same order, that scoring used to run per query.
  double norm = 0.0;
  for (size_t c = 0; c < dimension; ++c) {
    const double x = data[c];
    norm += x * x;
  }
  const auto [found, inserted] = row_of.emplace(id, static_cast<uint32_t>(ids.size()));
  if (inserted) {
    rows.push_back(data);
    ids.push_back(id);
    lengths.push_back(std::sqrt(norm));
  } else {
    rows[found->second] = data;
    lengths[found->second] = std::sqrt(norm);
  }
}

Status FlatVectorIndex::add(uint32_t id, const std::vector<float>& vector) {
  if (vector.size() != dimension) {
    return Status::Error(StatusCode::dimension_mismatch, "FlatVectorIndex dimension mismatch");
  }
  std::vector<float>& copy = owned[id];
  copy = vector;
  place(id, copy.data());
  return Status::Ok();
}

Status FlatVectorIndex::add_shared(uint32_t id, std::span<const float> vector) {
  if (vector.size() != dimension) {
    return Status::Error(StatusCode::dimension_mismatch, "FlatVectorIndex dimension mismatch");
  }
  place(id, vector.data());
  owned.erase(id);
  return Status::Ok();
}

void FlatVectorIndex::reserve(size_t count) {
  rows.reserve(count);
  ids.reserve(count);
  lengths.reserve(count);
  row_of.reserve(count);
}

Status FlatVectorIndex::remove(uint32_t id) {
  const auto found = row_of.find(id);
  if (found == row_of.end()) return Status::Ok();
  const size_t row = found->second;
  row_of.erase(found);
  const size_t last = ids.size() - 1;
  if (row != last) {
    // The last row fills the hole, so rows stay dense.
    rows[row] = rows[last];
    ids[row] = ids[last];
    lengths[row] = lengths[last];
    row_of[ids[row]] = static_cast<uint32_t>(row);
  }
  rows.pop_back();
  ids.pop_back();
  lengths.pop_back();
  owned.erase(id);
  return Status::Ok();
}

std::vector<SearchResult> FlatVectorIndex::search(const std::vector<float>& query, size_t k) const {
  std::vector<SearchResult> kept;
  if (query.size() != dimension || k == 0) return kept;

  double query_norm = 0.0;
  for (const float x : query) query_norm += static_cast<double>(x) * static_cast<double>(x);
  if (!(query_norm > 0.0)) return kept;  // a zero query matches nothing
  const double query_length = std::sqrt(query_norm);

  // k comes from the caller and may be huge: never size anything by it alone.
  const size_t count = ids.size();
  kept.reserve(std::min(k, count));
  for (size_t first = 0; first < count; first += kLaneGroup) {
    const size_t used = std::min(kLaneGroup, count - first);
    // Lanes past the last row repeat it and are ignored.
    const float* lane[kLaneGroup];
    for (size_t j = 0; j < kLaneGroup; ++j) lane[j] = rows[first + std::min(j, used - 1)];
    // Rows live wherever their owners put them: ask for the next group's
    // rows early rather than waiting on each of them in turn.
    if (first + 2 * kLaneGroup <= count) {
      for (size_t j = 0; j < kLaneGroup; ++j) {
        const char* next = reinterpret_cast<const char*>(rows[first + kLaneGroup + j]);
        for (size_t offset = 0; offset < dimension * sizeof(float); offset += 64) __builtin_prefetch(next + offset);
      }
    }
    double dots[kLaneGroup];
    dot_products(lane, query.data(), dimension, dots);
    for (size_t j = 0; j < used; ++j) {
      const double length = lengths[first + j];
      if (!(length > 0.0)) continue;  // zero vectors have no direction
      const double score = dots[j] / (length * query_length);
      // Only non-finite input yields NaN; it has no place in the order.
      if (std::isnan(score)) continue;
      offer_bounded(kept, k, SearchResult{ids[first + j], score});
    }
  }
  std::sort_heap(kept.begin(), kept.end(), ranks_before);
  return kept;
}

// ---------------------------------------------------------- vector slots ----

namespace {

// The array may always reach this far, and beyond it up to twice its size.
constexpr size_t kMinDenseSlots = size_t{1} << 16;

}  // namespace

void VectorSlots::set(uint32_t id, const float* data) {
  // An id that went far stays there: it must have one place only.
  if (!far_.empty()) {
    if (const auto found = far_.find(id); found != far_.end()) {
      found->second = data;
      return;
    }
  }
  if (id >= dense_.size()) {
    if (id >= std::max(kMinDenseSlots, 2 * dense_.size())) {
      far_.emplace(id, data);
      ++count_;
      return;
    }
    dense_.resize(static_cast<size_t>(id) + 1, nullptr);
  }
  if (dense_[id] == nullptr) ++count_;
  dense_[id] = data;
}

void VectorSlots::erase(uint32_t id) {
  if (id < dense_.size() && dense_[id] != nullptr) {
    dense_[id] = nullptr;
    --count_;
    return;
  }
  if (!far_.empty() && far_.erase(id) != 0) --count_;
}

// -------------------------------------------------------------- k-d tree ----

KDTreeVectorIndex::~KDTreeVectorIndex() = default;

namespace {

// The tree is rebuilt once the changes kept beside it (recent additions and
// tombstones) outnumber this fraction of it: searching the recent list costs
// about as much per entry as a tree search costs in total over a few
// thousand entries, and the rebuild is then paid once per that many writes.
constexpr size_t kRebuildFraction = 32;
// Small trees are rebuilt only past this many changes: below it a rebuild
// would cost more than scanning the list.
constexpr size_t kMinChangesBeforeRebuild = 64;

}  // namespace

bool KDTreeVectorIndex::in_tree(uint32_t id) const {
  return std::binary_search(tree_ids.begin(), tree_ids.end(), id);
}

void KDTreeVectorIndex::drop_recent(uint32_t id) {
  const auto found = recent_position.find(id);
  if (found == recent_position.end()) return;
  const size_t position = found->second;
  recent_position.erase(found);
  if (position + 1 != recent.size()) {
    recent[position] = std::move(recent.back());
    recent_position[recent[position].first] = position;
  }
  recent.pop_back();
}

bool KDTreeVectorIndex::outgrown() const {
  const size_t changes = recent.size() + tombstones.size();
  return changes > std::max(kMinChangesBeforeRebuild, tree_ids.size() / kRebuildFraction);
}

void KDTreeVectorIndex::note_change() {
  dirty.store(true, std::memory_order_release);
  if (!outgrown()) return;
  // The next search rebuilds from `vectors` anyway: stop keeping the side
  // structures (a bulk load or an open would otherwise hold every vector
  // twice until then).
  rebuild_pending = true;
  recent.clear();
  recent.shrink_to_fit();
  recent_position.clear();
  tombstones.clear();
}

Status KDTreeVectorIndex::add(uint32_t id, const std::vector<float>& vector) {
  if (vector.size() != dimension) {
    return Status::Error(StatusCode::dimension_mismatch, "KDTreeVectorIndex dimension mismatch");
  }
  std::vector<float>& copy = owned[id];
  copy = vector;
  place(id, copy.data());
  return Status::Ok();
}

Status KDTreeVectorIndex::add_shared(uint32_t id, std::span<const float> vector) {
  if (vector.size() != dimension) {
    return Status::Error(StatusCode::dimension_mismatch, "KDTreeVectorIndex dimension mismatch");
  }
  place(id, vector.data());
  owned.erase(id);
  return Status::Ok();
}

void KDTreeVectorIndex::place(uint32_t id, const float* data) {
  vectors.set(id, data);
  if (rebuild_pending) {
    dirty.store(true, std::memory_order_release);
    return;
  }
  std::vector<float> point = normalised(data, dimension);
  if (in_tree(id)) tombstones.insert(id);
  const auto found = recent_position.find(id);
  if (found != recent_position.end()) {
    recent[found->second].second = std::move(point);
  } else {
    recent_position.emplace(id, recent.size());
    recent.emplace_back(id, std::move(point));
  }
  note_change();
}

Status KDTreeVectorIndex::remove(uint32_t id) {
  vectors.erase(id);
  owned.erase(id);
  if (rebuild_pending) {
    dirty.store(true, std::memory_order_release);
    return Status::Ok();
  }
  if (in_tree(id)) tombstones.insert(id);
  drop_recent(id);
  note_change();
  return Status::Ok();
}

void KDTreeVectorIndex::absorb_changes() const {
  if (!rebuild_pending && !outgrown()) {
    // Few changes: the tree stays, the recent list is searched beside it.
    dirty.store(false, std::memory_order_release);
    return;
  }
  std::vector<Point> points;
  points.reserve(vectors.size());
  vectors.for_each([&](uint32_t id, const float* data) { points.emplace_back(id, normalised(data, dimension)); });
  std::vector<uint32_t> ids;
  ids.reserve(points.size());
  for (const Point& point : points) ids.push_back(point.first);
  std::sort(ids.begin(), ids.end());
  // Build completely before publishing: if allocation throws, the old tree,
  // its side structures and the dirty flag stay as they were and the next
  // search retries.
  std::unique_ptr<Node> fresh = build_tree(points, 0, points.size(), 0, dimension);
  root = std::move(fresh);
  tree_ids = std::move(ids);
  rebuild_pending = false;
  tombstones.clear();
  recent.clear();
  recent_position.clear();
  // Readers that see dirty == false read root without the mutex, so root
  // must be in place before the flag is cleared.
  dirty.store(false, std::memory_order_release);
}

std::vector<SearchResult> KDTreeVectorIndex::search(const std::vector<float>& query,
                                                    size_t k) const {
  std::vector<SearchResult> kept;
  // A zero-dimensional index has no axis to split on and nothing to compare.
  if (dimension == 0 || query.size() != dimension || k == 0 || vectors.empty()) return kept;

  if (dirty.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(mutex);
    if (dirty.load(std::memory_order_acquire)) absorb_changes();
  }

  const std::vector<float> unit_query = normalised(query);
  kept.reserve(std::min(k, vectors.size()));
  // The result is the k best of everything offered, whatever the order:
  // recent entries go first so that the tree walk starts with a tighter bound.
  for (const auto& [id, point] : recent) {
    const double score = dot_product(unit_query, point, dimension);
    if (!std::isnan(score)) offer_bounded(kept, k, SearchResult{id, score});
  }
  TreeSearch{unit_query, k, dimension, kept, tombstones.empty() ? nullptr : &tombstones}.visit(
      root.get());
  std::sort_heap(kept.begin(), kept.end(), ranks_before);
  return kept;
}

std::unique_ptr<VectorIndex> make_vector_index(VectorIndexKind kind, uint32_t dimension) {
  switch (kind) {
    case VectorIndexKind::auto_select:
      if (dimension <= 32) return std::make_unique<KDTreeVectorIndex>(dimension);
      return std::make_unique<FlatVectorIndex>(dimension);
    case VectorIndexKind::kdtree:
      return std::make_unique<KDTreeVectorIndex>(dimension);
    default:
      return std::make_unique<FlatVectorIndex>(dimension);
  }
}

}  // namespace velora

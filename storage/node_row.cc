// NodeRow: packing a node's vector, content and metadata into one block.
#include "storage/node_row.h"

#include <cstring>
#include <string>

namespace velora {

// The fixed fields, the vector's length and the block pointer: one cache line
// on a 64-bit machine.
static_assert(sizeof(void*) != 8 || sizeof(NodeRow) == 64);

namespace {

// Must agree with put_varint byte for byte: pack sizes the block from these lengths and then
// writes without bound checks. Each byte carries seven bits, so 127 takes one byte and 128 takes
// two.
size_t varint_length(uint64_t value) {
  size_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

// Writes the low seven bits first and sets the high bit on every byte but the last, so 300 becomes
// 0xAC 0x02. Returns the position after the last byte, which lets pack chain its writes.
unsigned char* put_varint(unsigned char* out, uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<unsigned char>(value);
  return out;
}

// Blocks are only ever written by put_varint, so no bound check is needed.
const unsigned char* get_varint(const unsigned char* in, uint64_t* value) {
  uint64_t result = 0;
  int shift = 0;
  // Each continued byte adds seven bits above those already read: 0xAC 0x02 gives 44, then 2 << 7,
  // together 300.
  while (*in & 0x80) {
    result |= uint64_t{*in++ & 0x7Fu} << shift;
    shift += 7;
  }
  result |= uint64_t{*in++} << shift;
  *value = result;
  return in;
}

unsigned char* put_bytes(unsigned char* out, std::string_view bytes) {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

}  // namespace

// Decodes the entry at at_ into views of the block and remembers where the following one starts,
// so operator++ need not decode the lengths again. With nothing remaining it reads nothing, which
// is what lets end() hold a null position.
void NodeRowMetadata::iterator::load() {
  if (remaining_ == 0) return;
  uint64_t key_length = 0;
  uint64_t value_length = 0;
  const unsigned char* p = get_varint(at_, &key_length);
  p = get_varint(p, &value_length);
  const char* key = reinterpret_cast<const char*>(p);
  entry_.first = std::string_view(key, key_length);
  entry_.second = std::string_view(key + key_length, value_length);
  next_ = p + key_length + value_length;
}

NodeRowMetadata::iterator& NodeRowMetadata::iterator::operator++() {
  at_ = next_;
  --remaining_;
  // Past the last entry the views are dropped. Equality looks only at remaining_, so this iterator
  // now equals end().
  if (remaining_ == 0) {
    at_ = nullptr;
    entry_ = Entry();
  }
  load();
  return *this;
}

// A linear walk, because entries vary in length and the block holds no index of them.
NodeRowMetadata::iterator NodeRowMetadata::find(std::string_view key) const {
  for (iterator it = begin(); it != end(); ++it) {
    const int order = it->first.compare(key);
    if (order == 0) return it;
    if (order > 0) break;  // entries are in ascending key order
  }
  return end();
}

Metadata NodeRowMetadata::to_metadata() const {
  Metadata metadata;
  // Keys arrive in ascending order, so the end is the right hint and each insertion avoids a
  // search of the tree.
  for (const auto& [key, value] : *this) metadata.emplace_hint(metadata.end(), key, value);
  return metadata;
}

NodeRow::NodeRow(const Node& node)
    : id(node.id),
      incident(node.incident),
      signature(node.signature),
      created_version(node.created_version),
      deleted_version(node.deleted_version),
      lattice(node.lattice),
      is_root(node.is_root),
      is_symptom(node.is_symptom),
      is_impact(node.is_impact),
      defect_type(node.defect_type) {
  pack(node.vector, node.content, node.metadata);
}

NodeRow::NodeRow(const NodeInput& input, uint32_t id, uint64_t created_version)
    : id(id),
      incident(input.incident),
      signature(input.signature),
      created_version(created_version),
      deleted_version(kNeverDeleted),
      lattice(input.lattice),
      is_root(input.is_root),
      is_symptom(input.is_symptom),
      is_impact(input.is_impact),
      defect_type(input.defect_type) {
  pack(input.vector, input.content, input.metadata);
}

// Works in two passes, measuring and then writing; any change to the layout has to be made in
// both, and in the readers. With no vector, content "hi" and one entry "k" = "v", the size is 1 +
// 2 for the content, 1 for the count and 1 + 1 + 1 + 1 for the entry: 8 bytes.
void NodeRow::pack(const std::vector<float>& vector, const std::string& content, const Metadata& metadata) {
  vector_size_ = static_cast<uint32_t>(vector.size());
  if (vector.empty() && content.empty() && metadata.empty()) return;
  size_t bytes = vector.size() * sizeof(float);
  bytes += varint_length(content.size()) + content.size();
  bytes += varint_length(metadata.size());
  for (const auto& [key, value] : metadata) {
    bytes += varint_length(key.size()) + varint_length(value.size()) + key.size() + value.size();
  }
  // The bytes start uninitialised, which is fine because the writes below fill the whole block.
  block_ = std::make_unique_for_overwrite<unsigned char[]>(bytes);
  unsigned char* out = block_.get();
  if (!vector.empty()) std::memcpy(out, vector.data(), vector.size() * sizeof(float));
  out += vector.size() * sizeof(float);
  out = put_varint(out, content.size());
  out = put_bytes(out, content);
  out = put_varint(out, metadata.size());
  for (const auto& [key, value] : metadata) {
    out = put_varint(out, key.size());
    out = put_varint(out, value.size());
    out = put_bytes(out, key);
    out = put_bytes(out, value);
  }
}

// The block's length is not stored, so it is worked out from where the last item ends. With
// metadata present this walks all the entries.
size_t NodeRow::block_bytes() const {
  if (block_ == nullptr) return 0;
  const NodeRowMetadata entries = metadata();
  if (entries.empty()) {
    const std::string_view text = content();
    return static_cast<size_t>(reinterpret_cast<const unsigned char*>(text.data()) + text.size() - block_.get()) +
           1;  // the entry count, a one-byte zero
  }
  const unsigned char* end = nullptr;
  for (const auto& [key, value] : entries) {
    // An empty value still points into the block, so the sum holds for it too; the last pass
    // leaves the block's end.
    end = reinterpret_cast<const unsigned char*>(value.data()) + value.size();
  }
  return static_cast<size_t>(end - block_.get());
}

NodeRow::NodeRow(const NodeRow& other)
    : id(other.id),
      incident(other.incident),
      signature(other.signature),
      created_version(other.created_version),
      deleted_version(other.deleted_version),
      lattice(other.lattice),
      is_root(other.is_root),
      is_symptom(other.is_symptom),
      is_impact(other.is_impact),
      defect_type(other.defect_type),
      vector_size_(other.vector_size_) {
  const size_t bytes = other.block_bytes();
  if (bytes == 0) return;
  block_ = std::make_unique_for_overwrite<unsigned char[]>(bytes);
  // The block holds lengths and bytes but no pointers, so a plain byte copy is a complete row.
  std::memcpy(block_.get(), other.block_.get(), bytes);
}

NodeRow& NodeRow::operator=(const NodeRow& other) {
  // The copy is built first and then moved in, so a failed allocation leaves this row unchanged.
  // Self-assignment is skipped, which also keeps existing views valid.
  if (this != &other) *this = NodeRow(other);
  return *this;
}

std::string_view NodeRow::content() const {
  if (block_ == nullptr) return {};
  uint64_t length = 0;
  const unsigned char* text = get_varint(after_vector(), &length);
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(length)};
}

NodeRowMetadata NodeRow::metadata() const {
  if (block_ == nullptr) return {};
  const std::string_view text = content();
  uint64_t count = 0;
  // The entry count follows the content directly. Even empty content points into the block here,
  // just after its length byte, so its end is a usable position.
  const unsigned char* first =
      get_varint(reinterpret_cast<const unsigned char*>(text.data()) + text.size(), &count);
  return {first, static_cast<size_t>(count)};
}

Node NodeRow::to_node() const {
  Node node;
  node.id = id;
  const std::string_view text = content();
  node.content.assign(text.data(), text.size());
  const std::span<const float> floats = vector();
  node.vector.assign(floats.begin(), floats.end());
  node.signature = signature;
  node.incident = incident;
  node.is_root = is_root;
  node.is_symptom = is_symptom;
  node.is_impact = is_impact;
  node.metadata = metadata().to_metadata();
  node.lattice = lattice;
  node.defect_type = defect_type;
  node.created_version = created_version;
  node.deleted_version = deleted_version;
  return node;
}

}  // namespace velora

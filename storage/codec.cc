// Frame lines, hex and metadata encodings, node and edge payloads (see
// codec.h).
#include "storage/codec.h"

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "storage/float_text.h"
#include "storage/hash.h"
#include "storage/node_row.h"
#include "storage/number_scan.h"
#include "storage/numeric.h"

namespace velora {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";


// The value of every byte as a hex digit, -1 where it is none: a lookup
// instead of three range tests per digit.
constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> values{};
  for (size_t c = 0; c < 256; ++c) {
    int value = -1;
    if (c >= '0' && c <= '9') value = static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') value = static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') value = static_cast<int>(c - 'A' + 10);
    values[c] = static_cast<int8_t>(value);
  }
  return values;
}();

// Splits `text` the way repeated getline calls with `delimiter` do (a final
// delimiter ends the last item without adding an empty one) into `out`,
// which has room for `room` items, without allocating. Returns the count of
// items, or room + 1 when there are more than `room`.
size_t split_items_into(std::string_view text, char delimiter, std::string_view* out, size_t room) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (count == room) return room + 1;
    size_t end = text.find(delimiter, pos);
    if (end == std::string_view::npos) end = text.size();
    out[count++] = text.substr(pos, end - pos);
    pos = end + 1;
  }
  return count;
}

// Appended by length: the iterator-range append takes the string's general
// replace path, and these run several times for every record and frame.
void append_unsigned(std::string* out, uint64_t value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof(buf), value);
  out->append(buf, static_cast<size_t>(result.ptr - buf));
}

void append_signed(std::string* out, int64_t value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof(buf), value);
  out->append(buf, static_cast<size_t>(result.ptr - buf));
}

using numeric::append_fixed6;

// Components in the "%.9g" form (see float_text.h), gathered in a block on
// the stack so the string grows once per block rather than per character.
void append_vector(std::string* out, std::span<const float> vector) {
  char block[2048];
  char* at = block;
  for (size_t i = 0; i < vector.size(); ++i) {
    if (static_cast<size_t>(block + sizeof(block) - at) < kFloat9MaxChars + 1) {
      out->append(block, static_cast<size_t>(at - block));
      at = block;
    }
    if (i > 0) *at++ = ',';
    at = write_float9(at, vector[i]);
  }
  out->append(block, static_cast<size_t>(at - block));
}

// Whether from_chars reads `text` under the same grammar as strtof: an
// optional '-' and then only digits, '.', 'e' and 'E'. Anything else (white
// space, '+', hex, inf and nan forms) goes to strtof itself.
bool plain_decimal(std::string_view text) {
  size_t i = text.empty() || text[0] != '-' ? 0 : 1;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-')) return false;
  }
  return true;
}

// decode_float_component for a component already classified by
// plain_decimal: from_chars rounds correctly as strtof does; where it stops
// early, fails or sees a form whose reading could differ, strtof decides.
bool decode_float_component_as(std::string_view text, bool plain, float* out) {
  if (plain) {
    float value = 0.0F;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc() && result.ptr == text.data() + text.size() &&
        std::isfinite(value)) {
      *out = value;
      return true;
    }
  }
  return decode_float_component_strtof(text, out);
}

// The common component, [-]digits[.digits] up to the next comma or `end`,
// read without the general conversion: with at most 2^53 as its digits and
// at most 22 decimals, the digits and the power of ten are exact doubles, so
// their quotient is the text's value correctly rounded to a double, and a
// normal float. Rounding that double to a float gives the correctly rounded
// float, as strtof does, unless the double lies exactly halfway between two
// floats (the rounding to double may have moved it there): such a value is
// left to the general reading, as is every other form. On success `*stop` is
// the comma or `end` after the component.
bool short_decimal_float(const char* p, const char* end, float* out, const char** stop) {
  constexpr int kMostDigits = 19;  // below 2^64 whatever the digits
  constexpr int kMostDecimals = 22;
  constexpr double kPowersOfTen[kMostDecimals + 1] = {
      1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  uint64_t digits = 0;
  int digit_count = 0;
  int decimals = 0;
  bool point = false;
  for (; p != end && *p != ','; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      if (++digit_count > kMostDigits) return false;
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
      decimals += point ? 1 : 0;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (digit_count == 0 || digits > (uint64_t{1} << 53) || decimals > kMostDecimals) return false;
  const double value = static_cast<double>(digits) / kPowersOfTen[decimals];
  // A float carries 29 fewer significand bits than a double: halfway
  // between two floats is a one followed by 28 zeros in those bits.
  constexpr uint64_t kDroppedBits = (uint64_t{1} << 29) - 1;
  if ((std::bit_cast<uint64_t>(value) & kDroppedBits) == (uint64_t{1} << 28)) return false;
  const float rounded = static_cast<float>(value);
  *out = negative ? -rounded : rounded;
  *stop = p;
  return true;
}

// A component is valid when strtof reads all of it and the value is finite.
// An underflow range error is accepted: the writer prints subnormal
// components, and strtof flags those as underflow although nine digits bring
// back the exact value.
bool decode_vector(std::string_view text, std::vector<float>* out) {
  out->clear();
  if (text.empty()) return true;
  // from_chars reads each component straight from the field. Where it reads
  // a whole component (up to the next comma or the end) to a finite value,
  // the text is a plain decimal that strtof rounds the same way; anything
  // else (another form, a range error, stray characters) is decided by
  // strtof over the component. The values gather in a reused buffer so the
  // stored vector is allocated once, at its exact size.
  thread_local std::vector<float> values;
  values.clear();
  const char* p = text.data();
  const char* const end = p + text.size();
  while (true) {
    float value = 0.0F;
    const char* stop = nullptr;
    if (short_decimal_float(p, end, &value, &stop)) {
      values.push_back(value);
      if (stop == end || stop + 1 == end) break;
      p = stop + 1;
      continue;
    }
    const auto result = std::from_chars(p, end, value);
    stop = result.ptr;
    if (result.ec != std::errc() || (stop != end && *stop != ',') || !std::isfinite(value)) {
      const void* comma = std::memchr(p, ',', static_cast<size_t>(end - p));
      stop = comma == nullptr ? end : static_cast<const char*>(comma);
      if (!decode_float_component_strtof(std::string_view(p, static_cast<size_t>(stop - p)), &value)) {
        return false;
      }
    }
    values.push_back(value);
    // A single comma at the very end ends the list without a component.
    if (stop == end || stop + 1 == end) break;
    p = stop + 1;
  }
  out->assign(values.begin(), values.end());
  return true;
}

// "none" or empty: no coordinate; otherwise exactly "q,r,layer".
bool decode_lattice(std::string_view text, std::optional<LatticeCoord>* out) {
  out->reset();
  if (text.empty() || text == "none") return true;
  std::string_view parts[3];
  if (split_items_into(text, ',', parts, 3) != 3) return false;
  int values[3];
  for (size_t i = 0; i < 3; ++i) {
    if (!scan_stoi(parts[i], &values[i])) return false;
  }
  *out = LatticeCoord{values[0], values[1], values[2]};
  return true;
}

// A field of nothing but digits, at most `most` of them (no more than 20):
// its value, as the general readers give it for such a text. Nearly every
// number in a file has this form; the rest (white space, signs, trailing
// characters, values past 64 bits) go to the general readers.
inline bool plain_digits(std::string_view text, size_t most, uint64_t* out) {
  if (text.empty() || text.size() > most) return false;
  constexpr size_t kSafeDigits = 19;  // below 2^64 whatever they are
  const size_t head = std::min(text.size(), kSafeDigits);
  uint64_t value = 0;
  for (size_t i = 0; i < head; ++i) {
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(text[i])) - unsigned{'0'};
    if (digit > 9) return false;
    value = value * 10 + digit;
  }
  if (text.size() > head) {  // a twentieth digit, the only one that can overflow
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(text[head])) - unsigned{'0'};
    if (digit > 9 || value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

constexpr size_t kPlainDigitsMost = 20;  // every 64-bit value
constexpr size_t kPlainIntDigitsMost = 9;  // below 2^31

// Field readers: ids and the incident keep the low 32 bits, enumerations the
// low 8 bits.
Status read_u32(std::string_view text, uint32_t* out) {
  uint64_t plain = 0;
  if (plain_digits(text, kPlainDigitsMost, &plain)) {
    *out = static_cast<uint32_t>(plain);
    return Status::Ok();
  }
  unsigned long value = 0;
  if (!scan_stoul(text, &value)) return number_parse_error("stoul");
  *out = static_cast<uint32_t>(value);
  return Status::Ok();
}

Status read_u64(std::string_view text, uint64_t* out) {
  if (plain_digits(text, kPlainDigitsMost, out)) return Status::Ok();
  unsigned long long value = 0;
  if (!scan_stoull(text, &value)) return number_parse_error("stoull");
  *out = static_cast<uint64_t>(value);
  return Status::Ok();
}

template <typename Enum>
Status read_enum(std::string_view text, Enum* out) {
  uint64_t plain = 0;
  if (plain_digits(text, kPlainIntDigitsMost, &plain)) {
    *out = static_cast<Enum>(static_cast<uint8_t>(plain));
    return Status::Ok();
  }
  int value = 0;
  if (!scan_stoi(text, &value)) return number_parse_error("stoi");
  *out = static_cast<Enum>(static_cast<uint8_t>(value));
  return Status::Ok();
}

Status read_double(std::string_view text, double* out) {
  if (!scan_stod(text, out)) return number_parse_error("stod");
  return Status::Ok();
}

}  // namespace

// --- frames ---

void append_frame(std::string* out, std::string_view payload) {
  append_frame(out, payload, fnv1a64(payload));
}

void append_frame(std::string* out, std::string_view payload, uint64_t checksum) {
  append_unsigned(out, payload.size());
  out->push_back('|');
  append_unsigned(out, checksum);
  out->push_back('|');
  out->append(payload);
  out->push_back('\n');
}

std::string make_frame(std::string_view payload) {
  std::string line;
  line.reserve(payload.size() + 32);
  append_frame(&line, payload);
  return line;
}

bool parse_frame_line(std::string_view line, std::string* payload_out) {
  std::string_view payload;
  if (!parse_frame_view(line, &payload)) return false;
  payload_out->assign(payload);
  return true;
}

bool parse_frame_view(std::string_view line, std::string_view* payload_out) {
  std::string_view payload;
  uint64_t checksum = 0;
  if (!parse_frame_header(line, &payload, &checksum)) return false;
  if (fnv1a64(payload) != checksum) return false;
  *payload_out = payload;
  return true;
}

bool parse_frame_header(std::string_view line, std::string_view* payload_out,
                        uint64_t* checksum_out) {
  if (line.empty()) return false;
  const size_t first_bar = line.find('|');
  if (first_bar == std::string_view::npos || first_bar + 1 == line.size()) return false;
  const size_t second_bar = line.find('|', first_bar + 1);
  if (second_bar == std::string_view::npos) return false;

  const std::string_view length_text = line.substr(0, first_bar);
  const std::string_view checksum_text = line.substr(first_bar + 1, second_bar - first_bar - 1);
  uint64_t length = 0;
  uint64_t checksum = 0;
  if (!plain_digits(length_text, kPlainDigitsMost, &length)) {
    unsigned long long value = 0;
    if (!scan_stoull(length_text, &value)) return false;
    length = value;
  }
  if (!plain_digits(checksum_text, kPlainDigitsMost, &checksum)) {
    unsigned long long value = 0;
    if (!scan_stoull(checksum_text, &value)) return false;
    checksum = value;
  }
  const std::string_view payload = line.substr(second_bar + 1);
  if (length != payload.size()) return false;
  *payload_out = payload;
  *checksum_out = checksum;
  return true;
}

// --- byte encodings ---

namespace {

// Appends the two lower-case hex digits of every byte. The output grows once
// and is written through a pointer: per-byte push_back checks capacity twice
// a byte, and this runs over every metadata key and value of every record.
// Both digits of every byte value side by side, so a byte costs one copy.
constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> pairs{};
  for (size_t b = 0; b < 256; ++b) {
    pairs[2 * b] = kHexDigits[b >> 4];
    pairs[2 * b + 1] = kHexDigits[b & 0x0f];
  }
  return pairs;
}();

// Writes the digits of `bytes` at `dst`; returns the end of what it wrote.
// Four bytes a round and unsigned indexes keep the loop to a load, a table
// load and a store per byte.
char* write_hex(char* dst, std::string_view bytes) {
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  size_t i = 0;
  for (; i + 4 <= size; i += 4, dst += 8) {
    std::memcpy(dst, &kHexPairs[2 * size_t{src[i]}], 2);
    std::memcpy(dst + 2, &kHexPairs[2 * size_t{src[i + 1]}], 2);
    std::memcpy(dst + 4, &kHexPairs[2 * size_t{src[i + 2]}], 2);
    std::memcpy(dst + 6, &kHexPairs[2 * size_t{src[i + 3]}], 2);
  }
  for (; i < size; ++i, dst += 2) std::memcpy(dst, &kHexPairs[2 * size_t{src[i]}], 2);
  return dst;
}

void append_hex(std::string* out, std::string_view bytes) {
  const size_t start = out->size();
  out->resize(start + bytes.size() * 2);
  write_hex(out->data() + start, bytes);
}

// The metadata text appended to `out` without a temporary string per entry.
// Its length is known from the entries, so the output grows once for the
// whole text rather than once per key and value.
template <typename Entries>
void append_metadata(std::string* out, const Entries& metadata) {
  if (metadata.empty()) return;
  size_t length = metadata.size() - 1;  // the ';' between entries
  for (const auto& [key, value] : metadata) length += 2 * (key.size() + value.size()) + 1;
  const size_t start = out->size();
  out->resize(start + length);
  char* dst = out->data() + start;
  bool first = true;
  for (const auto& [key, value] : metadata) {
    if (!first) *dst++ = ';';
    first = false;
    dst = write_hex(dst, key);
    *dst++ = '=';
    dst = write_hex(dst, value);
  }
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string text;
  append_hex(&text, bytes);
  return text;
}

bool hex_decode(std::string_view text, std::string* bytes_out) {
  if (text.size() % 2 != 0) return false;
  // Sized once and written through a pointer; a bad digit cuts the output
  // back to the bytes before it.
  const size_t size = text.size() / 2;
  bytes_out->resize(size);
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  char* dst = bytes_out->data();
  for (size_t i = 0; i < size; ++i) {
    const int high = kHexValues[src[2 * i]];
    const int low = kHexValues[src[2 * i + 1]];
    if ((high | low) < 0) {
      bytes_out->resize(i);
      return false;
    }
    dst[i] = static_cast<char>((high << 4) | low);
  }
  return true;
}

std::string serialize_metadata(const Metadata& metadata) {
  std::string text;
  append_metadata(&text, metadata);
  return text;
}

bool parse_metadata(std::string_view text, Metadata* metadata_out) {
  metadata_out->clear();
  // Items split as split_items_into does, taken one at a time. The writer lists
  // keys in order, so an entry normally goes in at the end, its strings
  // moved rather than copied; a key out of order or repeated takes the
  // general path, where a repeated key keeps its last value.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) return false;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    std::string key;
    std::string value;
    if (!hex_decode(item.substr(0, eq), &key)) return false;
    if (!hex_decode(item.substr(eq + 1), &value)) return false;
    if (metadata_out->empty() || metadata_out->rbegin()->first < key) {
      metadata_out->emplace_hint(metadata_out->end(), std::move(key), std::move(value));
    } else {
      (*metadata_out)[std::move(key)] = std::move(value);
    }
  }
  return true;
}

// --- payloads ---

std::string node_payload(const Node& node, std::string_view prefix) {
  std::string p;
  p.reserve(prefix.size() + 96 + node.content.size() * 2 + node.vector.size() * 16);
  append_node_payload(&p, node, prefix);
  return p;
}

namespace {

// A node's variable fields, whether held as members (Node, NodeInput) or
// packed in a row's block (NodeRow).
template <typename Row>
const std::string& content_of(const Row& node) {
  return node.content;
}
template <typename Row>
const std::vector<float>& vector_of(const Row& node) {
  return node.vector;
}
template <typename Row>
const Metadata& metadata_of(const Row& node) {
  return node.metadata;
}
std::string_view content_of(const NodeRow& row) { return row.content(); }
std::span<const float> vector_of(const NodeRow& row) { return row.vector(); }
NodeRowMetadata metadata_of(const NodeRow& row) { return row.metadata(); }

// The node payload of a stored row or of an input given its id and versions:
// both carry the other fields under the same names.
template <typename Row>
void append_node_fields(std::string* out, const Row& node, uint32_t id, uint64_t created_version,
                        uint64_t deleted_version, std::string_view prefix) {
  std::string& p = *out;
  p.append(prefix);
  p.push_back('\t');
  append_unsigned(&p, id);
  p.push_back('\t');
  append_unsigned(&p, created_version);
  p.push_back('\t');
  append_unsigned(&p, deleted_version);
  p.push_back('\t');
  append_unsigned(&p, node.signature);
  p.push_back('\t');
  append_unsigned(&p, node.incident);
  p.push_back('\t');
  p.push_back(node.is_root ? '1' : '0');
  p.push_back('\t');
  p.push_back(node.is_symptom ? '1' : '0');
  p.push_back('\t');
  p.push_back(node.is_impact ? '1' : '0');
  p.push_back('\t');
  append_hex(&p, content_of(node));
  p.push_back('\t');
  append_vector(&p, vector_of(node));
  p.push_back('\t');
  if (node.lattice.has_value()) {
    append_signed(&p, node.lattice->q);
    p.push_back(',');
    append_signed(&p, node.lattice->r);
    p.push_back(',');
    append_signed(&p, node.lattice->layer);
  } else {
    p += "none";
  }
  p.push_back('\t');
  append_unsigned(&p, static_cast<uint8_t>(node.defect_type));
  p.push_back('\t');
  append_metadata(&p, metadata_of(node));
}

}  // namespace

void append_node_payload(std::string* out, const Node& node, std::string_view prefix) {
  append_node_fields(out, node, node.id, node.created_version, node.deleted_version, prefix);
}

void append_node_payload(std::string* out, const NodeInput& input, uint32_t id, uint64_t created_version,
                         std::string_view prefix) {
  append_node_fields(out, input, id, created_version, kNeverDeleted, prefix);
}

void append_node_payload(std::string* out, const NodeRow& row, std::string_view prefix) {
  append_node_fields(out, row, row.id, row.created_version, row.deleted_version, prefix);
}

std::string edge_payload(const Edge& edge, std::string_view prefix) {
  std::string p;
  p.reserve(prefix.size() + 128);
  append_edge_payload(&p, edge, prefix);
  return p;
}

void append_edge_payload(std::string* out, const Edge& edge, std::string_view prefix) {
  std::string& p = *out;
  p.append(prefix);
  p.push_back('\t');
  append_unsigned(&p, edge.id);
  p.push_back('\t');
  append_unsigned(&p, edge.from);
  p.push_back('\t');
  append_unsigned(&p, edge.to);
  p.push_back('\t');
  append_unsigned(&p, static_cast<uint8_t>(edge.origin));
  p.push_back('\t');
  append_unsigned(&p, static_cast<uint8_t>(edge.role));
  p.push_back('\t');
  append_fixed6(&p, edge.confidence);
  p.push_back('\t');
  append_unsigned(&p, edge.created_version);
  p.push_back('\t');
  append_unsigned(&p, edge.deleted_version);
  p.push_back('\t');
  append_unsigned(&p, static_cast<uint8_t>(edge.bond_type));
  p.push_back('\t');
  append_unsigned(&p, static_cast<uint8_t>(edge.defect_type));
  p.push_back('\t');
  append_unsigned(&p, static_cast<uint8_t>(edge.layer_coupling));
  p.push_back('\t');
  append_fixed6(&p, edge.bond_strength);
  p.push_back('\t');
  append_metadata(&p, edge.metadata);
}

std::vector<std::string> split_tabs(std::string_view payload) {
  std::vector<std::string> fields;
  size_t pos = 0;
  while (true) {
    const size_t tab = payload.find('\t', pos);
    if (tab == std::string_view::npos) {
      fields.emplace_back(payload.substr(pos));
      return fields;
    }
    fields.emplace_back(payload.substr(pos, tab - pos));
    pos = tab + 1;
  }
}

void split_tab_views(std::string_view payload, FieldViews* fields) {
  fields->clear();
  size_t pos = 0;
  while (true) {
    const size_t tab = payload.find('\t', pos);
    if (tab == std::string_view::npos) {
      fields->push_back(payload.substr(pos));
      return;
    }
    fields->push_back(payload.substr(pos, tab - pos));
    pos = tab + 1;
  }
}

namespace {
FieldViews views_of(const std::vector<std::string>& fields) {
  return FieldViews(fields.begin(), fields.end());
}
}  // namespace

Status parse_node_record(const std::vector<std::string>& fields, Node* out) {
  return parse_node_record(views_of(fields), out);
}

Status parse_edge_record(const std::vector<std::string>& fields, Edge* out) {
  return parse_edge_record(views_of(fields), out);
}

Status parse_delete_record(const std::vector<std::string>& fields, uint32_t* node_id,
                           uint64_t* version) {
  return parse_delete_record(views_of(fields), node_id, version);
}

Status parse_node_record(const FieldViews& fields, Node* out) {
  if (fields.size() != 12 && fields.size() != 14) {
    return corruption("bad node record field count");
  }
  const bool full = fields.size() == 14;
  Node node;
  Status s;
  if (!(s = read_u32(fields[1], &node.id)).ok()) return s;
  if (!(s = read_u64(fields[2], &node.created_version)).ok()) return s;
  if (!(s = read_u64(fields[3], &node.deleted_version)).ok()) return s;
  if (!(s = read_u64(fields[4], &node.signature)).ok()) return s;
  if (!(s = read_u32(fields[5], &node.incident)).ok()) return s;
  node.is_root = fields[6] == "1";
  node.is_symptom = fields[7] == "1";
  node.is_impact = fields[8] == "1";
  if (!hex_decode(fields[9], &node.content)) return corruption("bad content encoding");
  if (!decode_vector(fields[10], &node.vector)) return corruption("bad vector encoding");
  if (full) {
    if (!decode_lattice(fields[11], &node.lattice)) return corruption("bad lattice encoding");
    if (!(s = read_enum(fields[12], &node.defect_type)).ok()) return s;
  }
  if (!parse_metadata(fields.back(), &node.metadata)) {
    return corruption("bad metadata encoding");
  }
  *out = std::move(node);
  return Status::Ok();
}

Status parse_edge_record(const FieldViews& fields, Edge* out) {
  if (fields.size() != 10 && fields.size() != 14) {
    return corruption("bad edge record field count");
  }
  const bool full = fields.size() == 14;
  Edge edge;
  Status s;
  if (!(s = read_u32(fields[1], &edge.id)).ok()) return s;
  if (!(s = read_u32(fields[2], &edge.from)).ok()) return s;
  if (!(s = read_u32(fields[3], &edge.to)).ok()) return s;
  if (!(s = read_enum(fields[4], &edge.origin)).ok()) return s;
  if (!(s = read_enum(fields[5], &edge.role)).ok()) return s;
  if (!(s = read_double(fields[6], &edge.confidence)).ok()) return s;
  if (!(s = read_u64(fields[7], &edge.created_version)).ok()) return s;
  if (!(s = read_u64(fields[8], &edge.deleted_version)).ok()) return s;
  if (full) {
    if (!(s = read_enum(fields[9], &edge.bond_type)).ok()) return s;
    if (!(s = read_enum(fields[10], &edge.defect_type)).ok()) return s;
    if (!(s = read_enum(fields[11], &edge.layer_coupling)).ok()) return s;
    if (!(s = read_double(fields[12], &edge.bond_strength)).ok()) return s;
  }
  if (!parse_metadata(fields.back(), &edge.metadata)) return corruption("bad edge metadata");
  *out = std::move(edge);
  return Status::Ok();
}

Status parse_delete_record(const FieldViews& fields, uint32_t* node_id, uint64_t* version) {
  if (fields.size() != 3) return corruption("bad delete node record");
  uint32_t id = 0;
  uint64_t at = 0;
  Status s;
  if (!(s = read_u32(fields[1], &id)).ok()) return s;
  if (!(s = read_u64(fields[2], &at)).ok()) return s;
  *node_id = id;
  *version = at;
  return Status::Ok();
}

bool decode_float_component_strtof(std::string_view text, float* out) {
  if (text.empty()) return false;
  ClassicNumericScope classic;
  const std::string component(text);  // strtof needs a terminated string
  char* stop = nullptr;
  const float value = std::strtof(component.c_str(), &stop);
  if (stop != component.c_str() + component.size()) return false;
  if (!std::isfinite(value)) return false;  // "inf", "nan", or overflow
  *out = value;
  return true;
}

bool decode_float_component(std::string_view text, float* out) {
  const char* const end = text.data() + text.size();
  const char* stop = nullptr;
  float value = 0.0F;
  if (short_decimal_float(text.data(), end, &value, &stop) && stop == end) {
    *out = value;
    return true;
  }
  return decode_float_component_as(text, plain_decimal(text), out);
}

Status number_parse_error(std::string_view conversion) {
  return corruption("parse error: " + std::string(conversion));
}

}  // namespace velora

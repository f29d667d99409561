// The strict JSON reader: recursive descent with a depth bound, numbers kept
// as literal text, strings decoded to UTF-8, and one positioned message for
// the first problem found.
#include "server/json_document.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/json_document_internal.h"

namespace velora::server {

namespace json_internal {

// Accepts ASCII digits only, whatever the locale. Callers test for a negative result before adding
// the digit to an unsigned value.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte's high bits tell the sequence length, and each later byte carries six bits under a
// 0x80 mark. U+20AC takes the three-byte branch: 0xE0|2, 0x80|0x02, 0x80|0x2C, giving E2 82 AC.
// Surrogates are not checked here, so callers must have combined or refused them first.
void append_utf8(std::string* out, uint32_t code_point) {
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace json_internal

namespace {

using json_internal::is_json_space;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a plain run inside a string: the closing quote, the escape
// and the control characters.
struct StringStops {
  // Indexed by the byte as unsigned, since a plain char may be negative. Entries from 0x80 up stay
  // false, so multi-byte UTF-8 text counts as plain and is copied in runs.
  bool stop[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStringStops;

// The end of the run of plain string bytes from `at`: eight bytes at a time
// while none of them is a stop, then byte by byte.
size_t plain_run_end(const std::string& input, size_t at) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  // Nonzero exactly when some byte of the word is zero: taking 1 from a zero byte sets its top
  // bit, and ~word drops bytes whose top bit was already set. A borrow can also mark a
  // neighbouring byte, so the result answers whether there is one, not where.
  const auto has_zero_byte = [](uint64_t word) { return (word - kOnes) & ~word & kHighs; };
  // The subtraction is unsigned, so `at` must not be past the end of the input.
  while (input.size() - at >= 8) {
    uint64_t word = 0;
    // memcpy because `at` can be any offset, and a direct eight-byte load could be misaligned.
    std::memcpy(&word, input.data() + at, 8);
    // 0x1F - 0x20 wraps to 0xFF and is flagged, 'A' (0x41) gives 0x21 and is not, and 0xC3 is
    // masked out by ~word.
    const uint64_t controls = (word - kOnes * 0x20) & ~word & kHighs;  // some byte below 0x20
    // XOR with a repeated character turns each matching byte into zero. A hit only ends the fast
    // loop; the byte loop below then finds the exact position.
    if ((has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\')) | controls) != 0) break;
    at += 8;
  }
  while (at < input.size() && !kStringStops.stop[static_cast<unsigned char>(input[at])]) ++at;
  return at;
}

// Byte-wise key order, as std::string compares; most keys differ in their
// first byte, which is checked without a call.
bool key_less(std::string_view a, std::string_view b) {
  // The comparison must be unsigned to agree with the string_view order that JsonMembers::find
  // searches by. With signed chars a key starting with 0xC3 would sort before "a", and the binary
  // search could miss it.
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a == b));
}

static_assert(sizeof(JsonDocumentValue) <= 16, "a value is a kind, a flag, a count and a pointer");

// Small enough that a block is never a separate mapping of its own, large
// enough that a 1 MB body needs a few dozen.
constexpr size_t kJsonArenaBlockBytes = 64 * 1024;

// Objects with more members than this find duplicates through a hash set
// rather than by comparing with every earlier key.
constexpr size_t kLinearDuplicateScan = 16;

// Takes the next list of `lists` for the container being read and gives it
// back empty when the container is done, whether it succeeded or not.
template <typename List>
struct OpenList {
  // *open is both the number of lists in use and the index of the next free one. With two
  // containers open the third takes index 2, and a new list is added only if that nesting was not
  // reached before.
  OpenList(std::deque<List>* lists, uint64_t* open) : open_count(open) {
    if (*open == lists->size()) lists->emplace_back();
    list = &(*lists)[(*open)++];
  }
  // clear() keeps the capacity for the next container at this nesting. Containers close in reverse
  // order of opening, so lowering the count releases exactly this list.
  ~OpenList() {
    list->clear();
    --*open_count;
  }
  // A copy would lower the open count twice for one list.
  OpenList(const OpenList&) = delete;
  OpenList& operator=(const OpenList&) = delete;

  List* list;
  uint64_t* open_count;
};

}  // namespace

// Expects a size already rounded to a multiple of 8, as allocate() passes it; otherwise free_start
// would lose its alignment. Growth of `blocks` moves only the owning pointers, so addresses handed
// out earlier stay valid.
char* JsonArena::allocate_in_new_block(size_t rounded_bytes) {
  // Big lists get a block of their own, so the open block keeps its room.
  if (rounded_bytes > kJsonArenaBlockBytes / 4) {
    // Returns without touching free_start or free_bytes, so small requests go on filling the block
    // that was open before.
    return blocks.emplace_back(std::make_unique_for_overwrite<char[]>(rounded_bytes)).get();
  }
  blocks.emplace_back(std::make_unique_for_overwrite<char[]>(kJsonArenaBlockBytes));
  // Whatever was left in the previous open block is given up. A 24-byte request here leaves 65512
  // bytes free.
  free_start = blocks.back().get() + rounded_bytes;
  free_bytes = kJsonArenaBlockBytes - rounded_bytes;
  return blocks.back().get();
}

// Reports `pos` as it stands at the call, so the offset depends on what the caller has consumed:
// an unknown escape letter is reported one byte after the letter. The false result lets callers
// write `return fail(...)`.
bool JsonDocumentParser::fail(const std::string& message) {
  if (error != nullptr) *error = message + " at byte " + std::to_string(pos);
  return false;
}

void JsonDocumentParser::skip_more_space() {
  while (pos < input.size() && is_json_space(input[pos])) ++pos;
}

// The copy makes the result independent of both the input and the `decoded` buffer, which the next
// escaped string overwrites.
std::string_view JsonDocumentParser::store(const char* bytes, size_t size) {
  if (size == 0) return {};
  char* const copy = document->storage.allocate(size);
  std::memcpy(copy, bytes, size);
  return {copy, size};
}

// Clears *out before reading, so it can be reused for a second parse. Bytes after the value are
// not looked at: `pos` is left there for the caller to compare with the input size.
bool JsonDocumentParser::parse_value(JsonDocumentValue* out, uint64_t depth) {
  if (out == nullptr) return fail("missing JSON output");
  if (!can_store()) return false;
  if (depth > kMaxJsonDepth) return fail("JSON nesting is too deep");
  skip_space();
  if (pos >= input.size()) return fail("unexpected end of JSON");
  *out = JsonDocumentValue();
  return parse_fresh_value(out, depth);
}

// Picks the reader from the first byte. `out` must be default-valued, because the false and null
// branches rely on its initial fields. Depth 16 is still read and 17 is refused before the value
// is looked at, so the bound applies to scalars as well as containers.
bool JsonDocumentParser::parse_fresh_value(JsonDocumentValue* out, uint64_t depth) {
  if (depth > kMaxJsonDepth) return fail("JSON nesting is too deep");
  skip_space();
  if (pos >= input.size()) return fail("unexpected end of JSON");
  const char c = input[pos];
  if (c == '"') {
    std::string_view text;
    if (!parse_string(&text)) return false;
    out->kind = JsonKind::json_string;
    out->data_kind = JsonKind::json_string;
    out->data = text.data();
    out->count = static_cast<uint32_t>(text.size());
    return true;
  }
  if (c == '-' || is_digit(c)) return parse_number(out);
  if (c == '[') return parse_array(out, depth);
  if (c == '{') return parse_object(out, depth);
  const std::string_view rest = std::string_view(input).substr(pos);
  // Only the prefix is compared. In [truex] the word is taken as true, and the 'x' then fails the
  // array's separator check.
  if (rest.starts_with("true")) {
    out->kind = JsonKind::json_bool;
    out->bool_value = true;
    pos += 4;
    return true;
  }
  if (rest.starts_with("false")) {
    out->kind = JsonKind::json_bool;
    pos += 5;
    return true;
  }
  if (rest.starts_with("null")) {
    pos += 4;
    return true;
  }
  return fail("invalid JSON value");
}

// The caller must have seen the '{', which is skipped unchecked. Members gather in a scratch list,
// then are sorted and copied to the arena in one piece; `out` gets its data only after the whole
// object was read.
bool JsonDocumentParser::parse_object(JsonDocumentValue* out, uint64_t depth) {
  if (out == nullptr) return fail("missing JSON output");
  if (!can_store()) return false;
  out->kind = JsonKind::json_object;
  ++pos;  // '{'
  skip_space();
  // No storage is used for an empty object: data_kind stays json_null and members() comes back
  // empty.
  if (pos < input.size() && input[pos] == '}') {
    ++pos;
    return true;
  }
  OpenList<std::vector<JsonMember>> open(&member_lists, &open_objects);
  std::vector<JsonMember>& entries = *open.list;
  // Members already present stay, and count for duplicates.
  const JsonMembers kept = out->members();
  entries.assign(kept.begin(), kept.end());
  std::unordered_set<std::string_view> seen;
  for (;;) {
    // This reference stays good while the value is read, since nested objects fill other lists of
    // the deque.
    JsonMember& entry = entries.emplace_back();
    if (!parse_string(&entry.first)) return false;
    skip_space();
    if (pos >= input.size() || input[pos] != ':') return fail("expected ':' after object key");
    ++pos;
    skip_space();
    if (!parse_fresh_value(&entry.second, depth + 1)) return false;
    // Checked after the value, so an error inside it is reported first.
    const size_t earlier = entries.size() - 1;
    // The first 16 members cost at most 120 key comparisons in total. The 17th has 16 before it
    // and switches to the set.
    if (earlier < kLinearDuplicateScan) {
      for (size_t i = 0; i < earlier; ++i) {
        if (same_key(entries[i].first, entry.first)) return fail("duplicate object key");
      }
    } else {
      // Runs once, on the first member past the limit, to catch up with the earlier keys. The set
      // holds views of arena bytes, so it survives `entries` being reallocated.
      if (seen.empty()) {
        for (size_t i = 0; i < earlier; ++i) seen.insert(entries[i].first);
      }
      if (!seen.insert(entry.first).second) return fail("duplicate object key");
    }
    skip_space();
    if (pos >= input.size()) return fail("expected ',' or '}' in object");
    if (input[pos] == '}') {
      ++pos;
      break;
    }
    if (input[pos] != ',') return fail("expected ',' or '}' in object");
    ++pos;
    // The loop goes back to parse_string, so a trailing comma as in {"a":1,} fails with "expected
    // JSON string".
    skip_space();
  }
  const auto by_key = [](const JsonMember& a, const JsonMember& b) { return key_less(a.first, b.first); };
  // find() needs this order for its binary search. Keys are unique by now, so an unstable sort
  // gives one definite result.
  if (!std::is_sorted(entries.begin(), entries.end(), by_key)) std::sort(entries.begin(), entries.end(), by_key);
  auto* const sorted = reinterpret_cast<JsonMember*>(document->storage.allocate(entries.size() * sizeof(JsonMember)));
  // The arena frees raw bytes without running destructors, which works because members hold only
  // views and plain fields.
  std::uninitialized_copy(entries.begin(), entries.end(), sorted);
  out->data_kind = JsonKind::json_object;
  out->data = sorted;
  out->count = static_cast<uint32_t>(entries.size());
  return true;
}

// Works like parse_object, with the '[' already seen by the caller, but keeps the elements in
// input order and needs no key checks.
bool JsonDocumentParser::parse_array(JsonDocumentValue* out, uint64_t depth) {
  if (out == nullptr) return fail("missing JSON output");
  if (!can_store()) return false;
  out->kind = JsonKind::json_array;
  ++pos;  // '['
  skip_space();
  if (pos < input.size() && input[pos] == ']') {
    ++pos;
    return true;
  }
  OpenList<std::vector<JsonDocumentValue>> open(&element_lists, &open_arrays);
  std::vector<JsonDocumentValue>& items = *open.list;
  // Elements already present stay ahead of the new ones.
  const std::span<const JsonDocumentValue> kept = out->elements();
  items.assign(kept.begin(), kept.end());
  for (;;) {
    // The new element is filled in place; nested arrays use other lists, so it does not move
    // meanwhile. After a trailing comma, as in [1,], this call meets the ']' and fails with
    // "invalid JSON value".
    if (!parse_fresh_value(&items.emplace_back(), depth + 1)) return false;
    skip_space();
    if (pos >= input.size() || (input[pos] != ',' && input[pos] != ']')) {
      return fail("expected ',' or ']' in array");
    }
    if (input[pos] == ']') {
      ++pos;
      break;
    }
    ++pos;
    skip_space();
  }
  auto* const stored =
      reinterpret_cast<JsonDocumentValue*>(document->storage.allocate(items.size() * sizeof(JsonDocumentValue)));
  std::uninitialized_copy(items.begin(), items.end(), stored);
  out->data_kind = JsonKind::json_array;
  out->data = stored;
  out->count = static_cast<uint32_t>(items.size());
  return true;
}

// Checks the grammar and converts nothing, so long integers lose no digits and 1.50 stays "1.50".
// Forms such as "1." and "1e" are refused.
bool JsonDocumentParser::parse_number(JsonDocumentValue* out) {
  const uint64_t start = pos;
  if (pos < input.size() && input[pos] == '-') ++pos;
  if (pos >= input.size() || !is_digit(input[pos])) return fail("invalid JSON number");
  // For 01 only the "0" is consumed; inside an array the "1" then fails the separator check.
  if (input[pos] == '0') {
    ++pos;  // a leading zero ends the integer part
  } else {
    while (pos < input.size() && is_digit(input[pos])) ++pos;
  }
  if (pos < input.size() && input[pos] == '.') {
    ++pos;
    if (pos >= input.size() || !is_digit(input[pos])) return fail("invalid JSON fraction");
    while (pos < input.size() && is_digit(input[pos])) ++pos;
  }
  if (pos < input.size() && (input[pos] == 'e' || input[pos] == 'E')) {
    ++pos;
    if (pos < input.size() && (input[pos] == '+' || input[pos] == '-')) ++pos;
    if (pos >= input.size() || !is_digit(input[pos])) return fail("invalid JSON exponent");
    while (pos < input.size() && is_digit(input[pos])) ++pos;
  }
  const std::string_view text = store(input.data() + start, pos - start);
  out->kind = JsonKind::json_number;
  out->data_kind = JsonKind::json_number;
  out->data = text.data();
  out->count = static_cast<uint32_t>(text.size());
  return true;
}

// Leaves `pos` after the four digits: 00e9 gives 14 * 16 + 9 = 233. After a bad digit `pos` is
// just past it.
bool JsonDocumentParser::parse_hex_quad(uint32_t* out) {
  if (input.size() - pos < 4) return fail("truncated unicode escape");
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = json_internal::hex_digit_value(input[pos++]);
    if (digit < 0) return fail("invalid unicode escape");
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  *out = value;
  return true;
}

bool JsonDocumentParser::parse_string(std::string_view* out) {
  if (!can_store()) return false;
  if (pos >= input.size() || input[pos] != '"') return fail("expected JSON string");
  ++pos;
  const uint64_t plain_start = pos;
  pos = plain_run_end(input, pos);
  // Most strings hold no escape: copied straight from the input.
  if (pos < input.size() && input[pos] == '"') {
    *out = store(input.data() + plain_start, pos - plain_start);
    ++pos;
    return true;
  }
  // One buffer serves every string, since reading a string never starts another. assign() drops
  // the previous contents.
  decoded.assign(input, plain_start, pos - plain_start);
  // Each turn starts at a stop byte or at the end of the input, because plain_run_end has just
  // consumed everything else.
  for (;;) {
    if (pos >= input.size()) return fail("unterminated JSON string");
    const char c = input[pos++];
    if (c == '"') {
      *out = store(decoded.data(), decoded.size());
      return true;
    }
    // A stop byte that is neither quote nor backslash can only be a control character.
    if (c != '\\') return fail("unescaped control character in string");
    if (pos >= input.size()) return fail("truncated string escape");
    const char letter = input[pos++];
    if (letter != 'u') {
      const char byte = json_internal::simple_escape_byte(letter);
      if (byte == 0) return fail("invalid string escape");
      decoded.push_back(byte);
    } else {
      uint32_t unit = 0;
      if (!parse_hex_quad(&unit)) return false;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("low surrogate without high surrogate");
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // The length test comes first so that input[pos + 1] stays in range.
        if (input.size() - pos < 2 || input[pos] != '\\' || input[pos + 1] != 'u') {
          return fail("high surrogate without low surrogate");
        }
        pos += 2;
        uint32_t low = 0;
        if (!parse_hex_quad(&low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail("invalid low surrogate");
        // Each half supplies ten bits. D83D and DE00 give 0x10000 + 61 * 1024 + 512 = 0x1F600.
        json_internal::append_utf8(&decoded, 0x10000 + (unit - 0xD800) * 1024 + (low - 0xDC00));
      } else {
        json_internal::append_utf8(&decoded, unit);
      }
    }
    // Copy the next run of plain bytes in one step.
    const uint64_t run_start = pos;
    // May consume nothing, as between two adjacent escapes; the append then adds no bytes.
    pos = plain_run_end(input, pos);
    decoded.append(input, run_start, pos - run_start);
  }
}

}  // namespace velora::server

// The shared vocabulary of learning records: policy equality and validation,
// the names of the enumerations, the identity rule, how values are written to
// and read back from node metadata, and the one write that stores a record.
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "learning/learning.h"
#include "learning/learning_internal.h"
#include "storage/name_table.h"
#include "storage/number_scan.h"
#include "storage/numeric.h"

namespace velora {

// Every field is compared exactly, with no tolerance for the two thresholds. Policies with the
// same limits but different versions are unequal. A stored policy can equal the one written
// because `precise` keeps enough digits to restore each double.
bool operator==(const RetrievalPolicy& a, const RetrievalPolicy& b) {
  return a.version == b.version && a.semantic_candidates == b.semantic_candidates && a.max_hops == b.max_hops &&
         a.max_paths == b.max_paths && a.max_paths_per_root == b.max_paths_per_root &&
         a.max_visited_states == b.max_visited_states && a.max_opposition_rounds == b.max_opposition_rounds &&
         a.minimum_confidence == b.minimum_confidence && a.reexpansion_threshold == b.reexpansion_threshold;
}

bool operator!=(const RetrievalPolicy& a, const RetrievalPolicy& b) { return !(a == b); }

namespace {

// The name tables of the learning enumerations: the names stored in
// metadata and read by the request parsers. The first entry of each is the
// name of a value outside the enumeration.
constexpr std::array<Named<EpisodeSplit>, 3> kEpisodeSplits = {{
    {EpisodeSplit::training, "training"},
    {EpisodeSplit::development, "development"},
    {EpisodeSplit::evaluation, "evaluation"},
}};

// A class outside the enumeration is written as never_eligible, which is also what a summary falls
// back to, so the first entry must stay in front.
constexpr std::array<Named<DataUtilityClass>, 7> kDataUtilityClasses = {{
    {DataUtilityClass::never_eligible, "never_eligible"},
    {DataUtilityClass::decisive, "decisive"},
    {DataUtilityClass::useful, "useful"},
    {DataUtilityClass::redundant, "redundant"},
    {DataUtilityClass::stale, "stale"},
    {DataUtilityClass::misleading, "misleading"},
    {DataUtilityClass::harmful, "harmful"},
}};

constexpr std::array<Named<PolicyDecisionAction>, 2> kPolicyDecisionActions = {{
    {PolicyDecisionAction::promote, "promote"},
    {PolicyDecisionAction::rollback, "rollback"},
}};

// The first name of a table is that of a value outside the enumeration.
template <typename Enum, size_t N>
const char* name_or_first(const std::array<Named<Enum>, N>& table, Enum value) {
  // name_in gives null for a value without an entry. The fallback reads the front of the table, so
  // a table needs at least one entry.
  const char* name = name_in(table, value);
  return name != nullptr ? name : table.front().name;
}

}  // namespace

const char* episode_split_name(EpisodeSplit split) { return name_or_first(kEpisodeSplits, split); }

const char* data_utility_class_name(DataUtilityClass utility_class) {
  return name_or_first(kDataUtilityClasses, utility_class);
}

const char* policy_decision_action_name(PolicyDecisionAction action) {
  return name_or_first(kPolicyDecisionActions, action);
}

bool episode_split_from_name(std::string_view name, EpisodeSplit* out) { return value_in(kEpisodeSplits, name, out); }

bool data_utility_class_from_name(std::string_view name, DataUtilityClass* out) {
  return value_in(kDataUtilityClasses, name, out);
}

bool policy_decision_action_from_name(std::string_view name, PolicyDecisionAction* out) {
  return value_in(kPolicyDecisionActions, name, out);
}

namespace learning_internal {

namespace {

// The limit counts bytes, not characters: 128 two-byte UTF-8 letters already fill it.
constexpr size_t kMaxIdentityBytes = 256;

// Both ends are inclusive.
bool within(uint32_t value, uint32_t low, uint32_t high) { return value >= low && value <= high; }

using numeric::unit_interval;

// Callers pass the field's current value as the fallback, so text that parse_u64 cannot read in
// full leaves the policy field as it was.
uint32_t read_u32(const Metadata& metadata, const std::string& key, uint32_t fallback) {
  return static_cast<uint32_t>(parse_u64(metadata_value(metadata, key), fallback));
}

}  // namespace

// Accepts 1 to 256 bytes without spaces, control characters or DEL. Bytes from 0x80 up pass, so
// UTF-8 text is allowed, though its encoding is not checked.
bool bounded_identity(const std::string& text) {
  if (text.empty() || text.size() > kMaxIdentityBytes) return false;
  for (const char c : text) {
    // Where char is signed, the byte 0xC3 would compare as -61 and be refused as if it were a
    // control character. The cast keeps the test on the range 0 to 255.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// The version is checked before the limits, so a policy wrong in both respects reports the version
// error.
Status validate_policy(const RetrievalPolicy& policy) {
  if (!bounded_identity(policy.version)) {
    return Status::Error(StatusCode::invalid_argument, "policy version is required and must be bounded");
  }
  // Each limit starts at 1 except the opposition rounds, where 0 is valid and turns re-expansion
  // off. The upper ends for candidates, hops, paths, paths per root and visited states are the
  // same caps that `widen` in the dialectic engine applies, so a change here should be compared
  // with those.
  const bool within_bounds =
      within(policy.semantic_candidates, 1, 64) && within(policy.max_hops, 1, 16) &&
      within(policy.max_paths, 1, 256) && within(policy.max_paths_per_root, 1, 64) &&
      within(policy.max_visited_states, 1, 200000) && policy.max_opposition_rounds <= 2 &&
      unit_interval(policy.minimum_confidence) && unit_interval(policy.reexpansion_threshold);
  if (!within_bounds) {
    return Status::Error(StatusCode::invalid_argument, "retrieval policy exceeds dialectic safety bounds");
  }
  return Status::Ok();
}

// Seventeen significant digits are enough to restore any finite double exactly, so 0.1 is written
// as 0.10000000000000001 and parse_double returns the same value.
std::string precise(double value) {
  // to_chars with a precision is printf's "%.17g" in the classic locale.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 17);
  // to_chars writes no terminating zero, so the end comes from result.ptr. The longest output of
  // this format is 24 characters, such as -1.7976931348623157e+308, which fits the buffer.
  return std::string(buffer, result.ptr);
}

// The number must fill the whole text: "12x" gives the fallback, not 12.
uint64_t parse_u64(const std::string& text, uint64_t fallback) {
  unsigned long long value = 0;
  size_t consumed = 0;
  if (!scan_stoull(text, &value, &consumed) || consumed != text.size()) return fallback;
  return value;
}

double parse_double(const std::string& text, double fallback) {
  // strtod takes its decimal point from the current locale. Under a locale with a decimal comma,
  // "0.45" would stop after the 0 and fail the length test below.
  ClassicNumericScope classic;
  const int saved_errno = errno;
  // strtod sets errno only on an error and never clears it, so an old ERANGE would be mistaken for
  // its own. The caller's value is put back once the result has been read.
  errno = 0;
  char* stop = nullptr;
  const double value = std::strtod(text.c_str(), &stop);
  const bool range_error = errno == ERANGE;
  errno = saved_errno;
  // Rejects empty text, trailing characters and an embedded zero byte, where strtod stops before
  // the string's real size.
  if (stop == text.c_str() || static_cast<size_t>(stop - text.c_str()) != text.size()) return fallback;
  // strtod accepts "inf" and "nan" and turns an overflow such as "1e999" into infinity. All of
  // these give the fallback.
  if (!std::isfinite(value)) return fallback;
  // strtod reports a subnormal result as an underflow although it is the
  // exact value the text names; `precise` writes such values, so they must
  // read back. Only an underflow all the way to zero loses the value.
  if (range_error && value == 0.0) return fallback;
  // "0" arrives here because it raises no range error, whereas "1e-400" underflows to zero and has
  // already given the fallback.
  return value;
}

// Returns a reference into the map, or to one shared empty string that lives as long as the
// program. The caller must not keep it beyond the metadata's lifetime or past the removal of that
// entry.
const std::string& metadata_value(const Metadata& metadata, const std::string& key) {
  static const std::string kEmpty;
  const auto it = metadata.find(key);
  return it == metadata.end() ? kEmpty : it->second;
}

// Only the exact text "true" is true. A missing key, "True" and "1" all read as false.
bool metadata_flag(const Metadata& metadata, const std::string& key) {
  return metadata_value(metadata, key) == "true";
}

// Overwrites the policy keys and leaves other entries alone; `metadata` must not be null. A new
// policy field has to be added here, in read_policy_metadata and in operator== together, or it is
// lost on reading or ignored in comparisons.
void write_policy_metadata(const RetrievalPolicy& policy, Metadata* metadata) {
  Metadata& m = *metadata;
  m[kPolicyVersionKey] = policy.version;
  m[kSemanticCandidatesKey] = std::to_string(policy.semantic_candidates);
  m[kMaxHopsKey] = std::to_string(policy.max_hops);
  m[kMaxPathsKey] = std::to_string(policy.max_paths);
  m[kMaxPathsPerRootKey] = std::to_string(policy.max_paths_per_root);
  m[kMaxVisitedStatesKey] = std::to_string(policy.max_visited_states);
  m[kMaxOppositionRoundsKey] = std::to_string(policy.max_opposition_rounds);
  // std::to_string would keep only six decimals and store 0.1234567 as 0.123457, so the policy
  // read back would no longer equal the one written.
  m[kMinimumConfidenceKey] = precise(policy.minimum_confidence);
  m[kReexpansionThresholdKey] = precise(policy.reexpansion_threshold);
}

// Starts from a default policy and replaces what can be read. The result is not validated: a
// missing version stays empty, which validate_policy would refuse.
RetrievalPolicy read_policy_metadata(const Metadata& metadata) {
  RetrievalPolicy policy;
  policy.version = metadata_value(metadata, kPolicyVersionKey);
  policy.semantic_candidates = read_u32(metadata, kSemanticCandidatesKey, policy.semantic_candidates);
  policy.max_hops = read_u32(metadata, kMaxHopsKey, policy.max_hops);
  policy.max_paths = read_u32(metadata, kMaxPathsKey, policy.max_paths);
  policy.max_paths_per_root = read_u32(metadata, kMaxPathsPerRootKey, policy.max_paths_per_root);
  policy.max_visited_states = read_u32(metadata, kMaxVisitedStatesKey, policy.max_visited_states);
  policy.max_opposition_rounds = read_u32(metadata, kMaxOppositionRoundsKey, policy.max_opposition_rounds);
  // These two fallbacks are literals, equal to the DialecticOptions defaults of the same names, so
  // they do not follow a change made there.
  policy.minimum_confidence = parse_double(metadata_value(metadata, kMinimumConfidenceKey), 0.45);
  policy.reexpansion_threshold = parse_double(metadata_value(metadata, kReexpansionThresholdKey), 0.25);
  return policy;
}

// Every learning writer stores its record through here.
Status put_learning_node(VeloraDB& db, ExtractionInput extraction, ExtractionNode node,
                         std::optional<uint32_t>* node_id, bool* replayed) {
  // Set here whatever the caller passed, so every record written this way uses the idempotent
  // ingest.
  extraction.idempotent = true;
  // Copied before the move on the next line, because the id is needed afterwards to find the node
  // in the result.
  const std::string external_id = node.external_id;
  extraction.nodes.push_back(std::move(node));
  ExtractionResult ingest;
  Status s = db.put_extraction(extraction, &ingest);
  // On failure neither output is written, so callers may read them only after an ok status.
  if (!s.ok()) return s;
  const auto found = ingest.external_to_node_id.find(external_id);
  *node_id = found == ingest.external_to_node_id.end() ? std::nullopt : std::optional<uint32_t>(found->second);
  *replayed = ingest.inserted_node_ids.empty();
  return Status::Ok();
}

}  // namespace learning_internal

}  // namespace velora

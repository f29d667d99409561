// Timestamp parsing, validity windows and edge provenance.
//
// The parser works on the bytes by hand rather than through the standard
// conversions: stored metadata can hold anything, and a malformed value must
// become a Status or a finding, never an exception or a locale-dependent
// reading.
#include "reasoning/epistemic.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>

namespace velora {

// Helpers of this file only. Other reasoning units keep lookups with the same
// names, so these must never be visible to the linker.
namespace {

Status invalid(std::string message) {
  return Status(StatusCode::invalid_argument, std::move(message));
}

// The value stored under `key`, or "" when the key is absent.
std::string metadata_value(const Metadata& metadata, const std::string& key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string() : it->second;
}

// The first non-empty value among `keys`, tried in order; an empty value under
// an earlier key does not stop the search.
std::string first_metadata_value(const Metadata& metadata,
                                 std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = metadata.find(key);
    if (it != metadata.end() && !it->second.empty()) return it->second;
  }
  return std::string();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` ASCII digits at `pos` as a decimal number.
bool read_digits(const std::string& text, size_t pos, size_t count, int* value) {
  int result = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!is_digit(c)) return false;
    result = result * 10 + (c - '0');
  }
  *value = result;
  return true;
}

bool is_leap_year(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Proleptic Gregorian day count relative to 1970-01-01 (the standard era
// algorithm). Only called with year >= 1, so y never goes negative and plain
// integer division is floor division.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month <= 2 ? month + 9 : month - 3) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

const char* const kLifecycleStates[] = {"active",     "refuted",    "revoked",
                                        "superseded", "audit_only", "invalidated"};

bool is_lifecycle_state(const std::string& state) {
  for (const char* known : kLifecycleStates) {
    if (state == known) return true;
  }
  return false;
}

}  // namespace

// ------------------------------------------------------------- RFC 3339 ----

Status parse_rfc3339(const std::string& text, Rfc3339Instant* out) {
  if (out == nullptr) return invalid("RFC3339 output pointer is null");

  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return invalid("timestamp is not RFC3339");
  }

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const bool fields_ok = read_digits(text, 0, 4, &year) && read_digits(text, 5, 2, &month) &&
                         read_digits(text, 8, 2, &day) && read_digits(text, 11, 2, &hour) &&
                         read_digits(text, 14, 2, &minute) &&
                         read_digits(text, 17, 2, &second);
  // A leap second (60) is refused: the instant could not be represented as
  // seconds since the epoch without smearing.
  if (!fields_ok || year == 0 || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59) {
    return invalid("timestamp contains an invalid date or time");
  }

  size_t pos = 19;
  uint32_t nanoseconds = 0;
  if (text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && is_digit(text[pos])) {
      if (digits == 9) return invalid("timestamp precision exceeds nanoseconds");
      nanoseconds = nanoseconds * 10 + static_cast<uint32_t>(text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return invalid("timestamp has an empty fractional second");
    for (size_t i = digits; i < 9; ++i) nanoseconds *= 10;
  }

  int64_t offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    if (pos + 1 != text.size()) return invalid("timestamp has trailing characters");
  } else {
    if (text.size() - pos != 6 || (text[pos] != '+' && text[pos] != '-') ||
        text[pos + 3] != ':') {
      return invalid("timestamp must include Z or a UTC offset");
    }
    int offset_hours = 0, offset_minutes = 0;
    if (!read_digits(text, pos + 1, 2, &offset_hours) ||
        !read_digits(text, pos + 4, 2, &offset_minutes) || offset_hours > 23 ||
        offset_minutes > 59) {
      return invalid("timestamp contains an invalid UTC offset");
    }
    offset_seconds = int64_t{offset_hours} * 3600 + int64_t{offset_minutes} * 60;
    if (text[pos] == '-') offset_seconds = -offset_seconds;
  }

  out->seconds = days_from_civil(year, month, day) * 86400 + int64_t{hour} * 3600 +
                 int64_t{minute} * 60 + second - offset_seconds;
  out->nanoseconds = nanoseconds;
  return Status::Ok();
}

// ------------------------------------------------------ validity windows ----

Status parse_temporal_validity(const Metadata& metadata, TemporalValidity* out) {
  if (out == nullptr) return invalid("temporal validity output pointer is null");

  const std::string from = metadata_value(metadata, "valid_from");
  const std::string until = metadata_value(metadata, "valid_until");

  TemporalValidity validity;
  if (!from.empty()) {
    Status s = parse_rfc3339(from, &validity.valid_from);
    if (!s.ok()) return invalid("invalid valid_from: " + s.message);
    validity.has_valid_from = true;
  }
  if (!until.empty()) {
    Status s = parse_rfc3339(until, &validity.valid_until);
    if (!s.ok()) return invalid("invalid valid_until: " + s.message);
    validity.has_valid_until = true;
  }
  if (validity.has_valid_from && validity.has_valid_until &&
      validity.valid_until < validity.valid_from) {
    return invalid("valid_from is later than valid_until");
  }
  *out = validity;
  return Status::Ok();
}

bool valid_at(const TemporalValidity& validity, const Rfc3339Instant& instant) {
  if (validity.has_valid_from && instant < validity.valid_from) return false;
  if (!validity.has_valid_until) return true;
  return !(instant > validity.valid_until);
}

// ------------------------------------------------------------ provenance ----

ProvenanceAssessment assess_edge_provenance(const Edge& edge) {
  ProvenanceAssessment assessment;
  const Metadata& metadata = edge.metadata;
  auto add_finding = [&](const char* code, std::string detail) {
    assessment.findings.push_back(ProvenanceFinding{edge.id, code, std::move(detail)});
  };

  EvidenceRef ref;
  ref.source_id = first_metadata_value(
      metadata, {"source_id", "source", "velora_source_id", "velora_source_uri", "evidence_ref",
                 "velora_evidence_id", "velora_evidence_uri"});
  ref.span = first_metadata_value(metadata, {"span", "velora_evidence_text"});
  ref.observed_at = metadata_value(metadata, "observed_at");
  ref.evidence_family_id =
      first_metadata_value(metadata, {"evidence_family_id", "velora_evidence_family_id"});
  ref.derivation_id = first_metadata_value(metadata, {"derivation_id", "derived_from"});
  ref.content_hash = first_metadata_value(
      metadata, {"evidence_content_hash", "velora_evidence_hash", "content_hash"});
  ref.evidence_state = first_metadata_value(metadata, {"evidence_state", "velora_evidence_state"});
  if (ref.evidence_state.empty()) ref.evidence_state = "active";

  // An unknown state fails closed: evidence nobody can classify must not
  // count as operative.
  if (!is_lifecycle_state(ref.evidence_state)) {
    add_finding("INVALID_EVIDENCE_STATE",
                "unknown evidence lifecycle state; evidence was fail-closed as invalidated");
    ref.evidence_state = "invalidated";
  }

  if (!ref.source_id.empty()) {
    assessment.evidence.push_back(ref);
  } else if (edge.origin == EdgeOrigin::observed || edge.origin == EdgeOrigin::discovered) {
    add_finding("MISSING_EVIDENCE", "observed/discovered edge has no source evidence");
  }

  if (!ref.observed_at.empty()) {
    Rfc3339Instant observed;
    Status s = parse_rfc3339(ref.observed_at, &observed);
    if (!s.ok()) add_finding("INVALID_OBSERVED_AT", s.message);
  }

  if (edge.origin == EdgeOrigin::inferred && ref.derivation_id.empty()) {
    add_finding("INFERRED_WITHOUT_DERIVATION", "inferred edge has no derived_from reference");
  }

  if (edge.origin == EdgeOrigin::reinforced &&
      metadata_value(metadata, "promotion_status") == "discovered") {
    add_finding("REINFORCED_TRUTH_PROMOTION",
                "reinforcement cannot promote an edge to discovered truth");
  }

  if (edge.role == EdgeRole::compressed && ref.derivation_id.empty()) {
    add_finding("COMPRESSED_WITHOUT_MECHANISM",
                "compressed shortcut has no mechanistic derivation reference");
  }

  TemporalValidity validity;
  Status s = parse_temporal_validity(metadata, &validity);
  if (!s.ok()) add_finding("INVALID_TEMPORAL_METADATA", s.message);

  return assessment;
}

}  // namespace velora

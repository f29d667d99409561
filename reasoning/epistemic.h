// Epistemic rules that reasoning applies to every stored node and edge it
// touches: a strict RFC 3339 timestamp parser, the validity window given by
// the metadata keys "valid_from" and "valid_until", and the provenance
// assessment of one edge (its evidence reference and coded findings).
//
// Everything here is a pure function of its arguments: no state, no storage
// access, no locks; safe to call from any thread. Stored metadata is never
// trusted: malformed values come back as a Status or as a finding, never as
// an exception.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/status.h"

namespace velora {

// An instant in UTC. Instants order by seconds, then by nanoseconds.
struct Rfc3339Instant {
  int64_t seconds = 0;       // since 1970-01-01T00:00:00Z; negative before
  uint32_t nanoseconds = 0;  // 0 to 999999999

  friend auto operator<=>(const Rfc3339Instant&, const Rfc3339Instant&) = default;
};

// The validity window of a node or an edge. Both bounds are inclusive; a
// side without a bound is open.
struct TemporalValidity {
  Rfc3339Instant valid_from;
  bool has_valid_from = false;
  Rfc3339Instant valid_until;
  bool has_valid_until = false;

  friend bool operator==(const TemporalValidity&, const TemporalValidity&) = default;
};

// One evidence reference of an edge, read from its metadata.
struct EvidenceRef {
  std::string source_id;           // the source the evidence comes from
  std::string span;                // the cited text
  std::string observed_at;         // RFC 3339 observation time, as stored
  std::string evidence_family_id;  // references of one family are not independent
  std::string derivation_id;       // the derivation the edge rests on
  std::string content_hash;        // hash of the evidence content
  std::string evidence_state;      // one of the six lifecycle states

  friend bool operator==(const EvidenceRef&, const EvidenceRef&) = default;
};

// One coded finding about an edge. The codes are an interface: callers count
// findings by code.
struct ProvenanceFinding {
  uint32_t edge_id = 0;
  std::string code;
  std::string detail;

  friend bool operator==(const ProvenanceFinding&, const ProvenanceFinding&) = default;
};

struct ProvenanceAssessment {
  // The edge's evidence reference when it names a source; otherwise empty.
  std::vector<EvidenceRef> evidence;
  // Findings in the order the rules are applied.
  std::vector<ProvenanceFinding> findings;
};

// Parses one timestamp of the form YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
// ("t" and "z" are accepted too) into a UTC instant. Leap seconds, year 0000
// and fractions finer than nanoseconds are refused. On failure returns
// invalid_argument and leaves *out untouched.
Status parse_rfc3339(const std::string& text, Rfc3339Instant* out);

// Reads the window from the metadata keys "valid_from" and "valid_until"; an
// absent key and an empty value both leave that side open. On failure returns
// invalid_argument and leaves *out untouched.
Status parse_temporal_validity(const Metadata& metadata, TemporalValidity* out);

// Whether the instant lies in the window; an instant equal to a bound lies in it.
bool valid_at(const TemporalValidity& validity, const Rfc3339Instant& instant);

// Turns an edge's metadata, origin and role into its evidence reference and
// findings. Never fails: every problem is a finding.
ProvenanceAssessment assess_edge_provenance(const Edge& edge);

}  // namespace velora

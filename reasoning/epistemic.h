// Provenance records of the reasoning layer: the evidence references and the
// coded findings that provenance assessment derives from an edge's metadata,
// origin and role, and that the paths of an evidence expansion carry.
#pragma once

#include <cstdint>
#include <string>

namespace velora {

// One evidence reference of an edge. All seven texts are empty by default.
struct EvidenceRef {
  // The source the evidence comes from.
  std::string source_id;
  // The cited text.
  std::string span;
  // An RFC 3339 observation time.
  std::string observed_at;
  // The independence family; references of one family are not independent
  // of each other.
  std::string evidence_family_id;
  // The derivation the edge rests on.
  std::string derivation_id;
  // A hash of the evidence content.
  std::string content_hash;
  // Lifecycle state: "active", "refuted", "revoked", "superseded",
  // "audit_only" or "invalidated".
  std::string evidence_state;
};

// One coded finding about an edge.
struct ProvenanceFinding {
  uint32_t edge_id = 0;
  // One of the finding codes, such as "MISSING_EVIDENCE".
  std::string code;
  // The fixed detail text, or the text of the underlying parse failure.
  std::string detail;
};

}  // namespace velora

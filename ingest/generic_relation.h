// Generic relation ingestion: subject-relation-object statements read from
// plain text in four line formats, deterministic signatures and vectors for
// entity names, and the ingestor that writes statements as entity nodes and
// relation edges of an open database.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ingest/relation_ontology.h"
#include "storage/status.h"

namespace velora {

class VeloraDB;

struct GenericRelationRecord {
  std::string subject;   // as written, trimmed
  std::string relation;  // as written, trimmed; not normalised here
  std::string object;    // as written, trimmed
  std::string subject_type;
  std::string object_type;
  std::string source;
  double confidence = 0.85;
  std::string valid_from;
  std::string valid_until;
};

struct GenericRelationParseResult {
  std::vector<GenericRelationRecord> records;  // in line order
  // "line <n>: cannot parse <format> relation", one per unreadable data line.
  std::vector<std::string> errors;
};

// Reads `text` line by line in `format` ("tsv", "pipe", "rdf" or "token",
// compared exactly; any other value makes every data line an error). Blank
// lines and lines starting with "#" are skipped but counted. Pure and
// reentrant; never throws for malformed input.
GenericRelationParseResult parse_generic_relations(const std::string& text,
                                                   const std::string& format,
                                                   const std::string& source);

// Two bits from fnv1a64 of the normalised name: one of bits 0-15, one of
// bits 16-31. The same name gives the same signature everywhere.
uint64_t deterministic_text_signature(const std::string& text);

// A signed, hashed bag of the normalised name's words, scaled to unit length
// (all zeros when no word survives or every bucket cancels); `dimension`
// elements, empty for 0.
std::vector<float> deterministic_text_vector(const std::string& text, uint32_t dimension);

struct GenericIngestOptions {
  uint32_t dimension = 0;  // must equal the open database's dimension
  std::vector<std::string> root_names;     // new entities named so are roots
  std::vector<std::string> symptom_names;  // new entities named so are symptoms
  // Unknown relations and failed type checks end the call instead of warning.
  bool strict = false;
};

struct GenericIngestResult {
  std::map<std::string, uint32_t> entity_node_ids;  // entity key -> node id
  std::vector<uint32_t> inserted_node_ids;          // creation order
  std::vector<uint32_t> inserted_edge_ids;          // record order
  std::vector<std::string> warnings;                // coded, in order of arising
};

// Writes records into an open database: one node per entity (found again by
// its normalised name under the metadata key "entity_key"), one edge per
// record. Every node and edge is its own transaction, so a call that fails
// leaves what it wrote before; `*result` is written only on success.
class GenericRelationIngestor {
 public:
  Status ingest(VeloraDB& db, const std::vector<GenericRelationRecord>& records,
                const RelationOntology& ontology, const GenericIngestOptions& options,
                GenericIngestResult* result) const;
};

}  // namespace velora

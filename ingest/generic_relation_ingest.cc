// The generic relation ingestor: settles each record's relation against the
// ontology, finds or creates the two entity nodes, and writes one edge.
//
// A call acknowledges nothing until it returns, so its writes leave the log
// flush to one flush_wal() just before it returns, error or not: what it
// returns ok for is durable, and a crash in the middle leaves a prefix of its
// transactions, as one flush per write would.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ingest/entity_resolution.h"
#include "ingest/generic_relation.h"
#include "storage/db.h"

namespace velora {

namespace {

constexpr const char* kEntityKey = "entity_key";

bool contains_name(const std::vector<std::string>& names, const std::string& name) {
  const std::string key = normalise_entity_name(name);
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& entry) { return normalise_entity_name(entry) == key; });
}

EdgeRole role_of(const std::string& relation) {
  if (relation == "caused") return EdgeRole::causal;
  if (relation == "contradicts") return EdgeRole::contradicts;
  if (relation == "supersedes") return EdgeRole::supersedes;
  return EdgeRole::supports;
}

// Resolves entity names against the store for one call.
class EntityWriter {
 public:
  EntityWriter(VeloraDB& db, const GenericIngestOptions& options, GenericIngestResult* work)
      : db_(db), options_(options), work_(work) {}

  // The entity's node id, or nothing when its key is empty or ambiguous in
  // the store, or its new node could not be written (the caller reports the
  // skip).
  std::optional<uint32_t> ensure(const std::string& name, const std::string& type) {
    std::string key = normalise_entity_name(name);
    // A name without any word byte has no identity of its own: merging all
    // such names into one node would join unrelated entities.
    if (key.empty()) {
      work_->warnings.push_back("EMPTY_ENTITY_KEY:" + name);
      return std::nullopt;
    }
    auto known = work_->entity_node_ids.find(key);
    if (known != work_->entity_node_ids.end()) return known->second;

    const std::vector<uint32_t> hits = db_.metadata_search(kEntityKey, key, kLatestSnapshot);
    if (hits.size() >= 2) {
      work_->warnings.push_back("AMBIGUOUS_ENTITY:" + name);
      return std::nullopt;
    }
    if (hits.size() == 1) {
      work_->entity_node_ids.emplace(std::move(key), hits[0]);
      return hits[0];
    }

    NodeInput node;
    node.content = name;
    node.vector = deterministic_text_vector(name, options_.dimension);
    node.signature = deterministic_text_signature(name);
    node.is_root = contains_name(options_.root_names, name);
    node.is_symptom = contains_name(options_.symptom_names, name);
    node.metadata[kEntityKey] = key;
    node.metadata["entity_type"] = type;
    node.metadata["source"] = "generic-relation-ingestor";
    uint32_t id = 0;
    if (!db_.put_node(node, &id, LogFlush::deferred).ok()) return std::nullopt;
    work_->entity_node_ids.emplace(std::move(key), id);
    work_->inserted_node_ids.push_back(id);
    return id;
  }

 private:
  VeloraDB& db_;
  const GenericIngestOptions& options_;
  GenericIngestResult* work_;
};

// Every record in order into `*work`; the log flush is left to the caller.
Status ingest_records(VeloraDB& db, const std::vector<GenericRelationRecord>& records,
                      const RelationOntology& ontology, const GenericIngestOptions& options,
                      GenericIngestResult* work) {
  EntityWriter entities(db, options, work);
  for (const GenericRelationRecord& record : records) {
    std::string relation;
    if (std::optional<std::string> canonical = ontology.canonicalise(record.relation)) {
      relation = std::move(*canonical);
      const RelationValidation check =
          ontology.validate(relation, record.subject_type, record.object_type);
      work->warnings.insert(work->warnings.end(), check.codes.begin(), check.codes.end());
      if (!check.valid && options.strict) {
        return Status::Error(StatusCode::invalid_argument,
                             "relation type validation failed: " + relation);
      }
    } else {
      relation = normalise_relation_name(record.relation);
      if (options.strict) {
        return Status::Error(StatusCode::invalid_argument, "unknown relation: " + record.relation);
      }
      work->warnings.push_back("UNKNOWN_RELATION_PRESERVED:" + relation);
    }

    const std::optional<uint32_t> subject = entities.ensure(record.subject, record.subject_type);
    const std::optional<uint32_t> object = entities.ensure(record.object, record.object_type);
    if (!subject || !object) {
      work->warnings.push_back("RELATION_SKIPPED_AMBIGUOUS_ENTITY:" + record.subject + "->" +
                              record.object);
      continue;
    }

    EdgeInput edge;
    edge.from = *subject;
    edge.to = *object;
    edge.origin = EdgeOrigin::observed;
    edge.role = role_of(relation);
    // A NaN confidence passes unchanged; the store refuses it.
    edge.confidence = record.confidence < 0.0   ? 0.0
                      : record.confidence > 1.0 ? 1.0
                                                : record.confidence;
    edge.metadata["relation_id"] = relation;
    edge.metadata["source_id"] = record.source.empty() ? "generic-input" : record.source;
    if (!record.valid_from.empty()) edge.metadata["valid_from"] = record.valid_from;
    if (!record.valid_until.empty()) edge.metadata["valid_until"] = record.valid_until;
    uint32_t id = 0;
    Status s = db.put_edge(edge, &id, LogFlush::deferred);
    if (!s.ok()) return s;
    work->inserted_edge_ids.push_back(id);
  }
  return Status::Ok();
}

}  // namespace

Status GenericRelationIngestor::ingest(VeloraDB& db,
                                       const std::vector<GenericRelationRecord>& records,
                                       const RelationOntology& ontology,
                                       const GenericIngestOptions& options,
                                       GenericIngestResult* result) const {
  if (result == nullptr) {
    return Status::Error(StatusCode::invalid_argument, "generic ingest result cannot be null");
  }
  if (options.dimension == 0 || options.dimension != db.dimension()) {
    return Status::Error(StatusCode::invalid_argument,
                         "generic ingest dimension must match the open database");
  }

  GenericIngestResult work;
  const Status ingested = ingest_records(db, records, ontology, options, &work);
  if (!work.inserted_node_ids.empty() || !work.inserted_edge_ids.empty()) {
    const Status flushed = db.flush_wal();
    if (ingested.ok() && !flushed.ok()) return flushed;
  }
  if (!ingested.ok()) return ingested;
  *result = std::move(work);
  return Status::Ok();
}

}  // namespace velora

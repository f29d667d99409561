// The names of the stored enumerations: one table each, next to nothing
// else, so the command line, the server and the ingestor print and read the
// same words.
//
// These are the canonical spellings only, matched exactly. Each door keeps
// its own rules on top: the server reads names without regard to case, takes
// a few aliases ("support", "contradiction", "vanderwaals", ...) and fills an
// empty field with a default; those stay where they are because they differ
// between doors and callers rely on each door's own set.
#pragma once

#include <string_view>

#include "storage/db.h"

namespace velora {

// The canonical name of `value`, or nullptr for a number outside the
// enumeration (a caller that must print something picks its own fallback).
const char* edge_role_name(EdgeRole value);
const char* edge_origin_name(EdgeOrigin value);
const char* query_mode_name(QueryMode value);
const char* defect_type_name(DefectType value);
const char* bond_type_name(BondType value);
const char* layer_coupling_name(LayerCoupling value);
const char* node_role_name(NodeRole value);
// (vector_index_kind_name, declared in db.h, reads the same table and
// answers "unknown" outside it.)

// True and `*out` set when `name` is exactly a canonical name; false and
// `*out` untouched otherwise.
bool edge_role_from_name(std::string_view name, EdgeRole* out);
bool edge_origin_from_name(std::string_view name, EdgeOrigin* out);
bool query_mode_from_name(std::string_view name, QueryMode* out);
bool defect_type_from_name(std::string_view name, DefectType* out);
bool bond_type_from_name(std::string_view name, BondType* out);
bool layer_coupling_from_name(std::string_view name, LayerCoupling* out);
bool node_role_from_name(std::string_view name, NodeRole* out);
bool vector_index_kind_from_name(std::string_view name, VectorIndexKind* out);

}  // namespace velora

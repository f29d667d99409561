// The name tables of enum_names.h.
#include "storage/enum_names.h"

#include <array>
#include <cstddef>

#include "storage/name_table.h"

namespace velora {

namespace {

// Enum values are turned into text and back here through one constant table per enum, which both
// directions share: a *_name function passes the table to name_in, and its *_from_name partner
// passes the same table to value_in. A pair therefore cannot disagree on spelling, and a new
// enumerator needs just one new row. The array size is written out by hand and has to grow with
// the rows: too many rows fail to compile, while too few leave trailing elements built from empty
// initializers without an error.
constexpr std::array<Named<EdgeRole>, 8> kEdgeRoles = {{
    {EdgeRole::mechanistic, "mechanistic"},
    {EdgeRole::compressed, "compressed"},
    {EdgeRole::analogical, "analogical"},
    {EdgeRole::predictive, "predictive"},
    {EdgeRole::causal, "causal"},
    {EdgeRole::contradicts, "contradicts"},
    {EdgeRole::supports, "supports"},
    {EdgeRole::supersedes, "supersedes"},
}};

constexpr std::array<Named<EdgeOrigin>, 5> kEdgeOrigins = {{
    {EdgeOrigin::observed, "observed"},
    {EdgeOrigin::discovered, "discovered"},
    {EdgeOrigin::inferred, "inferred"},
    {EdgeOrigin::reinforced, "reinforced"},
    {EdgeOrigin::hypothetical, "hypothetical"},
}};

constexpr std::array<Named<QueryMode>, 3> kQueryModes = {{
    {QueryMode::empirical, "empirical"},
    {QueryMode::balanced, "balanced"},
    {QueryMode::theoretical, "theoretical"},
}};

constexpr std::array<Named<DefectType>, 7> kDefectTypes = {{
    {DefectType::none, "none"},
    {DefectType::vacancy, "vacancy"},
    {DefectType::substitution, "substitution"},
    {DefectType::stone_wales, "stone_wales"},
    {DefectType::strain, "strain"},
    {DefectType::doped, "doped"},
    {DefectType::boundary, "boundary"},
}};

// The same text may stand in several tables: "van_der_waals" and "synthetic" are names here and in
// kLayerCouplings, and "none" is in kDefectTypes as well. A name identifies a value only together
// with its enum, so each lookup has to use its own table.
constexpr std::array<Named<BondType>, 6> kBondTypes = {{
    {BondType::none, "none"},
    {BondType::sigma, "sigma"},
    {BondType::pi, "pi"},
    {BondType::van_der_waals, "van_der_waals"},
    {BondType::defect, "defect"},
    {BondType::synthetic, "synthetic"},
}};

constexpr std::array<Named<LayerCoupling>, 6> kLayerCouplings = {{
    {LayerCoupling::none, "none"},
    {LayerCoupling::same_layer, "same_layer"},
    {LayerCoupling::van_der_waals, "van_der_waals"},
    {LayerCoupling::bernal_stacked, "bernal_stacked"},
    {LayerCoupling::twisted, "twisted"},
    {LayerCoupling::synthetic, "synthetic"},
}};

constexpr std::array<Named<NodeRole>, 4> kNodeRoles = {{
    {NodeRole::node, "node"},
    {NodeRole::root, "root"},
    {NodeRole::symptom, "symptom"},
    {NodeRole::impact, "impact"},
}};

// The one table whose text departs from an enumerator's spelling: auto_select is written "auto",
// since `auto` is a C++ keyword and cannot name an enumerator.
constexpr std::array<Named<VectorIndexKind>, 4> kVectorIndexKinds = {{
    {VectorIndexKind::auto_select, "auto"},
    {VectorIndexKind::flat, "flat"},
    {VectorIndexKind::kdtree, "kdtree"},
    {VectorIndexKind::faiss, "faiss"},
}};

}  // namespace

const char* edge_role_name(EdgeRole value) { return name_in(kEdgeRoles, value); }
const char* edge_origin_name(EdgeOrigin value) { return name_in(kEdgeOrigins, value); }
const char* query_mode_name(QueryMode value) { return name_in(kQueryModes, value); }
const char* defect_type_name(DefectType value) { return name_in(kDefectTypes, value); }
const char* bond_type_name(BondType value) { return name_in(kBondTypes, value); }
const char* layer_coupling_name(LayerCoupling value) { return name_in(kLayerCouplings, value); }
const char* node_role_name(NodeRole value) { return name_in(kNodeRoles, value); }

// Unlike the other *_name functions, which hand on name_in's result as it is, this one replaces a
// null result with a printable word.
const char* vector_index_kind_name(VectorIndexKind kind) {
  const char* name = name_in(kVectorIndexKinds, kind);
  // "unknown" has no row in kVectorIndexKinds, so this text does not convert back:
  // vector_index_kind_from_name would search the table for it without a match.
  return name != nullptr ? name : "unknown";
}

bool edge_role_from_name(std::string_view name, EdgeRole* out) { return value_in(kEdgeRoles, name, out); }
bool edge_origin_from_name(std::string_view name, EdgeOrigin* out) { return value_in(kEdgeOrigins, name, out); }
bool query_mode_from_name(std::string_view name, QueryMode* out) { return value_in(kQueryModes, name, out); }
bool defect_type_from_name(std::string_view name, DefectType* out) { return value_in(kDefectTypes, name, out); }
bool bond_type_from_name(std::string_view name, BondType* out) { return value_in(kBondTypes, name, out); }
bool layer_coupling_from_name(std::string_view name, LayerCoupling* out) {
  return value_in(kLayerCouplings, name, out);
}
bool node_role_from_name(std::string_view name, NodeRole* out) { return value_in(kNodeRoles, name, out); }
// Takes the table's spelling, so "auto" matches the row of auto_select, while "auto_select"
// matches no row.
bool vector_index_kind_from_name(std::string_view name, VectorIndexKind* out) {
  return value_in(kVectorIndexKinds, name, out);
}

}  // namespace velora

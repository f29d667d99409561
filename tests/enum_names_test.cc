// The enumeration name tables: every value's name and back, the refusals,
// and the doors (server, command line) that read names through them.
#include "storage/enum_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velora {
namespace {

// Every value of one enumeration with its name, checked both ways, plus the
// first number past the end (no name, and never produced by a name).
template <typename Enum>
void expect_table(const std::vector<std::pair<Enum, std::string>>& rows, const char* (*to_name)(Enum),
                  bool (*from_name)(std::string_view, Enum*)) {
  // The rows must hold at least two entries with different first and last values, because both
  // ends serve below as starting values for the output variable.
  for (const auto& [value, name] : rows) {
    // The same assertions run for every enumeration, so the trace puts the row's name into any
    // failure message raised in this iteration.
    SCOPED_TRACE(name);
    // This has to stop the helper on null, since the next line builds a std::string from the
    // pointer and that is undefined for null.
    ASSERT_NE(to_name(value), nullptr);
    EXPECT_EQ(std::string(to_name(value)), name);
    // The output starts at a value other than the expected one, so a reader that returns true
    // without writing is caught. For EdgeRole, the supersedes row starts from mechanistic and
    // every other row starts from supersedes.
    Enum read = rows.back().first == value ? rows.front().first : rows.back().first;
    ASSERT_TRUE(from_name(name, &read));
    EXPECT_EQ(read, value);
    // Exact spelling only: case and surrounding space are each door's business.
    std::string upper = name;
    // Only the letters a to z change, so "stone_wales" becomes "STONE_WALES" with its underscore
    // kept.
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    Enum untouched = rows.front().first;
    EXPECT_FALSE(from_name(upper, &untouched));
    EXPECT_FALSE(from_name(" " + name, &untouched));
    EXPECT_FALSE(from_name(name + "x", &untouched));
    EXPECT_EQ(untouched, rows.front().first);
  }
  // The row count equals the first unused number only while the values run from 0 without gaps and
  // each has a row. With the eight EdgeRole rows this probes 8, so a ninth value that has a name
  // but no row here fails the check.
  EXPECT_EQ(to_name(static_cast<Enum>(rows.size())), nullptr);
  Enum untouched = rows.front().first;
  EXPECT_FALSE(from_name("", &untouched));
  EXPECT_EQ(untouched, rows.front().first);
}

// A failed ASSERT inside the helper returns from that call only, so the tables after it are still
// checked.
TEST(EnumNamesTest, EveryNameBothWays) {
  expect_table<EdgeRole>({{EdgeRole::mechanistic, "mechanistic"},
                          {EdgeRole::compressed, "compressed"},
                          {EdgeRole::analogical, "analogical"},
                          {EdgeRole::predictive, "predictive"},
                          {EdgeRole::causal, "causal"},
                          {EdgeRole::contradicts, "contradicts"},
                          {EdgeRole::supports, "supports"},
                          {EdgeRole::supersedes, "supersedes"}},
                         edge_role_name, edge_role_from_name);
  expect_table<EdgeOrigin>({{EdgeOrigin::observed, "observed"},
                            {EdgeOrigin::discovered, "discovered"},
                            {EdgeOrigin::inferred, "inferred"},
                            {EdgeOrigin::reinforced, "reinforced"},
                            {EdgeOrigin::hypothetical, "hypothetical"}},
                           edge_origin_name, edge_origin_from_name);
  expect_table<QueryMode>({{QueryMode::empirical, "empirical"},
                           {QueryMode::balanced, "balanced"},
                           {QueryMode::theoretical, "theoretical"}},
                          query_mode_name, query_mode_from_name);
  // Here "none" is an ordinary name that must read back as a value, while the empty string is
  // refused.
  expect_table<DefectType>({{DefectType::none, "none"},
                            {DefectType::vacancy, "vacancy"},
                            {DefectType::substitution, "substitution"},
                            {DefectType::stone_wales, "stone_wales"},
                            {DefectType::strain, "strain"},
                            {DefectType::doped, "doped"},
                            {DefectType::boundary, "boundary"}},
                           defect_type_name, defect_type_from_name);
  // The names "none", "van_der_waals" and "synthetic" occur again under LayerCoupling, so a name
  // identifies a value only together with its enumeration's own reader.
  expect_table<BondType>({{BondType::none, "none"},
                          {BondType::sigma, "sigma"},
                          {BondType::pi, "pi"},
                          {BondType::van_der_waals, "van_der_waals"},
                          {BondType::defect, "defect"},
                          {BondType::synthetic, "synthetic"}},
                         bond_type_name, bond_type_from_name);
  expect_table<LayerCoupling>({{LayerCoupling::none, "none"},
                               {LayerCoupling::same_layer, "same_layer"},
                               {LayerCoupling::van_der_waals, "van_der_waals"},
                               {LayerCoupling::bernal_stacked, "bernal_stacked"},
                               {LayerCoupling::twisted, "twisted"},
                               {LayerCoupling::synthetic, "synthetic"}},
                              layer_coupling_name, layer_coupling_from_name);
  expect_table<NodeRole>({{NodeRole::node, "node"},
                          {NodeRole::root, "root"},
                          {NodeRole::symptom, "symptom"},
                          {NodeRole::impact, "impact"}},
                         node_role_name, node_role_from_name);
}

TEST(EnumNamesTest, VectorIndexKindsReadTheirPrintedNames) {
  // These rows don't go through expect_table because a number past the end gives the text
  // "unknown" here, where the helper demands a null pointer. The first kind also prints as "auto",
  // which differs from its enumerator since auto is a C++ keyword.
  const std::vector<std::pair<VectorIndexKind, std::string>> rows = {{VectorIndexKind::auto_select, "auto"},
                                                                     {VectorIndexKind::flat, "flat"},
                                                                     {VectorIndexKind::kdtree, "kdtree"},
                                                                     {VectorIndexKind::faiss, "faiss"}};
  for (const auto& [kind, name] : rows) {
    EXPECT_EQ(std::string(vector_index_kind_name(kind)), name);
    VectorIndexKind read = VectorIndexKind::faiss;
    ASSERT_TRUE(vector_index_kind_from_name(name, &read)) << name;
    EXPECT_EQ(read, kind);
  }
  EXPECT_STREQ(vector_index_kind_name(static_cast<VectorIndexKind>(4)), "unknown");
  VectorIndexKind untouched = VectorIndexKind::flat;
  // The enumerator's spelling and the fallback text are both refused as input, so "unknown" can be
  // printed but never read back.
  for (const char* refused : {"auto_select", "unknown", "Flat", ""}) {
    EXPECT_FALSE(vector_index_kind_from_name(refused, &untouched)) << refused;
  }
  // One variable passes through all four refusals, so a single check after the loop covers them
  // together.
  EXPECT_EQ(untouched, VectorIndexKind::flat);
}

}  // namespace
}  // namespace velora

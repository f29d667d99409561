// Commands that create a database, add single nodes and edges, and read the
// lattice neighbourhood and the causal search: init, put-node, put-edge,
// neighbors, search. All write plain text; none knows --json.
//
// Role, defect, bond and coupling words are compared exactly; a word the
// tables do not know picks the default rather than failing the command.
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/numbers.h"

namespace velora::cli {
namespace {

// Translates command-line words and numbers into the node, edge and query arguments of the
// database, makes one call per command and prints the outcome. The word parsers fall back to a
// default, while malformed numbers and lattice coordinates throw. Apart from init, which opens a
// database of its own, the commands finish parsing before they open the context's database, so a
// bad argument ends the run with nothing stored. New ids are printed alone on a line.
DefectType parse_defect(const std::string& word) {
  if (word == "vacancy") return DefectType::vacancy;
  if (word == "substitution") return DefectType::substitution;
  if (word == "stone-wales") return DefectType::stone_wales;
  if (word == "strain") return DefectType::strain;
  if (word == "doped") return DefectType::doped;
  if (word == "boundary") return DefectType::boundary;
  return DefectType::none;
}

// "vanderwaals" and "synthetic" are coupling words too, but each option has its own table: giving
// one to --bond leaves the coupling as it was.
BondType parse_bond(const std::string& word) {
  if (word == "sigma") return BondType::sigma;
  if (word == "pi") return BondType::pi;
  if (word == "vanderwaals") return BondType::van_der_waals;
  if (word == "defect") return BondType::defect;
  if (word == "synthetic") return BondType::synthetic;
  return BondType::none;
}

LayerCoupling parse_coupling(const std::string& word) {
  if (word == "same-layer") return LayerCoupling::same_layer;
  if (word == "vanderwaals") return LayerCoupling::van_der_waals;
  if (word == "bernal") return LayerCoupling::bernal_stacked;
  if (word == "twisted") return LayerCoupling::twisted;
  if (word == "synthetic") return LayerCoupling::synthetic;
  return LayerCoupling::none;
}

// "causal" needs no row because it is the fallback. A misspelt "support" is therefore stored as a
// causal edge, without a message.
EdgeRole parse_edge_role(const std::string& word) {
  if (word == "contradicts") return EdgeRole::contradicts;
  if (word == "supersedes") return EdgeRole::supersedes;
  if (word == "supports") return EdgeRole::supports;
  return EdgeRole::causal;
}

// "q,r,layer"; text after a third ',' is ignored.
LatticeCoord parse_lattice(const std::string& text) {
  std::istringstream in(text);
  std::string pieces[3];
  for (std::string& piece : pieces) {
    // getline fails once no characters are left, so "1,2" and "1,2," are both refused here. "1,,3"
    // passes with an empty second piece, which to_i32 then refuses as "lattice r".
    if (!std::getline(in, piece, ',')) throw std::invalid_argument("bad lattice coordinate");
  }
  // Braces evaluate their elements from left to right, so with several bad pieces the first one is
  // named in the error.
  return LatticeCoord{to_i32(pieces[0], "lattice q"), to_i32(pieces[1], "lattice r"),
                      to_i32(pieces[2], "lattice layer")};
}

}  // namespace

// Takes no CommandContext, since that would carry a database of its own; the open call here is
// what initializes the directory.
int run_init(int /*argc*/, char** argv, const DBOptions& options, std::ostream& out, std::ostream& err) {
  VeloraDB db;
  const Status opened = db.open(argv[2], options);
  if (!opened.ok()) return report_failure(err, opened.message);
  (void)db.close();
  out << "initialized\n";
  return 0;
}

int run_put_node(CommandContext& ctx) {
  NodeInput node;
  node.content = ctx.arg(4);
  node.vector = parse_vec(ctx.arg(5), "vector");
  node.signature = to_u64(ctx.arg(6), "signature");
  // The role is taken by position. In "... 7 --lattice 1,2,0" the word "--lattice" lands at index
  // 7 as an unknown role, all three flags become false, and the coordinate at 8 is ignored. A role
  // must be given before any option.
  if (ctx.has_arg(7)) {
    const std::string role = ctx.arg(7);
    node.is_root = role == "root";
    node.is_symptom = role == "symptom";
    node.is_impact = role == "impact";
  }
  walk_command_options(ctx.argc, ctx.argv, 8, {"--lattice", "--defect"}, {},
                       [&](std::string_view option, const std::string& value) {
                         // A repeated option overwrites the earlier value. An exception from
                         // parse_lattice passes through the walk and ends the command before the
                         // database is opened.
                         if (option == "--lattice") node.lattice = parse_lattice(value);
                         if (option == "--defect") node.defect_type = parse_defect(value);
                       });
  if (const int failed = ctx.open_database(); failed != 0) return failed;
  uint32_t id = 0;
  const Status s = ctx.db.put_node(node, &id);
  if (!s.ok()) return report_failure(ctx.err, s.message);
  // Reached only after a successful put, so the initial 0 is not printed for a node that was
  // refused.
  ctx.out << id << "\n";
  return 0;
}

int run_put_edge(CommandContext& ctx) {
  EdgeInput edge;
  // Checks the number's form and 32-bit range; whether such a node exists is not looked at here.
  edge.from = to_u32(ctx.arg(4), "from node id");
  edge.to = to_u32(ctx.arg(5), "to node id");
  // As with put-node, index 6 is the role whatever it looks like, and options count from 7. An
  // option placed at 6 is read as an unknown role, giving causal.
  edge.role = ctx.has_arg(6) ? parse_edge_role(ctx.arg(6)) : EdgeRole::causal;
  walk_command_options(ctx.argc, ctx.argv, 7, {"--bond", "--coupling", "--strength", "--defect"}, {},
                       [&](std::string_view option, const std::string& value) {
                         if (option == "--bond") edge.bond_type = parse_bond(value);
                         if (option == "--coupling") edge.layer_coupling = parse_coupling(value);
                         if (option == "--strength") edge.bond_strength = to_double(value, "--strength");
                         if (option == "--defect") edge.defect_type = parse_defect(value);
                       });
  if (const int failed = ctx.open_database(); failed != 0) return failed;
  uint32_t id = 0;
  const Status s = ctx.db.put_edge(edge, &id);
  if (!s.ok()) return report_failure(ctx.err, s.message);
  ctx.out << id << "\n";
  return 0;
}

int run_neighbors(CommandContext& ctx) {
  const uint32_t node = to_u32(ctx.arg(4), "node id");
  // One hop when the argument is absent. An option such as "--json" in this place is refused as an
  // invalid hop count because of its leading minus.
  const uint32_t hops = ctx.has_arg(5) ? to_u32(ctx.arg(5), "hop count") : 1;
  if (const int failed = ctx.open_database(); failed != 0) return failed;
  // No neighbours means no output and still exit code 0.
  for (const uint32_t id : ctx.db.lattice_neighbors(node, hops, kLatestSnapshot)) ctx.out << id << "\n";
  return 0;
}

int run_search(CommandContext& ctx) {
  const std::vector<float> query = parse_vec(ctx.arg(4), "vector");
  const uint64_t signature = to_u64(ctx.arg(5), "signature");
  if (const int failed = ctx.open_database(); failed != 0) return failed;
  // The mode is fixed to empirical; search has no option for it, unlike reason with its --mode.
  const MemoryBundle bundle = ctx.db.causal_search(query, signature, QueryMode::empirical, kLatestSnapshot);
  // Abstaining counts as an answer, not a failure: it goes to the regular output with exit code 0,
  // so scripts must look for the word ABSTAIN.
  if (bundle.abstain) {
    ctx.out << "ABSTAIN " << bundle.reason << "\n";
    return 0;
  }
  ctx.out << "target=" << bundle.root_node << " confidence=" << format_double(bundle.confidence)
          << " paths=" << bundle.paths.size() << "\n";
  for (const std::string& line : bundle.why) ctx.out << "why=" << line << "\n";
  return 0;
}

}  // namespace velora::cli

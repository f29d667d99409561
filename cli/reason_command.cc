// The reason command: one complete governed reasoning run over the open
// database, printed as text lines or one JSON object. It never writes.
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/numbers.h"
#include "runtime/model_world.h"
#include "runtime/stability_critic.h"
#include "runtime/tamsel_runtime.h"
#include "storage/enum_names.h"

namespace velora::cli {
namespace {

// Runs the governed reasoning of the runtime on a query vector and signature and prints its
// outcome. Arguments are converted first, then the database is opened, and a runtime built over it
// and a fresh ModelWorld yields one result, from which both output forms are written. Bad
// arguments leave as exceptions, whereas a failed open returns its exit code.
QueryMode parse_mode(const std::string& value) {
  QueryMode mode = QueryMode::balanced;
  if (query_mode_from_name(value, &mode)) return mode;
  throw std::invalid_argument("unknown reasoning mode: " + value);
}

// The options of the run: the runtime's defaults with the command's three
// fields applied. A later occurrence of an option overwrites an earlier one.
RuntimeOptions reasoning_options(int argc, char** argv) {
  RuntimeOptions options;
  // Index 4 is the vector and 5 the signature, so options start at 6. The loop is written out here
  // because walk_command_options ignores a value option that comes last, while these three must
  // refuse it.
  for (int i = 6; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--mode") {
      if (!has_value) throw std::invalid_argument("--mode requires a value");
      // The increment consumes the value, so the next argument is taken as the mode even if it
      // looks like an option; the loop's own step then moves past it.
      options.dialectic.mode = parse_mode(argv[++i]);
    } else if (argument == "--max-rounds") {
      if (!has_value) throw std::invalid_argument("--max-rounds requires a value");
      options.max_recursive_cycles = to_u32(argv[++i], "--max-rounds");
    } else if (argument == "--as-of") {
      if (!has_value) throw std::invalid_argument("--as-of requires a value");
      options.dialectic.as_of = argv[++i];
    } else {
      // For a common option with a value at index 6 this moves i to 7 and the loop goes on at 8,
      // so the value is never mistaken for an option. Unknown words are ignored.
      skip_common_option(argument, i);
    }
  }
  return options;
}

// Names the regime of the last observation. The empty case must be tested first, since back() on
// an empty container is undefined.
const char* final_regime(const LyapunovCertificate& certificate) {
  if (certificate.observations.empty()) return "insufficient_history";
  return lyapunov_regime_name(certificate.observations.back().regime);
}

// A stream prints a bool as 1 or 0 by default, which in JSON would be a number.
const char* boolean(bool value) { return value ? "true" : "false"; }

}  // namespace

int run_reason(CommandContext& ctx) {
  const std::vector<float> query = parse_vec(ctx.arg(4), "vector");
  const uint64_t signature = to_u64(ctx.arg(5), "signature");
  const RuntimeOptions options = reasoning_options(ctx.argc, ctx.argv);
  if (const int failed = ctx.open_database(); failed != 0) return failed;

  // Declared before the runtime, which is given its address, so that it is destroyed after it.
  ModelWorld world;
  const CompleteTamselRuntime runtime(ctx.db, &world);
  const TamselRuntimeResult result = runtime.reason(query, signature, options, kLatestSnapshot);
  // Both references point into result, which must stay in scope until the output is written.
  const ReasoningReceipt& receipt = result.receipt;
  const LyapunovCertificate& lyapunov = result.lyapunov;

  // Written by hand rather than through print_json_object, which would sort the keys and quote a
  // confidence of 0.5 as a string. Nothing is escaped here, so a field holding free text would
  // need json_escape.
  if (ctx.json) {
    ctx.out << "{\"status\":\"" << governed_status_name(result.status) << "\""
            << ",\"primary_node\":" << result.primary_node
            << ",\"confidence\":" << format_double(result.confidence)
            << ",\"initial_bundle_hash\":" << receipt.initial_bundle_hash
            << ",\"final_bundle_hash\":" << receipt.final_bundle_hash
            << ",\"rounds\":" << receipt.expansion_rounds
            << ",\"fiber_bundle_built\":" << boolean(receipt.fiber_bundle_built)
            << ",\"stability_critic_executed\":" << boolean(receipt.stability_critic_executed)
            << ",\"lyapunov_trajectory_executed\":" << boolean(receipt.lyapunov_trajectory_executed)
            << ",\"lyapunov_certificate_valid\":" << boolean(receipt.lyapunov_certificate_valid)
            << ",\"lyapunov_goal_reached\":" << boolean(receipt.lyapunov_goal_reached)
            << ",\"lyapunov_initial_energy\":" << format_double(lyapunov.initial_energy)
            << ",\"lyapunov_final_energy\":" << format_double(lyapunov.final_energy)
            << ",\"lyapunov_regime\":\"" << final_regime(lyapunov) << "\""
            << ",\"opposition_executed\":" << boolean(receipt.opposition_executed)
            << ",\"no_silent_promotion\":" << boolean(receipt.no_silent_promotion) << "}\n";
    // The exit code says that the run completed; the governed status has to be read from the
    // output.
    return 0;
  }
  ctx.out << "status=" << governed_status_name(result.status) << "\n"
          << "primary_node=" << result.primary_node << " confidence=" << format_double(result.confidence) << "\n"
          << "initial_bundle_hash=" << receipt.initial_bundle_hash << "\n"
          << "final_bundle_hash=" << receipt.final_bundle_hash << "\n"
          << "rounds=" << receipt.expansion_rounds << "\n"
          << "lyapunov_initial_energy=" << format_double(lyapunov.initial_energy) << "\n"
          << "lyapunov_final_energy=" << format_double(lyapunov.final_energy) << "\n"
          << "lyapunov_regime=" << final_regime(lyapunov) << "\n";
  // The key repeats, one line per edge, and is absent when there are none. These lists appear in
  // the text form and not in the JSON object.
  for (const uint32_t edge : result.evidence_edges) ctx.out << "evidence_edge=" << edge << "\n";
  for (const std::string& text : result.residual_uncertainty) ctx.out << "uncertainty=" << text << "\n";
  return 0;
}

}  // namespace velora::cli

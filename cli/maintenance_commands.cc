// Commands that look after a database as a whole: inspect, validate,
// compact and backup, each in text or --json form. Errors are the same text
// in both forms; JSON never wraps them.
#include <map>
#include <ostream>
#include <string>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/json_output.h"
#include "cli/progress.h"

namespace velora::cli {

int run_inspect(CommandContext& ctx) {
  if (const int failed = ctx.open_database(); failed != 0) return failed;
  std::string report;
  const Status s = ctx.db.inspect(&report);
  if (!s.ok()) return report_failure(ctx.err, s.message);
  if (ctx.json) {
    print_json_object(ctx.out, parse_key_values(report));
  } else {
    ctx.out << report;
  }
  return 0;
}

int run_validate(CommandContext& ctx) {
  if (const int failed = ctx.open_database(); failed != 0) return failed;
  std::string report;
  const Status s = ctx.db.validate(&report);
  if (!s.ok()) {
    // The FAIL lines say what is wrong; the status adds nothing to them.
    ctx.err << report;
    return 2;
  }
  if (ctx.json) {
    print_json_object(ctx.out, {{"report", report}, {"validation", "ok"}});
  } else {
    ctx.out << report << "validation=ok\n";
  }
  return 0;
}

int run_compact(CommandContext& ctx) {
  if (const int failed = ctx.open_database(); failed != 0) return failed;
  Status s;
  {
    const Progress progress("compacting");
    s = ctx.db.compact();
  }
  if (!s.ok()) return report_failure(ctx.err, s.message);
  if (ctx.json) {
    print_json_object(ctx.out, {{"compacted", "true"}});
  } else {
    ctx.out << "compacted\n";
  }
  return 0;
}

int run_backup(CommandContext& ctx) {
  const std::string destination = ctx.arg(4);
  bool verify = true;
  walk_command_options(ctx.argc, ctx.argv, 5, {}, {"--verify", "--no-verify"},
                       [&](std::string_view option, const std::string&) { verify = option == "--verify"; });
  if (const int failed = ctx.open_database(); failed != 0) return failed;

  const Status s = ctx.db.backup(destination);
  if (!s.ok()) return report_failure(ctx.err, s.message);
  if (!ctx.json) ctx.out << "backup=" << destination << "\n";

  if (verify) {
    // A copy proves itself only by opening and validating as a database of
    // its own, with the options the source was opened with.
    VeloraDB copy;
    const Status opened = copy.open(destination, ctx.options);
    if (!opened.ok()) return report_failure(ctx.err, "backup verification open failed: " + opened.message);
    std::string report;
    const Status valid = copy.validate(&report);
    (void)copy.close();
    if (!valid.ok()) {
      ctx.err << "backup verification failed:\n" << report;
      return 2;
    }
  }

  if (ctx.json) {
    print_json_object(ctx.out, {{"backup", destination}, {"backup_verified", verify ? "true" : "false"}});
  } else if (verify) {
    ctx.out << "backup_verified=true\n";
  }
  return 0;
}

}  // namespace velora::cli

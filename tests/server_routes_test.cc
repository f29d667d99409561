// The service, metrics and administration routes of the running server, the
// backup root, and the program's command line as a user meets it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "tests/server_process.h"
#include "storage/db.h"
#include "storage/file_names.h"
#include "storage/version.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using test_support::AnswerHeader;
using test_support::Body;
using test_support::Exchange;
using test_support::RunServerProgram;
using test_support::ReadFile;
using test_support::ServerProcess;
using test_support::StatusLine;
using test_support::TempDir;
using test_support::WriteFile;

// Starts the server program in a temporary directory and checks its answers over HTTP, then runs
// it with refused command lines and checks exit codes and standard error. Where a test needs
// stored data or a planted link, it prepares the directory first and starts the server on it
// afterwards. Get and Post build the raw request text, Exchange sends it to the server's port, and
// StatusLine, Body and AnswerHeader take the answer apart. Most answers are compared as whole
// strings, so member order and spacing are part of what is checked. Counters build up over a
// server's life, so the order of requests within a test matters.
std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\n\r\n"; }
// Content-Length comes from the body's size in bytes, so a call without a body still sends an
// explicit length of 0.
std::string Post(const std::string& target, const std::string& body = "") {
  return "POST " + target + " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The program, the version route and the build agree on one version text.
TEST(ServiceRoutes, VersionOptionPrintsTheServedVersionAndExitsZero) {
  // The path macro is a string literal, joined with the option at compile time; popen hands the
  // result to a shell.
  FILE* pipe = ::popen(VELORADB_SERVER_PATH " --version", "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  while (const size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
  // pclose returns a wait status, not an exit code, so it has to pass WIFEXITED before WEXITSTATUS
  // means anything.
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out, std::string("veloradb_server ") + kVersion + "\n");
  // Pins the version as a literal. Changing kVersion means changing this line and the version
  // answer in the next test as well.
  EXPECT_EQ(std::string(kVersion), "0.6.0-rc1");
}

TEST(ServiceRoutes, FixedAnswersAndCounters) {
  TempDir dir;
  ServerProcess server(dir, {});
  ASSERT_TRUE(server.running());
  const int port = server.port();
  EXPECT_EQ(Body(Exchange(port, Get("/v1/version"))),
            "{\"server_version\":\"0.6.0-rc1\",\"api_version\":1,\"storage_formats\":{\"manifest\":1,"
            "\"storage\":2,\"wal_frame\":1,\"lattice\":1,\"extraction\":1},\"features\":["
            "\"physical_lattice_primary\",\"vector_search\",\"lattice_search\",\"checkpoint\",\"backup\","
            "\"validation\",\"idempotent_node_writes\",\"atomic_extraction_ingest\","
            "\"bounded_dialectic_reasoning\",\"read_only_tamsel\",\"governed_outcome_learning\"]}");
  // Without a physical lattice the capacity is 0. The utilization must then be a plain 0 rather
  // than the result of dividing by zero, and the server still counts as ready.
  EXPECT_EQ(Body(Exchange(port, Get("/v1/ready"))),
            "{\"status\":\"ready\",\"node_count\":0,\"physical_lattice_capacity\":0,"
            "\"physical_lattice_utilization\":0}");
  EXPECT_EQ(Body(Exchange(port, Get("/v1/admin/capacity"))),
            "{\"physical_lattice_primary\":false,\"radius\":256,\"capacity\":0,\"nodes\":0,\"remaining\":0,"
            "\"utilization\":0,\"recommended_radius_for_expected_max_nodes\":0}");
  // The report's line break appears in the body as a backslash and an n, because the report is
  // carried as a JSON string.
  EXPECT_EQ(Body(Exchange(port, Post("/v1/admin/validate"))), "{\"ok\":true,\"report\":\"OK\\n\"}");
  EXPECT_EQ(Body(Exchange(port, Post("/v1/admin/checkpoint"))), "{\"ok\":true}");
  EXPECT_EQ(Body(Exchange(port, Post("/v1/admin/compact"))), "{\"ok\":true}");
  EXPECT_EQ(Body(Exchange(port, Post("/v1/admin/validate/provenance"))),
            "{\"ok\":true,\"edges_checked\":0,\"missing_evidence\":0,\"inferred_without_derived_from\":0,"
            "\"reinforced_truth_promotion_risk\":0,\"compressed_without_mechanism\":0,"
            "\"invalid_observed_at\":0,\"invalid_temporal_metadata\":0}");
  EXPECT_EQ(StatusLine(Exchange(port, Post("/v1/admin/lattice/quality"))), "HTTP/1.1 200 OK");
  const std::string inspect = Body(Exchange(port, Get("/v1/admin/inspect")));
  // rfind with position 0 can match only at the very start, so this is a prefix test; the rest of
  // the report is left open.
  EXPECT_EQ(inspect.rfind("{\"ok\":true,\"report\":\"VeloraDB v1\\n", 0), 0u) << inspect;

  const std::string metrics = Body(Exchange(port, Get("/v1/metrics")));
  const char* keys[] = {"uptime_seconds", "requests", "completed", "active", "queue_depth", "queue_rejected",
                        "rate_limited", "auth_failures", "request_bytes", "response_bytes",
                        "request_duration_avg_ms", "request_duration_max_ms", "status_2xx", "status_4xx",
                        "status_5xx", "node_inserts", "edge_inserts", "vector_searches", "lattice_searches",
                        "validation_calls", "checkpoint_calls", "backup_calls", "errors", "log_dropped",
                        "node_count", "edge_count", "physical_lattice_capacity"};
  size_t at = 0;
  for (const char* key : keys) {
    // Each search begins where the previous key was found, so the loop checks order as well as
    // presence: a key that moved ahead of its predecessor is not found. The quotes and colon keep
    // a short name such as requests from matching inside a longer one.
    const size_t found = metrics.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in order in " << metrics;
    at = found;
  }
  // Byte for byte but for the values: compact, these members only, counters
  // in decimal and the two durations in the "%g" form.
  std::string shape = "\\{";
  for (const char* key : keys) {
    const std::string name = key;
    const bool duration = name.rfind("request_duration_", 0) == 0;
    // The pattern starts with the two characters of an escaped brace, so a size above 2 means a
    // member has already been added and a comma is due. The result has the form
    // \{"uptime_seconds":[0-9]+,"requests":[0-9]+ and so on.
    shape += (shape.size() > 2 ? ",\"" : "\"") + name + "\":" + (duration ? "[0-9.e+-]+" : "[0-9]+");
  }
  shape += "\\}";
  EXPECT_TRUE(std::regex_match(metrics, std::regex(shape))) << metrics;
  // This very request is active; an earlier one may still be finishing on
  // another worker after its answer went out.
  const size_t active_at = metrics.find("\"active\":");
  // The offset 9 is the length of "active": with its quotes and colon, which leaves stoul at the
  // first digit.
  EXPECT_GE(std::stoul(metrics.substr(active_at + 9)), 1u) << metrics;
  // These totals come from the administration calls made earlier in this test. Another validation,
  // checkpoint or compaction request placed above the metrics request can change them.
  EXPECT_NE(metrics.find("\"validation_calls\":1,\"checkpoint_calls\":2,"), std::string::npos) << metrics;

  const std::string prometheus = Exchange(port, Get("/v1/metrics/prometheus"));
  EXPECT_EQ(AnswerHeader(prometheus, "Content-Type"), "text/plain; version=0.0.4");
  const std::string text = Body(prometheus);
  std::vector<std::string> names;
  std::vector<std::string> type_lines;
  // Every sample belongs to the family of the last TYPE line before it
  // (a summary's samples add _sum and _count), and that family's HELP line
  // comes right before its TYPE line.
  std::string family;
  std::string family_type;
  std::string previous;
  std::istringstream lines(text);
  // The step that saves previous also runs after a continue, so the HELP line is still at hand
  // when its TYPE line is read.
  for (std::string line; std::getline(lines, line); previous = line) {
    if (line.rfind("# TYPE ", 0) == 0) {
      type_lines.push_back(line);
      // Skips the seven characters of "# TYPE ", leaving the family name and its type separated by
      // a space.
      std::istringstream fields(line.substr(7));
      fields >> family >> family_type;
      EXPECT_EQ(previous.rfind("# HELP " + family + " ", 0), 0u) << line;
      // The HELP line must be longer than its fixed start, so a family with no help text fails
      // here.
      EXPECT_GT(previous.size(), std::string("# HELP " + family + " ").size()) << line;
      if (family_type == "counter") {
        EXPECT_TRUE(family.ends_with("_total")) << line;
      }
      continue;
    }
    if (line.rfind("#", 0) == 0) continue;
    // The name is everything before the last space. Labels would become part of it and fail the
    // comparison with the family name.
    const std::string name = line.substr(0, line.rfind(' '));
    names.push_back(name);
    if (family_type == "summary") {
      EXPECT_TRUE(name == family + "_sum" || name == family + "_count") << name;
    } else {
      EXPECT_EQ(name, family) << "no TYPE line of its own";
    }
  }
  // The complete list in order: a new sample has to be added here, at the position where the
  // server writes it.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "veloradb_uptime_seconds", "veloradb_http_requests_total",
                       "veloradb_http_requests_completed_total", "veloradb_http_active_requests",
                       "veloradb_http_queue_depth", "veloradb_http_queue_rejected_total",
                       "veloradb_http_rate_limited_total", "veloradb_http_auth_failures_total",
                       "veloradb_http_request_duration_seconds_sum",
                       "veloradb_http_request_duration_seconds_count", "veloradb_nodes", "veloradb_edges",
                       "veloradb_physical_lattice_capacity"}));
  // Keeps the two index reads below in bounds if the answer held no TYPE lines.
  ASSERT_GE(type_lines.size(), 2u);
  EXPECT_EQ(type_lines[0], "# TYPE veloradb_uptime_seconds gauge");
  EXPECT_EQ(type_lines[1], "# TYPE veloradb_http_requests_total counter");
  // The Prometheus text format requires the last line to end with a line feed.
  EXPECT_EQ(text.back(), '\n');
}

TEST(ServiceRoutes, CapacityAndReadinessOfAFullLattice) {
  TempDir dir;
  {
    // The inner scope closes the database before the server starts, so the two never have the
    // directory open together.
    VeloraDB db;
    DBOptions options;
    options.dimension = 8;
    options.lattice_required = options.physical_lattice_storage = options.physical_lattice_primary = true;
    // A hexagonal lattice of radius r has 3r(r+1)+1 cells, so radius 1 has 3*1*2+1 = 7: the center
    // and its six neighbors. The cells listed below fill it completely.
    options.physical_lattice_radius = 1;
    ASSERT_TRUE(db.open(dir / "db", options).ok());
    const LatticeCoord cells[] = {{0, 0, 0}, {1, 0, 0}, {1, -1, 0}, {0, -1, 0}, {-1, 0, 0}, {-1, 1, 0}, {0, 1, 0}};
    for (const LatticeCoord& cell : cells) {
      NodeInput node;
      node.content = "n";
      node.vector.assign(8, 0.5f);
      node.lattice = cell;
      uint32_t id = 0;
      ASSERT_TRUE(db.put_node(node, &id).ok());
    }
    ASSERT_TRUE(db.close().ok());
  }
  // The server gets the same lattice settings the database was created with.
  ServerProcess server(dir, {"--physical-lattice-primary", "--physical-lattice-radius", "1"});
  ASSERT_TRUE(server.running());
  const std::string ready = Exchange(server.port(), Get("/v1/ready"));
  // A full lattice turns readiness into 503, although the server itself runs and goes on answering
  // other routes.
  EXPECT_EQ(StatusLine(ready), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(Body(ready), "{\"status\":\"not_ready\",\"reason\":\"physical_lattice_capacity_exhausted\"}");
  // Seven nodes in seven cells leave 0 remaining and a utilization of exactly 1.
  EXPECT_EQ(Body(Exchange(server.port(), Get("/v1/admin/capacity"))),
            "{\"physical_lattice_primary\":true,\"radius\":1,\"capacity\":7,\"nodes\":7,\"remaining\":0,"
            "\"utilization\":1,\"recommended_radius_for_expected_max_nodes\":1}");
}

// Once an fsync of the log has failed the database refuses every write until
// the server is restarted; readiness and the inspection report say so.
TEST(ServiceRoutes, ReadinessAndInspectShowWritesRefusedAfterAFailedFsync) {
  TempDir dir;
  // The server reads the switch at every flush; it inherits it at its start.
  ASSERT_EQ(::setenv("VELORADB_TEST_FAIL_WAL_FSYNC", "1", 1), 0);
  // The child must start while the variable is set. It is removed from this process right after,
  // so servers started by later tests do not inherit the failure.
  ServerProcess server(dir, {});
  ::unsetenv("VELORADB_TEST_FAIL_WAL_FSYNC");
  ASSERT_TRUE(server.running());
  const int port = server.port();
  // The switch alone does not make the server unready; it takes a write that runs into the failed
  // flush.
  EXPECT_EQ(StatusLine(Exchange(port, Get("/v1/ready"))), "HTTP/1.1 200 OK");
  // This write triggers the failure. The checks after it depend on the refused state it leaves
  // behind.
  EXPECT_EQ(StatusLine(Exchange(port, Post("/v1/nodes", "{\"text\":\"lost\"}"))),
            "HTTP/1.1 500 Internal Server Error");

  const std::string ready = Exchange(port, Get("/v1/ready"));
  EXPECT_EQ(StatusLine(ready), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(Body(ready), "{\"status\":\"not_ready\",\"reason\":\"storage_not_ready\"}");
  const std::string report = Body(Exchange(port, Get("/v1/admin/inspect")));
  // The report names both the state and its cause, so an operator can see that closing and opening
  // the database is what ends the refusal.
  EXPECT_NE(report.find("maintenance_required=true"), std::string::npos) << report;
  EXPECT_NE(report.find("maintenance_warning=WAL fsync: writes refused until the database is closed and opened "
                        "again after a failed WAL fsync: injected WAL fsync failure"),
            std::string::npos)
      << report;
}

TEST(ServiceRoutes, ProvenanceScanReachesEdgesBeyondAGapOfDeletedOnes) {
  TempDir dir;
  {
    VeloraDB db;
    DBOptions options;
    options.dimension = 8;
    ASSERT_TRUE(db.open(dir / "db", options).ok());
    uint32_t ids[4] = {};
    for (uint32_t& id : ids) {
      NodeInput node;
      node.content = "n";
      node.vector.assign(8, 0.25f);
      ASSERT_TRUE(db.put_node(node, &id).ok());
    }
    // Forty edges with evidence whose source node is then deleted, and one
    // observed edge without evidence far behind them.
    for (int i = 0; i < 40; ++i) {
      EdgeInput edge;
      edge.from = ids[0];
      edge.to = ids[1];
      // A source_id counts as evidence, so none of these forty edges would be reported as missing
      // it even if they were still there.
      edge.metadata["source_id"] = "doc";
      uint32_t id = 0;
      ASSERT_TRUE(db.put_edge(edge, &id).ok());
    }
    // Uses other nodes than the forty edges do, so deleting ids[0] leaves this one in place.
    EdgeInput bare;
    bare.from = ids[2];
    bare.to = ids[3];
    uint32_t id = 0;
    ASSERT_TRUE(db.put_edge(bare, &id).ok());
    ASSERT_TRUE(db.delete_node(ids[0]).ok());
    // Deleting the node took its forty edges along. The one left was inserted last, behind the
    // whole gap, and a scan that gave up early would report 0 edges checked.
    ASSERT_EQ(db.edge_count(), 1u);
    ASSERT_TRUE(db.close().ok());
  }
  ServerProcess server(dir, {});
  ASSERT_TRUE(server.running());
  const std::string body = Body(Exchange(server.port(), Post("/v1/admin/validate/provenance")));
  // Cuts the answer before the first "inferred" member, so only ok, edges_checked and
  // missing_evidence are compared.
  EXPECT_EQ(body.substr(0, body.find(",\"inferred")), "{\"ok\":false,\"edges_checked\":1,\"missing_evidence\":1")
      << body;
}

// A store failure answers 500 with the failure's message as a JSON string.
TEST(BackupRoute, AFailedBackupAnswersItsMessage) {
  TempDir dir;
  const fs::path blocker = dir / "not-a-directory";
  { std::ofstream(blocker) << "x"; }
  // The root lies beneath a regular file, so no directory can be created there. The destination
  // "one" is a valid name, which lets the request get past the destination check and fail in the
  // store.
  ServerProcess server(dir, {"--backup-root", (blocker / "root").string()});
  ASSERT_TRUE(server.running());
  const std::string answer = Exchange(server.port(), Post("/v1/admin/backup", "{\"destination\":\"one\"}"));
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 500 Internal Server Error");
  // The system's own text for ENOTDIR is taken from the standard library, so the test does not
  // depend on the platform's wording.
  EXPECT_EQ(Body(answer), "{\"ok\":false,\"error\":\"cannot create backup dir: " +
                              std::make_error_code(std::errc::not_a_directory).message() + "\"}");
}

TEST(BackupRoute, StaysUnderTheBackupRoot) {
  TempDir dir;
  TempDir outside;
  // Without --backup-root, backups go to a directory beside the database, named after it with
  // .backups added.
  const fs::path root = dir / "db.backups";
  fs::create_directories(root);
  // A link inside the root that leads out of it: a check on the text of the destination alone
  // would let "planted" through.
  fs::create_symlink(outside.path(), root / "planted");
  ServerProcess server(dir, {});
  ASSERT_TRUE(server.running());
  const int port = server.port();
  const std::string refused = "{\"error\":\"invalid_backup_destination\"}";
  // Both "../escape" and "a/../../escape" would land at dir/escape, one level above the root.
  // Empty components, as in "a//b" and "a/", are refused too, even though they would stay inside.
  // A missing destination has its own message.
  struct Case {
    std::string body;
    std::string status_line;
    std::string answer;
  } cases[] = {
      {"{\"destination\":\"nightly/one\"}", "HTTP/1.1 200 OK", "{\"ok\":true,\"destination\":\"nightly/one\"}"},
      {"{\"destination\":\"../escape\"}", "HTTP/1.1 400 Bad Request", refused},
      {"{\"destination\":\"a/../../escape\"}", "HTTP/1.1 400 Bad Request", refused},
      {"{\"destination\":\"" + (outside / "abs").string() + "\"}", "HTTP/1.1 400 Bad Request", refused},
      {"{\"destination\":\"a//b\"}", "HTTP/1.1 400 Bad Request", refused},
      {"{\"destination\":\"a/\"}", "HTTP/1.1 400 Bad Request", refused},
      {"{\"destination\":\"planted\"}", "HTTP/1.1 400 Bad Request", refused},
      {"{\"destination\":\"planted/deeper\"}", "HTTP/1.1 400 Bad Request", refused},
      {"{\"other\":1}", "HTTP/1.1 400 Bad Request", "{\"error\":\"destination is required\"}"},
  };
  for (const Case& c : cases) {
    const std::string answer = Exchange(port, Post("/v1/admin/backup", c.body));
    EXPECT_EQ(StatusLine(answer), c.status_line) << c.body;
    EXPECT_EQ(Body(answer), c.answer) << c.body;
  }
  // The accepted case creates the intermediate directory nightly as well as the backup itself.
  EXPECT_TRUE(fs::exists(root / "nightly" / "one" / kManifestFileName));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(dir / "escape"));
  // A file inside an existing destination that links outside is refused too.
  fs::create_directories(root / "trap");
  // The link's target does not exist yet, so a copy that followed the link would create victim
  // outside the root. The check for an empty directory below would show it.
  fs::create_symlink(outside / "victim", root / "trap" / kManifestFileName);
  EXPECT_EQ(Body(Exchange(port, Post("/v1/admin/backup", "{\"destination\":\"trap\"}"))), refused);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  const std::string metrics = Body(Exchange(port, Get("/v1/metrics")));
  // Nine cases plus the trap request make 10, so refused requests are counted along with the one
  // that succeeded.
  EXPECT_NE(metrics.find("\"backup_calls\":10,"), std::string::npos) << metrics;
}

// A hard link planted under the root is replaced by the copy, never written
// through; destinations the system cannot name are refused with nothing made.
TEST(BackupRoute, PlantedHardLinkAndOverlongDestinations) {
  TempDir dir;
  TempDir outside;
  const fs::path root = dir / "db.backups";
  fs::create_directories(root / "hard");
  WriteFile(outside / "victim", "keep me");
  // A hard link shares its content with the victim and, unlike a symbolic link, does not show up
  // as a link when the path is resolved. Opening the name and writing in place would overwrite the
  // victim.
  fs::create_hard_link(outside / "victim", root / "hard" / kManifestFileName);
  ServerProcess server(dir, {});
  ASSERT_TRUE(server.running());
  const int port = server.port();
  const std::string done = Exchange(port, Post("/v1/admin/backup", "{\"destination\":\"hard\"}"));
  EXPECT_EQ(StatusLine(done), "HTTP/1.1 200 OK") << done;
  // The victim keeps its text while the name under the root now holds the manifest, so the copy
  // arrived as a new file under that name.
  EXPECT_EQ(ReadFile(outside / "victim"), "keep me");
  EXPECT_EQ(ReadFile(root / "hard" / kManifestFileName), ReadFile(dir / "db" / kManifestFileName));

  // Gives a/a/a with 3000 components, 5999 bytes in all. Each name is short enough, but the whole
  // path is longer than Linux's 4096-byte limit. The other destination is one single name of 5000
  // bytes, far above the usual 255.
  std::string components;
  for (int i = 0; i < 3000; ++i) components += i == 0 ? "a" : "/a";
  for (const std::string& destination : {std::string(5000, 'a'), components}) {
    const std::string answer =
        Exchange(port, Post("/v1/admin/backup", "{\"destination\":\"" + destination + "\"}"));
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(Body(answer), "{\"error\":\"invalid_backup_destination\"}");
  }
  // The refusal has to come before any directory is made; otherwise the leading "a" of the long
  // path would be left behind.
  EXPECT_FALSE(fs::exists(root / "a"));
  // Also rules out a name silently cut to 255 bytes.
  EXPECT_FALSE(fs::exists(root / std::string(5000, 'a').substr(0, 255)));
}

TEST(BackupRoute, ConfiguredRoot) {
  TempDir dir;
  // The configured root does not exist beforehand, so the first backup has to create it.
  ServerProcess server(dir, {"--backup-root", (dir / "elsewhere").string()});
  ASSERT_TRUE(server.running());
  EXPECT_EQ(StatusLine(Exchange(server.port(), Post("/v1/admin/backup", "{\"destination\":\"x\"}"))),
            "HTTP/1.1 200 OK");
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "x" / kManifestFileName));
}

TEST(ServerCommandLine, RefusedRunsExitWithTheirMessages) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  // Malformed, missing and out-of-range values share one message that ends in the option's name,
  // or in the value itself for the positional dimension and port.
  const std::string bad = "unknown or incomplete option: ";
  // In the lattice case, radius 10 holds 3*10*11+1 = 331 cells. For 1000 nodes, radius 17 gives
  // 919 and is too small, while 18 gives 1027, hence the minimum of 18 in the message.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // a prefix of standard error
  } cases[] = {
      {{db, "8"}, 2, "usage: veloradb_server <db_dir> <dimension> <port> [options]\n"},
      {{db, "8", "0", "--workers"}, 2, bad + "--workers\n"},
      {{db, "8", "0", "--workers", "abc"}, 2, bad + "--workers\n"},
      {{db, "8", "0", "--max-request-bytes", "-5"}, 2, bad + "--max-request-bytes\n"},
      {{db, "8", "0", "--rate-limit-rps", "nan"}, 2, bad + "--rate-limit-rps\n"},
      {{db, "8", "0", "--rate-limit-burst", "-inf"}, 2, bad + "--rate-limit-burst\n"},
      {{db, "0", "0"}, 2, bad + "0\n"},
      {{db, "8", "70000"}, 2, bad + "70000\n"},
      {{db, "8", "0", "--frobnicate"}, 2, bad + "--frobnicate\n"},
      {{db, "8", "0", "--vector-index", "x"}, 2, "invalid --vector-index; expected auto|flat|kdtree|faiss\n"},
      {{db, "8", "0", "--trust-proxy"}, 2, "--trust-proxy requires --behind-tls-proxy\n"},
      {{db, "8", "0", "--bind-address", "0.0.0.0"}, 2,
       "refusing non-loopback bind without VELORADB_API_KEY/--api-key\n"},
      {{db, "8", "0", "--bind-address", "0.0.0.0", "--api-key", "k"}, 2,
       "refusing non-loopback bind without --behind-tls-proxy; use a TLS reverse proxy or explicitly pass "
       "--allow-insecure-public-bind\n"},
      {{db, "8", "0", "--physical-lattice-primary", "--physical-lattice-radius", "10", "--expected-max-nodes",
        "1000"},
       2,
       "physical lattice radius 10 has capacity 331, below --expected-max-nodes 1000; minimum radius is 18\n"},
      {{db, "8", "0", "--bind-address", "::1"}, 2, "invalid --bind-address: ::1\n"},
      {{db, "8", "0", "--bind-address", "localhost"}, 2, "invalid --bind-address: localhost\n"},
  };
  for (const Case& c : cases) {
    // The cases share one database path, so the directory check after the loop speaks for the
    // whole set of runs.
    const test_support::Exit exit = RunServerProgram(c.args, dir);
    EXPECT_EQ(exit.code, c.code) << c.err;
    // Only as many characters as the case lists are compared, so longer output, such as the option
    // list after the usage line, still passes.
    EXPECT_EQ(exit.err.substr(0, c.err.size()), c.err);
  }
  // The bind address is converted after the database was opened (and so
  // created); every other refusal above comes before that.
  EXPECT_TRUE(fs::exists(dir / "db" / kManifestFileName));

  // A database that cannot be opened: exit 1 with the store's message.
  test_support::WriteFile(dir / "file", "x");
  // The path names a regular file where the database directory should be. The options are valid,
  // so the run gets as far as opening the store and exits with 1 instead of 2.
  const test_support::Exit blocked = RunServerProgram({(dir / "file").string(), "8", "0"}, dir);
  EXPECT_EQ(blocked.code, 1);
  EXPECT_FALSE(blocked.err.empty());
  // The environment's key satisfies the bind policy, then the address is
  // refused by the conversion.
  const test_support::Exit keyed =
      RunServerProgram({db, "8", "0", "--bind-address", "0.0.0.0.1", "--behind-tls-proxy"}, dir, "k");
  EXPECT_EQ(keyed.code, 2);
  EXPECT_EQ(keyed.err, "invalid --bind-address: 0.0.0.0.1\n");
}

// An empty --api-key cannot undo the key the environment asked for.
TEST(ServerCommandLine, EmptyApiKeyBesideTheEnvironmentsKeyIsRefused) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  // The last argument is the key placed in the child's environment, so this run has both a key
  // there and an empty one on the command line.
  const test_support::Exit refused = RunServerProgram({db, "8", "0", "--api-key", ""}, dir, "k1");
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, "unknown or incomplete option: --api-key\n");
  EXPECT_FALSE(fs::exists(dir / "db" / kManifestFileName)) << "refused before the database is opened";
}

// With port 0 the kernel chooses the port, and the start line is the only
// place an operator learns which one.
TEST(ServerCommandLine, PortZeroLogsThePortActuallyBound) {
  TempDir dir;
  const fs::path err = dir / "port0.err";
  // The program is started by hand here because the port must be learned from its log rather than
  // from a helper.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Standard error goes to a file the parent can read repeatedly while the server is still
    // running.
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::unsetenv("VELORADB_API_KEY");
    std::string program = VELORADB_SERVER_PATH;
    std::vector<std::string> args = {(dir / "db").string(), "8", "0", "--rate-limit-rps", "0"};
    // argv holds pointers into program and args, so neither may change before execv. The list must
    // end with the null pointer added below.
    std::vector<char*> argv = {program.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string log;
  // Polls for at most 400 * 25 ms = 10 seconds, and stops as soon as the start line shows up.
  for (int i = 0; i < 400 && log.find("\"server_started\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    log = test_support::ReadFile(err);
  }
  const size_t at = log.find("\"port\":");
  int port = 0;
  // The offset 7 is the length of "port": with its quotes and colon. If the line never came, port
  // stays 0 and the next check fails with the log.
  if (at != std::string::npos) port = std::atoi(log.c_str() + at + 7);
  // An EXPECT rather than an ASSERT, so that a failure still reaches the kill and waitpid below
  // and leaves no server running.
  EXPECT_GT(port, 0) << log;
  if (port > 0) {
    EXPECT_EQ(StatusLine(Exchange(port, Get("/v1/health"))), "HTTP/1.1 200 OK") << log;
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // SIGTERM has to end in an ordinary exit with code 0. Death by the signal itself would fail
  // WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace velora

// The server's command line, bind policy and lattice capacity, called
// directly. The program's own exits are covered by the end-to-end tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "server/server_settings.h"

namespace velora::server {
namespace {

using Args = std::vector<std::string>;

// Feeds argument lists to the parser and checks the exit code, the exact message and the resulting
// settings, then tests the pure functions for connection caps, loop counts and lattice capacity.
// Most lists come from the helper below, which puts a valid path, dimension 8 and port 8080 in
// front, so that a refusal can only come from the extra options. The environment's API key is
// passed as an argument, null when unset, so no test depends on the real environment. Numbers out
// of range are either clamped or refused depending on the option, and the tests pin which.
Args With(Args extra) {
  Args args = {"/tmp/db", "8", "8080"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(ServerCommandLine, DefaultsAndClamps) {
  ServerSettings s;
  DBOptions o;
  ASSERT_EQ(parse_server_command_line(With({}), nullptr, &s, &o).exit_code, 0);
  EXPECT_EQ(s.bind_address, "127.0.0.1");
  EXPECT_EQ(s.port, 8080);
  EXPECT_EQ(o.dimension, 8u);
  // The default worker count is held only to a range, not to one number.
  EXPECT_GE(s.workers, 4u);
  EXPECT_LE(s.workers, 32u);
  EXPECT_EQ(s.queue_capacity, 1024u);
  EXPECT_EQ(s.max_request_bytes, 4194304u);
  EXPECT_TRUE(s.shutdown_checkpoint);
  EXPECT_EQ(s.backup_root, std::filesystem::path("/tmp/db.backups"));

  // Zero workers is a valid value here, which the later "8x" replaces. The other values are
  // readable but out of range and are moved to the nearest bound: queue 0 to 1, bulk 100000 to
  // 50000, request size 10 to 1024 and timeout -5 to 1.
  ASSERT_EQ(parse_server_command_line(
                With({"--workers", "0", "--queue-capacity", "0", "--max-bulk-nodes", "100000",
                      "--max-request-bytes", "10", "--socket-timeout-seconds", "-5",
                      "--no-shutdown-checkpoint", "--workers", "8x"}),
                nullptr, &s, &o)
                .exit_code,
            0);
  EXPECT_EQ(s.workers, 8u);  // repeated option wins; trailing text ignored
  EXPECT_EQ(s.queue_capacity, 1u);
  EXPECT_EQ(s.max_bulk_nodes, 50000u);
  EXPECT_EQ(s.max_request_bytes, 1024u);
  EXPECT_EQ(s.socket_timeout_seconds, 1);
  EXPECT_FALSE(s.shutdown_checkpoint);
}

TEST(ServerCommandLine, RequestMemoryBudgetAndConnectionCap) {
  ServerSettings s;
  DBOptions o;
  ASSERT_EQ(parse_server_command_line(With({}), nullptr, &s, &o).exit_code, 0);
  // 256 MiB, room for 64 requests of the default largest size of 4 MiB.
  EXPECT_EQ(s.max_request_memory_bytes, 268435456u);
  EXPECT_EQ(s.max_connections, 0u);  // all the open-file limit leaves
  ASSERT_EQ(parse_server_command_line(With({"--max-request-memory-bytes", "8388608", "--max-connections", "50"}),
                                      nullptr, &s, &o)
                .exit_code,
            0);
  EXPECT_EQ(s.max_request_memory_bytes, 8388608u);
  EXPECT_EQ(s.max_connections, 50u);
  // The budget holds at least one request of the largest size, whichever
  // option comes first.
  for (const Args& args : {With({"--max-request-memory-bytes", "10", "--max-request-bytes", "8000000"}),
                           With({"--max-request-bytes", "8000000", "--max-request-memory-bytes", "10"})}) {
    // The budget of 10 is raised to the request size of 8000000 in both orders, so the comparison
    // has to wait until all options are read.
    ASSERT_EQ(parse_server_command_line(args, nullptr, &s, &o).exit_code, 0);
    EXPECT_EQ(s.max_request_memory_bytes, 8000000u);
  }
  EXPECT_EQ(parse_server_command_line(With({"--max-connections", "-1"}), nullptr, &s, &o).message,
            "unknown or incomplete option: --max-connections\n");
}

TEST(ServerCommandLine, ConnectionCapKeepsDescriptorsForTheDatabase) {
  // The cap is the limit less the open descriptors less a headroom of 6, for example 1024 - 8 - 6
  // = 1010. A nonzero wish can only lower it. When open descriptors and headroom use up the limit
  // the result must be 0; a plain unsigned subtraction, as in 8 - 14, would wrap to a huge cap.
  const struct {
    uint64_t asked;
    uint64_t open_file_limit;
    uint64_t open;
    uint64_t cap;
  } cases[] = {
      {0, 1024, 8, 1010},         // all but what is open and the headroom
      {100, 1024, 8, 100},        // a smaller wish is kept
      {5000, 1024, 8, 1010},      // a larger one is clamped
      {0, 1024, 14, 1004},        // more loops hold more
      {0, 24, 8, 10},             // one loop at a low limit
      {0, 24, 14, 4},             // four loops there
      {3, 24, 8, 3},
      {0, 15, 8, 1},              // the last descriptor
      {0, 14, 8, 0},              // nothing left: the server cannot run
      {5, 14, 8, 0},
      {0, 20, 14, 0},
      {0, 8, 14, 0},              // more open than the limit (inherited)
      {0, UINT64_MAX, 8, UINT64_MAX - 14},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connection_cap(c.asked, c.open_file_limit, c.open), c.cap)
        << c.asked << " of " << c.open_file_limit << " with " << c.open << " open";
  }
}

TEST(ServerCommandLine, ConnectionLoops) {
  // Automatic: one loop per two usable processors, 1 to 4.
  const std::pair<uint64_t, uint64_t> automatic[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {7, 3}, {8, 4}, {64, 4}};
  for (const auto& [processors, loops] : automatic) {
    EXPECT_EQ(connection_loops_for_processors(processors), loops) << processors;
  }
  ServerSettings s;
  DBOptions o;
  ASSERT_EQ(parse_server_command_line({"db", "8", "0"}, nullptr, &s, &o).exit_code, 0);
  EXPECT_EQ(s.connection_loops, default_connection_loop_count());
  // Zero asks for the automatic count. A given number may go above the automatic maximum of 4, but
  // is clamped at 16.
  const std::pair<std::string, uint64_t> given[] = {
      {"0", default_connection_loop_count()}, {"1", 1}, {"3", 3}, {"16", 16}, {"17", 16}, {"100000", 16}};
  for (const auto& [value, loops] : given) {
    ASSERT_EQ(parse_server_command_line(With({"--connection-loops", value}), nullptr, &s, &o).exit_code, 0);
    EXPECT_EQ(s.connection_loops, loops) << value;
  }
  for (const char* bad : {"-1", "x"}) {
    EXPECT_EQ(parse_server_command_line(With({"--connection-loops", bad}), nullptr, &s, &o).message,
              "unknown or incomplete option: --connection-loops\n");
  }
  // The option stands last with no value after it, which is refused like a bad value.
  EXPECT_EQ(parse_server_command_line(With({"--connection-loops"}), nullptr, &s, &o).exit_code, 2);
}

TEST(ServerCommandLine, BackupRootSitsBesideTheDatabase) {
  // Trailing slashes are dropped before ".backups" is added. Otherwise "/tmp/db/" would give
  // "/tmp/db/.backups", a root inside the database directory. A relative path stays relative.
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/db", "/tmp/db.backups"},
      {"/tmp/db/", "/tmp/db.backups"},
      {"data/db//", "data/db.backups"},
  };
  for (const auto& [db, root] : cases) {
    ServerSettings s;
    DBOptions o;
    ASSERT_EQ(parse_server_command_line({db, "8", "0"}, nullptr, &s, &o).exit_code, 0);
    EXPECT_EQ(s.backup_root, std::filesystem::path(root)) << db;
  }
  ServerSettings s;
  DBOptions o;
  ASSERT_EQ(parse_server_command_line(With({"--backup-root", "/srv/b"}), nullptr, &s, &o).exit_code, 0);
  EXPECT_EQ(s.backup_root, std::filesystem::path("/srv/b"));
  // An empty root is refused and does not fall back to the default.
  EXPECT_EQ(parse_server_command_line(With({"--backup-root", ""}), nullptr, &s, &o).message,
            "unknown or incomplete option: --backup-root\n");
}

TEST(ServerCommandLine, ApiKeyFromEnvironmentAndOverride) {
  ServerSettings s;
  DBOptions o;
  ASSERT_EQ(parse_server_command_line(With({}), "k1", &s, &o).exit_code, 0);
  EXPECT_EQ(s.api_key, "k1");
  // The command line wins over the environment.
  ASSERT_EQ(parse_server_command_line(With({"--api-key", "k2"}), "k1", &s, &o).exit_code, 0);
  EXPECT_EQ(s.api_key, "k2");
  // No key was asked for: an empty one is no key, as before.
  ASSERT_EQ(parse_server_command_line(With({"--api-key", ""}), nullptr, &s, &o).exit_code, 0);
  EXPECT_EQ(s.api_key, "");
  ASSERT_EQ(parse_server_command_line(With({"--api-key", ""}), "", &s, &o).exit_code, 0);
  EXPECT_EQ(s.api_key, "");
}

// An empty key never turns off a key that was asked for.
TEST(ServerCommandLine, EmptyApiKeyNeverDisablesAskedKey) {
  // A key may be asked for by the environment, by an earlier --api-key or by both. A repeated
  // option normally lets the last value win; an empty key after a real one is the exception and
  // refuses the whole line.
  struct Case {
    Args args;
    const char* env;
  } cases[] = {
      {With({"--api-key", ""}), "k1"},
      {With({"--api-key", "k2", "--api-key", ""}), nullptr},
      {With({"--api-key", "k2", "--api-key", ""}), "k1"},
  };
  for (const Case& c : cases) {
    ServerSettings s;
    DBOptions o;
    const CommandLineResult result = parse_server_command_line(c.args, c.env, &s, &o);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.message, "unknown or incomplete option: --api-key\n");
  }
}

TEST(ServerCommandLine, RefusedLines) {
  const std::string bad = "unknown or incomplete option: ";
  // Several values sit just past a type's range: 18446744073709551616 is 2^64, 4294967296 is 2^32
  // and 2147483648 is 2^31. A bad option is reported by its name, a bad positional argument by its
  // value. A public bind without a key gets the key message first, although it lacks the proxy
  // option too. Radius 10 holds 3 * 10 * 11 + 1 = 331 nodes; radius 17 holds 919 and 18 holds
  // 1027, so 18 is the least for 1000.
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"/tmp/db", "8"}, kServerUsage},
      {With({"--workers"}), bad + "--workers\n"},
      {With({"--workers", "abc"}), bad + "--workers\n"},
      {With({"--workers", "-1"}), bad + "--workers\n"},
      {With({"--queue-capacity", "18446744073709551616"}), bad + "--queue-capacity\n"},
      {With({"--bogus"}), bad + "--bogus\n"},
      {With({"--rate-limit-rps", "nan"}), bad + "--rate-limit-rps\n"},
      {With({"--rate-limit-burst", "inf"}), bad + "--rate-limit-burst\n"},
      {With({"--rate-limit-rps", "1e999"}), bad + "--rate-limit-rps\n"},
      {With({"--physical-lattice-radius", "4294967296"}), bad + "--physical-lattice-radius\n"},
      {With({"--socket-timeout-seconds", "2147483648"}), bad + "--socket-timeout-seconds\n"},
      {{"/tmp/db", "0", "8080"}, bad + "0\n"},
      {{"/tmp/db", "4294967296", "8080"}, bad + "4294967296\n"},
      {{"/tmp/db", "-8", "8080"}, bad + "-8\n"},
      {{"/tmp/db", "8", "65536"}, bad + "65536\n"},
      {{"/tmp/db", "8", "-1"}, bad + "-1\n"},
      {{"/tmp/db", "8", "http"}, bad + "http\n"},
      {With({"--vector-index", "hnsw"}), "invalid --vector-index; expected auto|flat|kdtree|faiss\n"},
      {With({"--trust-proxy"}), "--trust-proxy requires --behind-tls-proxy\n"},
      {With({"--bind-address", "0.0.0.0"}),
       "refusing non-loopback bind without VELORADB_API_KEY/--api-key\n"},
      {With({"--bind-address", "0.0.0.0", "--api-key", "k"}),
       "refusing non-loopback bind without --behind-tls-proxy; use a TLS reverse proxy or "
       "explicitly pass --allow-insecure-public-bind\n"},
      {With({"--physical-lattice-primary", "--physical-lattice-radius", "10",
             "--expected-max-nodes", "1000"}),
       "physical lattice radius 10 has capacity 331, below --expected-max-nodes 1000; minimum "
       "radius is 18\n"},
  };
  for (const Case& c : cases) {
    ServerSettings s;
    DBOptions o;
    const CommandLineResult r = parse_server_command_line(c.args, nullptr, &s, &o);
    // Every refusal shares exit code 2, so the message is printed to tell the cases apart.
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(ServerCommandLine, AcceptedPolicies) {
  // These sit next to refused lines: a public bind passes with a key and a proxy, or with the
  // explicit override alone. --trust-proxy is satisfied by --require-forwarded-https as well, and
  // 331 nodes fit radius 10 exactly. Rate limits may be hexadecimal or negative, while "nan" and
  // "inf" are refused.
  const Args cases[] = {
      With({"--bind-address", "0.0.0.0", "--api-key", "k", "--behind-tls-proxy"}),
      With({"--bind-address", "0.0.0.0", "--allow-insecure-public-bind"}),
      With({"--trust-proxy", "--require-forwarded-https"}),
      With({"--physical-lattice-primary", "--physical-lattice-radius", "10",
            "--expected-max-nodes", "331"}),
      With({"--rate-limit-rps", "0x10", "--rate-limit-burst", "-3"}),
  };
  for (const Args& args : cases) {
    ServerSettings s;
    DBOptions o;
    EXPECT_EQ(parse_server_command_line(args, nullptr, &s, &o).exit_code, 0) << args.back();
  }
}

TEST(LatticeCapacity, MinimumRadius) {
  // Radius r holds 3r(r+1)+1 nodes: 1, 7, 19, 37 and, for 256, 197377. The pairs stand on both
  // sides of these steps, so 7 nodes fit radius 1 and 8 need radius 2. No nodes at all need radius
  // 0.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0}, {1, 0}, {2, 1}, {7, 1}, {8, 2}, {19, 2}, {20, 3}, {37, 3}, {1000, 18},
      {197377, 256}, {197378, 257},
  };
  for (const auto& [n, r] : cases) EXPECT_EQ(minimum_radius_for_nodes(n), r) << n;
  // Near the top of the range the answer is still the exact smallest radius.
  const uint64_t huge = std::numeric_limits<uint64_t>::max() / 4;
  const uint64_t r = minimum_radius_for_nodes(huge);
  EXPECT_GE(lattice_capacity_for_radius(r), huge);
  EXPECT_LT(lattice_capacity_for_radius(r - 1), huge);
}

TEST(LatticeCapacity, RadiusZeroIsTheStoresDefaultAndNothingWraps) {
  DBOptions o;
  // Zero means "no limit" here, not "no room"; a caller has to test for it before comparing a node
  // count with it.
  EXPECT_EQ(physical_lattice_capacity(o), 0u);  // not primary: no limit
  o.physical_lattice_primary = true;
  EXPECT_EQ(physical_lattice_capacity(o), 197377u);
  o.physical_lattice_radius = 0;  // the store reads 0 as 256
  EXPECT_EQ(physical_lattice_capacity(o), 197377u);
  o.physical_lattice_radius = 1;
  EXPECT_EQ(physical_lattice_capacity(o), 7u);
  o.physical_lattice_radius = std::numeric_limits<uint32_t>::max();
  // 3r(r+1)+1 exceeds 64 bits here: the capacity saturates instead of
  // wrapping to a small number that would refuse every write.
  EXPECT_EQ(physical_lattice_capacity(o), std::numeric_limits<uint64_t>::max());
  // About 3 * 2^60, which still fits 64 bits, so the exact value is expected and not the saturated
  // one.
  EXPECT_EQ(lattice_capacity_for_radius(1u << 30), 3ull * (1ull << 30) * ((1ull << 30) + 1) + 1);

  ServerSettings s;
  // The object still carries the radius set above, so the option has to replace it. Radius 0 is
  // resolved to 256 before the comparison, and the message names 256. One node above 197377 is
  // refused, while exactly 197377 passes below.
  const CommandLineResult refused = parse_server_command_line(
      With({"--physical-lattice-primary", "--physical-lattice-radius", "0", "--expected-max-nodes",
            "197378"}),
      nullptr, &s, &o);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.message.find("radius 256 has capacity 197377"), std::string::npos);
  EXPECT_EQ(parse_server_command_line(With({"--physical-lattice-primary", "--physical-lattice-radius",
                                            "0", "--expected-max-nodes", "197377"}),
                                      nullptr, &s, &o)
                .exit_code,
            0);
}

}  // namespace
}  // namespace velora::server

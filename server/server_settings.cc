// Reads the server's command line, applies the bind policy and the lattice
// capacity check.
#include "server/server_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>

#include "storage/enum_names.h"
#include "storage/platform_posix.h"

namespace velora::server {
namespace {

// Turns the argument list into server settings and database options, or into a code 2 with a
// message. parse_server_command_line sets defaults, applies the options from left to right, then
// checks rules that span several options, so these do not depend on option order. The small
// readers above it accept or refuse one number each, and the lattice functions supply the capacity
// arithmetic for its last check and the radius it suggests.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Leading white space, an optional '+', at least one digit; the rest of the
// text is ignored ("8x" reads 8). A minus sign is refused: it would wrap into
// a huge value instead of meaning anything.
std::optional<uint64_t> read_unsigned(const std::string& text, uint64_t max) {
  size_t pos = 0;
  while (pos < text.size() && is_space(text[pos])) ++pos;
  if (pos < text.size() && text[pos] == '+') ++pos;
  if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return std::nullopt;
  uint64_t value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
    // Tests for overflow before it can happen. With max 2147483647 and value 214748364, a digit 7
    // passes because (max - 7) / 10 is 214748364, while a digit 8 gives 214748363 and is refused.
    // max itself must be at least 9, or max - digit could wrap; the callers here pass far larger
    // limits.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<int32_t> read_i32(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size() && is_space(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  const std::optional<uint64_t> magnitude = read_unsigned(text.substr(pos), limit);
  // read_unsigned takes a '+' of its own, so "-+5" would read as -5 without this test.
  if (!magnitude || (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))) {
    return std::nullopt;  // a second sign
  }
  // Negated in 64 bits, because 2147483648 does not fit an int32_t until it carries its minus
  // sign.
  const int64_t value = negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude);
  return static_cast<int32_t>(value);
}

// The system's conversion, the rest of the text ignored; overflow, underflow
// and the non-finite forms are refused (a rate of NaN or infinity would make
// every bucket decision meaningless).
std::optional<double> read_double(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtod leaves errno alone on success, so an earlier ERANGE would make a valid number look out
  // of range.
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (end == begin || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
  return value;
}

CommandLineResult usage_error(const std::string& text) { return {2, text + "\n"}; }

// Also used for the dimension and the port, where the name holds the text that was typed.
CommandLineResult bad_option(const std::string& name) {
  return usage_error("unknown or incomplete option: " + name);
}

bool is_local_bind(const ServerSettings& s) {
  return s.bind_address == "127.0.0.1" || s.bind_address == "::1" ||
         s.bind_address == "localhost" || s.allow_insecure_public_bind;
}

}  // namespace

const char kServerUsage[] =
    "usage: veloradb_server <db_dir> <dimension> <port> [options]\n"
    "  --bind-address IP\n"
    "  --physical-lattice-primary --physical-lattice-radius N\n"
    "  --expected-max-nodes N --wal-rotate-bytes N\n"
    "  --workers N --queue-capacity N --connection-loops N\n"
    "  --max-bulk-nodes N\n"
    "  --rate-limit-rps N --rate-limit-burst N\n"
    "  --max-request-bytes N --socket-timeout-seconds N\n"
    "  --max-request-memory-bytes N --max-connections N\n"
    "  --vector-index auto|flat|kdtree|faiss\n"
    "  --api-key KEY --trust-proxy --behind-tls-proxy\n"
    "  --require-forwarded-https --allow-insecure-public-bind\n"
    "  --no-shutdown-checkpoint\n"
    "  --backup-root DIR\n";

// hardware_concurrency may return 0 when the count is unknown; that gives 4, as does a small
// machine. Otherwise the result stays within 4 to 32: 12 gives 12, 64 gives 32.
uint64_t default_worker_count() {
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware == 0) return 4;
  if (hardware < 4) return 4;
  if (hardware > 32) return 32;
  return hardware;
}

// Half the processors, kept within 1 to 4: 1 gives 1, 6 gives 3, 16 gives 4.
uint64_t connection_loops_for_processors(uint64_t usable_processors) {
  const uint64_t loops = usable_processors / 2;
  return loops < 1 ? 1 : loops > 4 ? 4 : loops;
}

uint64_t default_connection_loop_count() { return connection_loops_for_processors(platform::usable_cpu_count()); }

// An asked value of 0 means all the room there is. If the limit is 1000 and held comes to 100, the
// room is 900: asking 0 or 5000 gives 900, asking 500 gives 500. When held reaches the limit the
// result is 0, and the comparison before the subtraction keeps it from wrapping.
uint64_t connection_cap(uint64_t asked, uint64_t open_file_limit, uint64_t open_descriptors) {
  const uint64_t held = open_descriptors + kDescriptorHeadroom;
  const uint64_t room = open_file_limit > held ? open_file_limit - held : 0;
  return asked != 0 && asked < room ? asked : room;
}

// A configured 0 stands for 256. Capacity code must go through here, or it would compute with a
// radius of 0, which holds a single cell.
uint32_t effective_lattice_radius(uint32_t configured) { return configured == 0 ? 256 : configured; }

// Computes 3r(r + 1) + 1, the cells of a hexagon of radius r: 0 gives 1, 1 gives 7, 2 gives 19,
// 256 gives 197377. Anything past 64 bits returns the maximum, so a huge radius reads as large
// enough instead of wrapping to a small number. The test for kMax before the product keeps radius
// + 1 from becoming 0.
uint64_t lattice_capacity_for_radius(uint64_t radius) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t product = 0;
  if (radius == kMax || __builtin_mul_overflow(radius, radius + 1, &product)) return kMax;
  uint64_t cells = 0;
  if (__builtin_mul_overflow(product, uint64_t{3}, &cells) || cells == kMax) return kMax;
  return cells + 1;
}

uint64_t physical_lattice_capacity(const DBOptions& options) {
  if (!options.physical_lattice_primary) return 0;
  return lattice_capacity_for_radius(effective_lattice_radius(options.physical_lattice_radius));
}

uint64_t minimum_radius_for_nodes(uint64_t n) {
  if (n <= 1) return 0;
  // The closed form in doubles lands within one of the answer; the exact
  // capacity then settles it, so large n cannot be off by rounding.
  const double x = 12.0 * static_cast<double>(n) - 3.0;
  // Solves 3r(r + 1) + 1 = n for r and rounds up. For n = 7, x is 81 and r is 1; for n = 8, x is
  // 93 and r is 2, since radius 1 holds only 7. The loops after it step down, then up, to the
  // smallest radius that fits; the upward one ends because the capacity saturates at the 64-bit
  // maximum.
  uint64_t r = x > 0 ? static_cast<uint64_t>(std::ceil((std::sqrt(x) - 3.0) / 6.0)) : 0;
  while (r > 0 && lattice_capacity_for_radius(r - 1) >= n) --r;
  while (lattice_capacity_for_radius(r) < n) ++r;
  return r;
}

CommandLineResult parse_server_command_line(const std::vector<std::string>& args,
                                            const char* env_api_key, ServerSettings* settings,
                                            DBOptions* options) {
  if (args.size() < 3) return {2, kServerUsage};
  // All parsing goes into these locals, which are handed over at the very end, so a refused
  // command line leaves the caller's settings and options as they were.
  ServerSettings s;
  DBOptions o;
  s.workers = default_worker_count();
  s.connection_loops = default_connection_loop_count();
  // Set before the options are read, so --api-key replaces the key from the environment.
  if (env_api_key != nullptr) s.api_key = env_api_key;

  s.db_dir = args[0];
  const std::optional<uint64_t> dimension = read_unsigned(args[1], std::numeric_limits<uint32_t>::max());
  if (!dimension || *dimension == 0) return bad_option(args[1]);
  o.dimension = static_cast<uint32_t>(*dimension);
  const std::optional<int32_t> port = read_i32(args[2]);
  if (!port || *port < 0 || *port > 65535) return bad_option(args[2]);
  s.port = *port;

  constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();
  for (size_t i = 3; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Switches first: they take no value.
    if (name == "--physical-lattice-primary") {
      o.lattice_required = o.physical_lattice_storage = o.physical_lattice_primary = true;
      continue;
    }
    if (name == "--trust-proxy") { s.trust_proxy = true; continue; }
    if (name == "--behind-tls-proxy") { s.behind_tls_proxy = true; continue; }
    if (name == "--require-forwarded-https") {
      // Implies --behind-tls-proxy, so this switch alone also meets the proxy condition of the
      // bind policy below.
      s.require_forwarded_https = s.behind_tls_proxy = true;
      continue;
    }
    if (name == "--allow-insecure-public-bind") { s.allow_insecure_public_bind = true; continue; }
    if (name == "--no-shutdown-checkpoint") { s.shutdown_checkpoint = false; continue; }

    // A new option with a value needs its name here and a branch below. With the name only here,
    // it would fall into the last branch, be read as a number and have no effect.
    static const char* const kValued[] = {
        "--bind-address",     "--api-key",          "--workers",
        "--queue-capacity",   "--max-bulk-nodes",   "--rate-limit-rps",
        "--rate-limit-burst", "--max-request-bytes", "--socket-timeout-seconds",
        "--vector-index",     "--wal-rotate-bytes", "--expected-max-nodes",
        "--physical-lattice-radius", "--backup-root", "--max-request-memory-bytes",
        "--max-connections", "--connection-loops"};
    bool known = false;
    for (const char* valued : kValued) known = known || name == valued;
    if (!known || i + 1 >= args.size()) return bad_option(name);
    // Moves the index past the value, so the loop does not read it as an option. The bounds check
    // above makes this access valid.
    const std::string& value = args[++i];

    if (name == "--bind-address") {
      s.bind_address = value;
    } else if (name == "--api-key") {
      // An empty key would turn off the authentication that the environment
      // (or an earlier --api-key) asked for.
      if (value.empty() && !s.api_key.empty()) return bad_option(name);
      s.api_key = value;
    } else if (name == "--backup-root") {
      if (value.empty()) return bad_option(name);
      s.backup_root = value;
    } else if (name == "--vector-index") {
      if (!vector_index_kind_from_name(value, &o.vector_index)) return usage_error("invalid --vector-index; expected auto|flat|kdtree|faiss");
    } else if (name == "--rate-limit-rps" || name == "--rate-limit-burst") {
      const std::optional<double> number = read_double(value);
      if (!number) return bad_option(name);
      (name == "--rate-limit-rps" ? s.rate_limit_rps : s.rate_limit_burst) = *number;
    } else if (name == "--socket-timeout-seconds") {
      const std::optional<int32_t> number = read_i32(value);
      if (!number) return bad_option(name);
      // Zero and negative time-outs become 1 second; only text that is no number is refused.
      s.socket_timeout_seconds = *number <= 0 ? 1 : *number;
    } else if (name == "--physical-lattice-radius") {
      const std::optional<uint64_t> number = read_unsigned(value, std::numeric_limits<uint32_t>::max());
      if (!number) return bad_option(name);
      o.physical_lattice_radius = static_cast<uint32_t>(*number);
    } else {
      const std::optional<uint64_t> number = read_unsigned(value, kU64);
      if (!number) return bad_option(name);
      const uint64_t n = *number;
      // Numbers out of range are adjusted rather than refused: 0 workers becomes 1, 80000 bulk
      // nodes becomes 50000, 100 request bytes becomes 1024. The options stored without a bound
      // keep 0 as given.
      if (name == "--workers") s.workers = n == 0 ? 1 : n;
      else if (name == "--queue-capacity") s.queue_capacity = n == 0 ? 1 : n;
      else if (name == "--max-bulk-nodes") s.max_bulk_nodes = n == 0 ? 1 : (n > 50000 ? 50000 : n);
      else if (name == "--max-request-bytes") s.max_request_bytes = n < 1024 ? 1024 : n;
      else if (name == "--wal-rotate-bytes") o.wal_rotate_bytes = n;
      else if (name == "--expected-max-nodes") s.expected_max_nodes = n;
      else if (name == "--max-request-memory-bytes") s.max_request_memory_bytes = n;
      else if (name == "--max-connections") s.max_connections = n;
      else if (name == "--connection-loops") {
        s.connection_loops = n == 0 ? default_connection_loop_count() : (n > kMaxConnectionLoops ? kMaxConnectionLoops : n);
      }
    }
  }
  // Room for at least one request of the largest size, whatever the order
  // of the two options.
  if (s.max_request_memory_bytes < s.max_request_bytes) s.max_request_memory_bytes = s.max_request_bytes;

  // Bind policy: anything but loopback needs a key and a TLS proxy in front.
  if (is_local_bind(s)) {
    // Needed only in this branch: a bind that is not exempt cannot get past the checks below
    // without --behind-tls-proxy anyway.
    if (s.trust_proxy && !s.behind_tls_proxy) {
      return usage_error("--trust-proxy requires --behind-tls-proxy");
    }
  } else if (s.api_key.empty()) {
    return usage_error("refusing non-loopback bind without VELORADB_API_KEY/--api-key");
  } else if (!s.behind_tls_proxy) {
    return usage_error(
        "refusing non-loopback bind without --behind-tls-proxy; use a TLS reverse proxy or "
        "explicitly pass --allow-insecure-public-bind");
  }

  if (o.physical_lattice_primary) {
    const uint64_t radius = effective_lattice_radius(o.physical_lattice_radius);
    const uint64_t capacity = lattice_capacity_for_radius(radius);
    // With radius 256 and 200000 expected nodes, the capacity 197377 is too small and the message
    // suggests 258, which holds 200467. An expected count of 0 passes, as the capacity is at least
    // 1.
    if (capacity < s.expected_max_nodes) {
      return usage_error("physical lattice radius " + std::to_string(radius) + " has capacity " +
                         std::to_string(capacity) + ", below --expected-max-nodes " +
                         std::to_string(s.expected_max_nodes) + "; minimum radius is " +
                         std::to_string(minimum_radius_for_nodes(s.expected_max_nodes)));
    }
  }

  if (s.backup_root.empty()) {
    // Beside the database, also when its directory was given as "db/"
    // (which would otherwise put the root inside the database).
    std::filesystem::path base = s.db_dir.lexically_normal();
    // "data/db/" keeps its trailing slash when normalised and so has no file name; its parent path
    // is "data/db", which gives "data/db.backups".
    if (!base.has_filename()) base = base.parent_path();
    s.backup_root = base.string() + ".backups";
  }
  *settings = std::move(s);
  *options = o;
  return {0, ""};
}

}  // namespace velora::server

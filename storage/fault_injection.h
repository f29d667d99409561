// The one place where the engine's I/O failures are injected for tests.
//
// Each point where a failure can be injected is a `Fault`. Most are switched
// by an environment variable (VELORADB_TEST_FAIL_*, "1" meaning on) read at
// every use, so that a test, or a script driving the programs, can flip one
// between two steps of a running database. The cut of the log and the fsync
// that makes a cut durable have no such switch: real file systems refuse
// them too rarely to test by other means, so a test arms them in-process with
// the error the call should give.
//
// A test injects any of them the same way, with a ScopedFault. Production
// code only asks fault_injected and calls resize_log; it never arms a fault.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace velora {

enum class Fault {
  wal_append,         // VELORADB_TEST_FAIL_WAL_APPEND
  wal_write,          // VELORADB_TEST_FAIL_WAL_WRITE
  wal_fsync,          // VELORADB_TEST_FAIL_WAL_FSYNC
  checkpoint_write,   // VELORADB_TEST_FAIL_CHECKPOINT_WRITE
  checkpoint_rename,  // VELORADB_TEST_FAIL_CHECKPOINT_RENAME
  manifest_rename,    // VELORADB_TEST_FAIL_MANIFEST_RENAME
  backup_copy,        // VELORADB_TEST_FAIL_BACKUP_COPY
  log_resize,         // armed in-process only
  log_cut_flush,      // armed in-process only: the fsync that makes a cut of the log durable
};

// The environment variable that switches `fault`, or nullptr for one that
// only a test process can arm.
const char* fault_switch_name(Fault fault);

// Whether `fault` is on now: its environment switch holds exactly "1", or,
// for a fault without a switch, a test armed it.
bool fault_injected(Fault fault);

// The error a test armed `fault` with; empty when it is not armed (and for a
// fault with an environment switch, which carries no error).
std::error_code armed_fault_error(Fault fault);

// Cuts the log file at `path` to `size` bytes (std::filesystem::resize_file);
// while log_resize is armed it cuts nothing and sets `ec` to the armed error.
// Every cut of the log (a rollback, the repair of a damaged tail, a torn
// tail at load) goes through this.
void resize_log(const std::filesystem::path& path, uint64_t size, std::error_code& ec);

// Turns a fault on for the life of the object and restores what was there
// before (the environment variable's value, or the previous arming). A fault
// without a switch fails with `error`. Not for concurrent use by two tests.
class ScopedFault {
 public:
  explicit ScopedFault(Fault fault, std::error_code error = std::make_error_code(std::errc::io_error));
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

 private:
  Fault fault_;
  bool had_value_ = false;
  std::string previous_value_;
  std::error_code previous_error_;
};

}  // namespace velora

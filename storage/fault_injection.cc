// Injected I/O failures: the environment switches and the in-process arming
// of the log's cut and of the fsync after it.
#include "storage/fault_injection.h"

#include <cstdlib>
#include <mutex>

#include "storage/env_var.h"

namespace velora {

namespace {

// The armed error of each fault without a switch; empty when it is not
// armed. Guarded because the log may be cut from a writer thread while a
// test's main thread arms.
std::mutex armed_mutex;
std::error_code armed_resize_error;
std::error_code armed_cut_flush_error;

std::error_code& armed_slot(Fault fault) {
  return fault == Fault::log_cut_flush ? armed_cut_flush_error : armed_resize_error;
}

std::error_code armed_error(Fault fault) {
  std::lock_guard<std::mutex> lock(armed_mutex);
  return armed_slot(fault);
}

std::error_code arm(Fault fault, std::error_code error) {
  std::lock_guard<std::mutex> lock(armed_mutex);
  const std::error_code previous = armed_slot(fault);
  armed_slot(fault) = error;
  return previous;
}

}  // namespace

const char* fault_switch_name(Fault fault) {
  switch (fault) {
    case Fault::wal_append:
      return "VELORADB_TEST_FAIL_WAL_APPEND";
    case Fault::wal_write:
      return "VELORADB_TEST_FAIL_WAL_WRITE";
    case Fault::wal_fsync:
      return "VELORADB_TEST_FAIL_WAL_FSYNC";
    case Fault::checkpoint_write:
      return "VELORADB_TEST_FAIL_CHECKPOINT_WRITE";
    case Fault::checkpoint_rename:
      return "VELORADB_TEST_FAIL_CHECKPOINT_RENAME";
    case Fault::manifest_rename:
      return "VELORADB_TEST_FAIL_MANIFEST_RENAME";
    case Fault::backup_copy:
      return "VELORADB_TEST_FAIL_BACKUP_COPY";
    case Fault::log_resize:
    case Fault::log_cut_flush:
      return nullptr;
  }
  return nullptr;
}

bool fault_injected(Fault fault) {
  const char* name = fault_switch_name(fault);
  if (name != nullptr) return env_enabled(name);
  return static_cast<bool>(armed_error(fault));
}

std::error_code armed_fault_error(Fault fault) {
  if (fault_switch_name(fault) != nullptr) return {};
  return armed_error(fault);
}

void resize_log(const std::filesystem::path& path, uint64_t size, std::error_code& ec) {
  const std::error_code armed = armed_error(Fault::log_resize);
  if (armed) {
    ec = armed;
    return;
  }
  std::filesystem::resize_file(path, size, ec);
}

ScopedFault::ScopedFault(Fault fault, std::error_code error) : fault_(fault) {
  const char* name = fault_switch_name(fault);
  if (name == nullptr) {
    previous_error_ = arm(fault, error);
    return;
  }
  const char* value = std::getenv(name);
  had_value_ = value != nullptr;
  if (had_value_) previous_value_ = value;
  ::setenv(name, "1", 1);
}

ScopedFault::~ScopedFault() {
  const char* name = fault_switch_name(fault_);
  if (name == nullptr) {
    arm(fault_, previous_error_);
  } else if (had_value_) {
    ::setenv(name, previous_value_.c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace velora

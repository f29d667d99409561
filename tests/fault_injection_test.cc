// The fault-injection switches: the environment names stay as callers and
// scripts know them, a ScopedFault restores what it found, and an armed log
// cut fails without touching the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "storage/fault_injection.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

// Each switch is taken through unset, "true" and "1", and only the last may inject the fault.
// Setting real process variables means each round must unset its own again.
TEST(FaultInjectionTest, EnvironmentSwitchesKeepTheirNames) {
  // The names are spelled out here rather than taken from fault_switch_name, so renaming a switch
  // fails the test.
  const struct {
    Fault fault;
    const char* name;
  } kCases[] = {
      {Fault::wal_append, "VELORADB_TEST_FAIL_WAL_APPEND"},
      {Fault::wal_write, "VELORADB_TEST_FAIL_WAL_WRITE"},
      {Fault::wal_fsync, "VELORADB_TEST_FAIL_WAL_FSYNC"},
      {Fault::checkpoint_write, "VELORADB_TEST_FAIL_CHECKPOINT_WRITE"},
      {Fault::checkpoint_rename, "VELORADB_TEST_FAIL_CHECKPOINT_RENAME"},
      {Fault::manifest_rename, "VELORADB_TEST_FAIL_MANIFEST_RENAME"},
      {Fault::backup_copy, "VELORADB_TEST_FAIL_BACKUP_COPY"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(fault_switch_name(c.fault), c.name);
    ::unsetenv(c.name);
    // The variable was unset just above, so a value inherited from the calling shell cannot upset
    // this check.
    EXPECT_FALSE(fault_injected(c.fault));
    ASSERT_EQ(::setenv(c.name, "true", 1), 0);  // only exactly "1" switches on
    EXPECT_FALSE(fault_injected(c.fault));
    ASSERT_EQ(::setenv(c.name, "1", 1), 0);
    EXPECT_TRUE(fault_injected(c.fault));
    ::unsetenv(c.name);
  }
  // The log faults have no environment variable; a null name marks them as armed in-process.
  EXPECT_EQ(fault_switch_name(Fault::log_resize), nullptr);
  EXPECT_EQ(fault_switch_name(Fault::log_cut_flush), nullptr);
}

TEST(FaultInjectionTest, ScopedFaultRestoresTheSwitchItFound) {
  const char* name = "VELORADB_TEST_FAIL_WAL_FSYNC";
  ::unsetenv(name);
  {
    ScopedFault fault(Fault::wal_fsync);
    EXPECT_TRUE(fault_injected(Fault::wal_fsync));
  }
  // Null means the variable is gone again, not left behind empty or as "0".
  EXPECT_EQ(std::getenv(name), nullptr);

  // Starting from "0" tells a true restore from a plain unset, which the first half could not
  // distinguish.
  ASSERT_EQ(::setenv(name, "0", 1), 0);
  {
    ScopedFault fault(Fault::wal_fsync);
    EXPECT_TRUE(fault_injected(Fault::wal_fsync));
  }
  ASSERT_NE(std::getenv(name), nullptr);
  EXPECT_STREQ(std::getenv(name), "0");
  ::unsetenv(name);
}

TEST(FaultInjectionTest, ArmedLogCutFailsWithItsErrorAndLeavesTheFile) {
  test_support::TempDir dir;
  const std::filesystem::path log = dir / "log";
  // The temporary stream is destroyed at the end of this statement, so all ten bytes are flushed
  // and closed before the first cut.
  std::ofstream(log, std::ios::binary) << "0123456789";

  std::error_code ec;
  {
    // No error is given here, so the cut under this scope reports the default, io_error.
    ScopedFault outer(Fault::log_resize);
    {
      ScopedFault inner(Fault::log_resize, std::make_error_code(std::errc::no_space_on_device));
      resize_log(log, 4, ec);
      EXPECT_EQ(ec, std::errc::no_space_on_device);
    }
    // Leaving the inner scope must bring back the outer fault with its own error, not disarm the
    // log cut.
    EXPECT_TRUE(fault_injected(Fault::log_resize));
    // ec still holds no_space_on_device from the inner cut; clearing it ensures the next check
    // sees a fresh result.
    ec.clear();
    resize_log(log, 4, ec);
    EXPECT_EQ(ec, std::errc::io_error);
    // Two cuts to 4 bytes have failed by now, and the size is still 10.
    EXPECT_EQ(std::filesystem::file_size(log), 10u);
  }
  EXPECT_FALSE(fault_injected(Fault::log_resize));
  ec.clear();
  // The same call now shrinks the file from 10 bytes to 4, so the earlier failures came from the
  // armed fault.
  resize_log(log, 4, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::filesystem::file_size(log), 4u);
}

// The two in-process faults are armed apart: a failing fsync after a cut
// leaves the cut itself alone, and each carries its own error.
TEST(FaultInjectionTest, ArmedCutFlushIsApartFromTheCut) {
  {
    ScopedFault failing_flush(Fault::log_cut_flush, std::make_error_code(std::errc::no_space_on_device));
    EXPECT_TRUE(fault_injected(Fault::log_cut_flush));
    EXPECT_EQ(armed_fault_error(Fault::log_cut_flush), std::errc::no_space_on_device);
    EXPECT_FALSE(fault_injected(Fault::log_resize));
    // An unarmed fault yields an error code that tests false, meaning no error.
    EXPECT_FALSE(armed_fault_error(Fault::log_resize));
  }
  EXPECT_FALSE(fault_injected(Fault::log_cut_flush));
  EXPECT_FALSE(armed_fault_error(Fault::log_cut_flush));
}

}  // namespace
}  // namespace velora

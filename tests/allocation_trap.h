// Failing one chosen allocation, for the tests of running out of memory.
//
// Include this in exactly one source file of a test program: it replaces the
// program's operator new, and its getenv so that a trap can be armed at an
// exact step. The engine reads each VELORADB_TEST_FAIL_* switch at the step
// it guards; a trap armed at a switch starts counting when that switch is
// next read. A trap armed now starts counting at once. Either way it fails
// one allocation, the given number of allocations later, on the thread that
// armed it (or read the switch): a write run alone, or a group led by that
// thread, makes every allocation there.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace velora::test_support::allocation_trap_state {

// The switch whose read arms the trap, and how many allocations after that
// read the failing one comes; -1 while no trap is pending or running.
inline thread_local const char* trap_switch = nullptr;
inline thread_local long trap_skip = 0;
inline thread_local long countdown = -1;
inline thread_local bool fired = false;

}  // namespace velora::test_support::allocation_trap_state

// The C library's lookup, with the trap added. It allocates nothing.
extern "C" char* getenv(const char* name) noexcept {
  namespace state = velora::test_support::allocation_trap_state;
  const size_t length = std::strlen(name);
  char* value = nullptr;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
      value = *entry + length + 1;
      break;
    }
  }
  if (state::trap_switch != nullptr && std::strcmp(name, state::trap_switch) == 0) {
    state::trap_switch = nullptr;
    state::countdown = state::trap_skip;
  }
  return value;
}

// Not inlined: the compiler would otherwise pair the free below with a
// new-expression at each call site and warn about a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  namespace state = velora::test_support::allocation_trap_state;
  if (state::countdown >= 0 && state::countdown-- == 0) {
    state::fired = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velora::test_support {

// Fails the allocation `skip` allocations after `variable` is next read (or,
// for a null `variable`, after now), for the object's life; fired() tells
// whether that allocation came.
class AllocationTrap {
 public:
  AllocationTrap(const char* variable, long skip) {
    allocation_trap_state::fired = false;
    if (variable == nullptr) {
      allocation_trap_state::countdown = skip;
      return;
    }
    allocation_trap_state::trap_skip = skip;
    allocation_trap_state::trap_switch = variable;
  }
  ~AllocationTrap() {
    allocation_trap_state::trap_switch = nullptr;
    allocation_trap_state::countdown = -1;
  }
  AllocationTrap(const AllocationTrap&) = delete;
  AllocationTrap& operator=(const AllocationTrap&) = delete;
  bool fired() const { return allocation_trap_state::fired; }
};

}  // namespace velora::test_support

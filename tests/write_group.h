// Making writers meet in one commit group, for the tests of group commit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"

namespace velora::test_support {

// Starts `count` writer threads while a reader holds the lock, each once the
// one before it has queued (or ended without queueing), so that the first
// leads one group holding every one of them, in that order, and runs their
// writes on its own thread. Each thread runs `body(i)`, which makes one
// synced write.
template <typename Body>
void RunAsOneGroup(VeloraDB& db, size_t count, Body body) {
  VeloraDB::Impl& impl = *internal_state(db);
  std::vector<std::thread> threads;
  std::atomic<size_t> ended{0};
  {
    std::shared_lock reader(impl.mutex);
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (size_t i = 0; i < count; ++i) {
      threads.emplace_back([&body, &ended, i] {
        body(i);
        ++ended;
      });
      for (;;) {
        {
          std::lock_guard queue(impl.write_queue.mutex);
          if (impl.write_queue.writers.size() + ended == i + 1) break;
        }
        if (std::chrono::steady_clock::now() > give_up_at) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace velora::test_support

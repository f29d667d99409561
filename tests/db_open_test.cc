// Opening, closing, compacting and backing up a database directory.
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"
#include "storage/file_names.h"
#include "tests/db_inputs.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using test_support::NodeOf;
using test_support::OptionsOfDimension;
using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteFile;

DBOptions Options(uint32_t dimension = 3) { return OptionsOfDimension(dimension); }
NodeInput Input(std::string content, std::vector<float> vector = {1, 0, 0}) {
  return NodeOf(std::move(content), std::move(vector));
}

TEST(DbOpenTest, OpenCreatesDirectoryWithManifestLockAndEmptyLog) {
  TempDir tmp;
  const fs::path dir = tmp / "a" / "b" / "db";
  VeloraDB db;
  ASSERT_TRUE(db.open(dir, Options()).ok());
  EXPECT_TRUE(db.is_open());
  EXPECT_EQ(db.snapshot(), 0u);
  EXPECT_EQ(db.dimension(), 3u);
  EXPECT_TRUE(fs::exists(dir / kManifestFileName));
  EXPECT_EQ(ReadFile(dir / kLockFileName), std::to_string(::getpid()) + "\n");
  ASSERT_TRUE(fs::exists(dir / kWalFileName));
  EXPECT_EQ(fs::file_size(dir / kWalFileName), 0u);
  EXPECT_FALSE(fs::exists(dir / kDataFileName));
  ASSERT_TRUE(db.close().ok());
  EXPECT_FALSE(fs::exists(dir / kLockFileName));
  EXPECT_FALSE(db.is_open());
}

TEST(DbOpenTest, RefusalsBeforeAnythingIsClaimed) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  struct Case {
    const char* name;
    fs::path dir;
    DBOptions options;
    StatusCode code;
    std::string message;
  };
  DBOptions no_create = Options();
  no_create.create_if_missing = false;
  DBOptions faiss = Options();
  faiss.vector_index = VectorIndexKind::faiss;
  const Case cases[] = {
      {"zero dimension", tmp / "z", Options(0), StatusCode::invalid_configuration,
       "dimension must be greater than zero"},
      {"faiss", tmp / "f", faiss, StatusCode::unsupported,
       "FAISS vector index requested but VeloraDB was built without FAISS support"},
      {"not a directory", tmp / "file", Options(), StatusCode::invalid_configuration,
       "database path is not a directory"},
      {"missing without create", tmp / "missing", no_create, StatusCode::invalid_configuration,
       "database directory does not exist and create_if_missing is false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VeloraDB db;
    Status s = db.open(c.dir, c.options);
    EXPECT_TRUE(s.is(c.code)) << s.code << " " << s.message;
    EXPECT_EQ(s.message, c.message);
    EXPECT_FALSE(db.is_open());
    EXPECT_FALSE(fs::exists(c.dir / kLockFileName));
  }
  EXPECT_FALSE(fs::exists(tmp / "z"));
}

// A second open of an open handle succeeds only when it asks for what is
// already open; anything else is refused and changes nothing.
TEST(DbOpenTest, SecondOpenOfAnOpenHandle) {
  struct Case {
    const char* name;
    std::string dir;  // relative to the temporary directory
    DBOptions options;
    bool accepted;
  };
  DBOptions other_index = Options(3);
  other_index.vector_index = VectorIndexKind::flat;
  DBOptions no_sync = Options(3);
  no_sync.sync_wal = false;
  const Case cases[] = {
      {"same directory and options", "one", Options(3), true},
      {"same directory spelled otherwise", "one/../one/", Options(3), true},
      {"another directory", "two", Options(3), false},
      {"another dimension", "one", Options(5), false},
      {"another index", "one", other_index, false},
      {"another option", "one", no_sync, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp / "one", Options(3)).ok());
    ASSERT_TRUE(db.put_node(Input("a"), nullptr).ok());
    const Status s = db.open(tmp.path() / c.dir, c.options);
    if (c.accepted) {
      EXPECT_TRUE(s.ok()) << s.message;
    } else {
      EXPECT_TRUE(s.is(StatusCode::invalid_configuration)) << s.code;
      EXPECT_EQ(s.message, "database is already open");
    }
    // Either way the first database stays open as it was.
    EXPECT_TRUE(db.is_open());
    EXPECT_EQ(db.dimension(), 3u);
    EXPECT_EQ(internal_state(db)->options, Options(3));
    EXPECT_EQ(db.snapshot(), 1u);
    EXPECT_FALSE(fs::exists(tmp / "two"));
  }
}

TEST(DbOpenTest, SecondHandleOnTheSameDirectoryIsRefused) {
  TempDir tmp;
  VeloraDB first;
  ASSERT_TRUE(first.open(tmp.path(), Options()).ok());
  VeloraDB second;
  Status s = second.open(tmp.path(), Options());
  EXPECT_TRUE(s.is(StatusCode::already_exists));
  EXPECT_EQ(s.message, "database lock exists: " + (tmp.path() / kLockFileName).string());
  // The refused handle must not have removed the owner's LOCK.
  EXPECT_TRUE(fs::exists(tmp / kLockFileName));
  ASSERT_TRUE(first.close().ok());
  EXPECT_TRUE(second.open(tmp.path(), Options()).ok());
}

TEST(DbOpenTest, ReopenWithAnotherDimensionIsRefused) {
  TempDir tmp;
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), Options(3)).ok());
  }
  VeloraDB db;
  Status s = db.open(tmp.path(), Options(4));
  EXPECT_TRUE(s.is(StatusCode::dimension_mismatch));
  EXPECT_EQ(s.message, "existing DB dimension 3 does not match requested 4");
  EXPECT_FALSE(fs::exists(tmp / kLockFileName));
}

TEST(DbOpenTest, ClosedHandleOperations) {
  TempDir tmp;
  VeloraDB db;
  EXPECT_TRUE(db.close().ok());
  for (const Status& s : {db.compact(), db.backup(tmp / "b"), db.put_node(Input("x"), nullptr),
                          db.delete_node(0), db.put_batch(BatchInput{}, nullptr)}) {
    EXPECT_TRUE(s.is(StatusCode::not_open));
    EXPECT_EQ(s.message, "database is not open");
  }
  EdgeInput edge;
  EXPECT_TRUE(db.put_edge(edge, nullptr).is(StatusCode::not_open));
}

TEST(DbOpenTest, CloseKeepsTheLogAndReopenReplaysIt) {
  TempDir tmp;
  uint32_t id = 99;
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
    ASSERT_TRUE(db.put_node(Input("alpha"), &id).ok());
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(db.snapshot(), 1u);
    ASSERT_TRUE(db.close().ok());
  }
  EXPECT_GT(fs::file_size(tmp / kWalFileName), 0u);
  VeloraDB db;
  ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
  EXPECT_EQ(db.snapshot(), 1u);
  ASSERT_TRUE(db.put_node(Input("beta"), &id).ok());
  EXPECT_EQ(id, 1u);
}

// Files of several megabytes are decoded in pieces on several threads: a
// log of batches, single writes, edges and deletes, and the same rows after
// a compact, reopen to every row exactly as the writing handle held it.
TEST(DbOpenTest, LargeFilesReopenToTheRowsTheyHeld) {
  TempDir tmp;
  DBOptions options = Options(64);
  options.sync_wal = false;
  std::vector<std::string> expected;
  auto rows = [](const VeloraDB& db) {
    std::vector<std::string> out;
    for (uint32_t id = 0; id < db.next_node_id(); ++id) {
      const std::optional<Node> node = db.get_node(id);
      if (!node) {
        out.push_back("gone");
        continue;
      }
      std::string row = node->content + "|" + std::to_string(node->deleted_version) + "|";
      for (const float x : node->vector) row += std::to_string(std::bit_cast<uint32_t>(x)) + ",";
      for (const Edge& edge : db.outgoing_edges(id)) row += ">" + std::to_string(edge.to);
      out.push_back(row);
    }
    return out;
  };
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), options).ok());
    uint32_t seed = 7;
    auto next_float = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    };
    for (int round = 0; round < 8; ++round) {
      BatchInput batch;
      for (int i = 0; i < 1500; ++i) {
        NodeInput input = Input("batch " + std::to_string(round) + "/" + std::to_string(i),
                                std::vector<float>(64));
        for (float& x : input.vector) x = next_float();
        batch.nodes.push_back(std::move(input));
      }
      BatchResult result;
      ASSERT_TRUE(db.put_batch(batch, &result).ok());
      for (int i = 0; i < 200; ++i) {
        uint32_t id = 0;
        NodeInput input = Input("single " + std::to_string(i), std::vector<float>(64, next_float()));
        ASSERT_TRUE(db.put_node(input, &id).ok());
        EdgeInput edge;
        edge.from = id;
        edge.to = id / 2;
        ASSERT_TRUE(db.put_edge(edge, nullptr).ok());
        if (i % 7 == 0 && db.get_node(id / 3).has_value()) {
          ASSERT_TRUE(db.delete_node(id / 3).ok());
        }
      }
    }
    expected = rows(db);
    ASSERT_TRUE(db.close().ok());
  }
  ASSERT_GT(fs::file_size(tmp / kWalFileName), 4u << 20);
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), options).ok());
    EXPECT_EQ(rows(db), expected);
    ASSERT_TRUE(db.compact().ok());
    ASSERT_TRUE(db.close().ok());
  }
  ASSERT_GT(fs::file_size(tmp / kDataFileName), 4u << 20);
  VeloraDB db;
  ASSERT_TRUE(db.open(tmp.path(), options).ok());
  EXPECT_EQ(rows(db), expected);
}

// A temporary file that a crash left behind holds nothing the files it was
// made from do not hold: open deletes it rather than keeping a copy. A
// directory at such a name, which the engine never makes, is moved into the
// recovery folder instead.
TEST(DbOpenTest, StaleTemporaryFilesAreRemoved) {
  TempDir tmp;
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
  }
  const char* names[] = {"velora.data.tmp", "velora.lattice.tmp", "velora.lattice.bin.tmp", "velora.nodeidx.tmp",
                         "MANIFEST.tmp"};
  for (const char* name : names) WriteFile(tmp / name, name);
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
  }
  for (const char* name : names) EXPECT_FALSE(fs::exists(tmp / name)) << name;
  EXPECT_FALSE(fs::exists(tmp / kRecoveryDirName));

  fs::create_directory(tmp / "velora.data.tmp");
  WriteFile(tmp / "velora.data.tmp" / "inside", "kept");
  VeloraDB db;
  ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
  EXPECT_FALSE(fs::exists(tmp / "velora.data.tmp"));
  const std::regex pattern("velora\\.data\\.tmp\\.orphan-" + std::to_string(::getpid()) + "-[0-9]+");
  int found = 0;
  for (const auto& entry : fs::directory_iterator(tmp / kRecoveryDirName)) {
    if (std::regex_match(entry.path().filename().string(), pattern)) {
      ++found;
      EXPECT_EQ(ReadFile(entry.path() / "inside"), "kept");
    }
  }
  EXPECT_EQ(found, 1);
}

// A file that cannot even be looked at (a symlink loop here) fails the open
// with a Status, like any other unreadable file; nothing is thrown, and the
// directory is given back.
TEST(DbOpenTest, UnreachableFileFailsTheOpenWithAStatus) {
  struct Case {
    const char* file;
    std::string message_prefix;
  };
  const std::string loop_text = std::make_error_code(std::errc::too_many_symbolic_link_levels).message();
  const Case cases[] = {
      {kManifestFileName, "cannot read manifest: "},
      {kDataFileName, "cannot read "},
      {kWalFileName, "cannot read "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir tmp;
    {
      VeloraDB db;
      ASSERT_TRUE(db.open(tmp.path(), Options()).ok());
      ASSERT_TRUE(db.put_node(Input("a"), nullptr).ok());
      ASSERT_TRUE(db.compact().ok());
      ASSERT_TRUE(db.put_node(Input("b"), nullptr).ok());
    }
    fs::remove(tmp / c.file);
    fs::create_symlink(c.file, tmp / c.file);  // points at itself

    VeloraDB db;
    Status s;
    EXPECT_NO_THROW(s = db.open(tmp.path(), Options()));
    EXPECT_TRUE(s.is(StatusCode::io_error)) << s.code << " " << s.message;
    EXPECT_EQ(s.message.rfind(c.message_prefix, 0), 0u) << s.message;
    EXPECT_NE(s.message.find(loop_text), std::string::npos) << s.message;
    EXPECT_FALSE(db.is_open());
    EXPECT_FALSE(fs::exists(tmp / kLockFileName));
  }
}

TEST(DbOpenTest, BackupCopiesFilesAndOpensAsADatabase) {
  TempDir tmp;
  const fs::path dest = tmp / "backup";
  fs::create_directories(dest);
  WriteFile(dest / kWalFileName, "stale");
  WriteFile(dest / "unrelated", "keep");
  {
    VeloraDB db;
    ASSERT_TRUE(db.open(tmp / "db", Options()).ok());
    ASSERT_TRUE(db.put_node(Input("one"), nullptr).ok());
    ASSERT_TRUE(db.compact().ok());
    ASSERT_TRUE(db.put_node(Input("two"), nullptr).ok());
    ASSERT_TRUE(db.backup(dest).ok());
    EXPECT_FALSE(fs::exists(dest / kLockFileName));
    EXPECT_EQ(ReadFile(dest / kWalFileName), ReadFile(tmp / "db" / kWalFileName));
    EXPECT_EQ(ReadFile(dest / "unrelated"), "keep");
  }
  VeloraDB copy;
  ASSERT_TRUE(copy.open(dest, Options()).ok());
  EXPECT_EQ(copy.snapshot(), 2u);
}

TEST(DbOpenTest, BackupNeverMixesInAnotherDatabasesFiles) {
  TempDir tmp;
  {
    VeloraDB other;
    ASSERT_TRUE(other.open(tmp / "backup", Options()).ok());
    ASSERT_TRUE(other.put_node(Input("foreign"), nullptr).ok());
    ASSERT_TRUE(other.put_node(Input("foreign too"), nullptr).ok());
    ASSERT_TRUE(other.compact().ok());  // leaves a velora.data behind
  }
  {
    VeloraDB db;  // never checkpointed: it has no data file
    ASSERT_TRUE(db.open(tmp / "db", Options()).ok());
    ASSERT_TRUE(db.put_node(Input("mine"), nullptr).ok());
    ASSERT_TRUE(db.backup(tmp / "backup").ok());
  }
  EXPECT_FALSE(fs::exists(tmp / "backup" / kDataFileName));
  VeloraDB copy;
  ASSERT_TRUE(copy.open(tmp / "backup", Options()).ok());
  EXPECT_EQ(copy.snapshot(), 1u);
  EXPECT_EQ(internal_state(copy)->nodes.size(), 1u);
  EXPECT_EQ(internal_state(copy)->nodes[0].content(), "mine");
}

// Names planted in the destination, a hard link and a symbolic link to files
// outside it, are replaced by the copies; what they point at keeps its bytes.
TEST(DbOpenTest, BackupReplacesPlantedLinksInsteadOfWritingThroughThem) {
  TempDir tmp;
  const fs::path dest = tmp / "backup";
  fs::create_directories(dest);
  WriteFile(tmp / "victim", "keep me");
  WriteFile(tmp / "other victim", "keep me too");
  fs::create_hard_link(tmp / "victim", dest / kManifestFileName);
  fs::create_symlink(tmp / "other victim", dest / kWalFileName);
  WriteFile(dest / "velora.data.tmp", "a stale copy");
  VeloraDB db;
  ASSERT_TRUE(db.open(tmp / "db", Options()).ok());
  ASSERT_TRUE(db.put_node(Input("one"), nullptr).ok());
  ASSERT_TRUE(db.compact().ok());
  ASSERT_TRUE(db.put_node(Input("two"), nullptr).ok());
  ASSERT_TRUE(db.backup(dest).ok());
  EXPECT_EQ(ReadFile(tmp / "victim"), "keep me");
  EXPECT_EQ(ReadFile(tmp / "other victim"), "keep me too");
  EXPECT_EQ(fs::hard_link_count(tmp / "victim"), 1u);
  EXPECT_FALSE(fs::is_symlink(dest / kWalFileName));
  for (const char* name : {kManifestFileName, kWalFileName, kDataFileName}) {
    EXPECT_EQ(ReadFile(dest / name), ReadFile(tmp / "db" / name)) << name;
    EXPECT_FALSE(fs::exists(dest / (std::string(name) + ".tmp"))) << name;
  }
  ASSERT_TRUE(db.close().ok());
  VeloraDB copy;
  ASSERT_TRUE(copy.open(dest, Options()).ok());
  EXPECT_EQ(copy.snapshot(), 2u);
}

// A destination the system cannot name is refused before anything exists.
TEST(DbOpenTest, BackupRefusesDestinationsOverThePathLimits) {
  TempDir tmp;
  VeloraDB db;
  ASSERT_TRUE(db.open(tmp / "db", Options()).ok());
  std::string components;
  for (int i = 0; i < 3000; ++i) components += i == 0 ? "a" : "/a";
  for (const fs::path& dest : {tmp / "new" / std::string(5000, 'x'), tmp / "new" / components,
                               tmp / "new" / std::string(256, 'x')}) {
    const Status s = db.backup(dest);
    EXPECT_TRUE(s.is(StatusCode::invalid_argument)) << s.message;
    EXPECT_EQ(s.message, "backup destination exceeds the system's path limits");
    EXPECT_FALSE(fs::exists(tmp / "new"));
  }
  EXPECT_TRUE(VeloraDB::backup_destination_within_limits(tmp / "new" / std::string(255, 'x')));
}

TEST(DbOpenTest, InjectedBackupFailureCopiesNothing) {
  TempDir tmp;
  VeloraDB db;
  ASSERT_TRUE(db.open(tmp / "db", Options()).ok());
  ScopedEnv fail("VELORADB_TEST_FAIL_BACKUP_COPY", "1");
  Status s = db.backup(tmp / "backup");
  EXPECT_TRUE(s.is(StatusCode::io_error));
  EXPECT_EQ(s.message, "injected backup copy failure");
  EXPECT_TRUE(fs::is_empty(tmp / "backup"));
}

}  // namespace
}  // namespace velora

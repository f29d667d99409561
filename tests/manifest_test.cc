// The MANIFEST: the writer's exact bytes, the reader's verdict on damaged and
// newer texts, and the file handling around them on a real file system.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "storage/db.h"
#include "storage/db_impl.h"
#include "storage/db_test_access.h"
#include "storage/file_names.h"
#include "storage/hash.h"
#include "storage/manifest.h"
#include "storage/platform_posix.h"
#include "storage/status.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

using velora::test_support::ReadFile;
using velora::test_support::TempDir;
using velora::test_support::WriteFile;

// Joins `lines` with line feeds and appends the checksum line over them, the
// way a sound MANIFEST carries it.
std::string signed_text(const std::vector<std::string>& lines) {
  std::string text;
  // The line feed is added to each line, the last one too, before hashing, so the checksum covers
  // the line ends as well as the words.
  for (const std::string& line : lines) text += line + "\n";
  // The hash is taken from the text as it stands before the checksum line, which is therefore not
  // part of its own sum.
  return text + "checksum=" + std::to_string(fnv1a64(text)) + "\n";
}

// The table below names lines by index: 0 is the header, 1 to 3 and 7 the formats, 4 to 6 the
// physical lattice lines, 8 the dimension, 9 the version, 10 and 11 the id counters, 12 the txid.
// A line inserted here shifts those indices and makes cases damage the wrong field. The checksum
// line is left to signed_text.
std::vector<std::string> valid_lines() {
  return {"veloradb_manifest_v1", "storage_format=2",  "wal_frame_format=1",
          "lattice_format=1",     "physical_lattice_storage=0", "physical_lattice_primary=0",
          "physical_lattice_radius=256", "extraction_format=1", "dimension=7",
          "version=1",            "next_node_id=0",    "next_edge_id=0",
          "next_txid=9"};
}

// Works on its own copy, so the caller's list stays sound and calls can be nested to change two
// lines. The index is not checked and must lie inside the list.
std::vector<std::string> replaced(std::vector<std::string> lines, size_t index, std::string line) {
  lines[index] = std::move(line);
  return lines;
}

// Also works on a copy. The lines after the erased one move down by one, so an index from
// valid_lines no longer fits the result beyond that point.
std::vector<std::string> without(std::vector<std::string> lines, size_t index) {
  lines.erase(lines.begin() + static_cast<long>(index));
  return lines;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Replaces a value that is already set, and the destructor leaves the variable unset rather than
  // putting an earlier value back. Only the pointer to the name is kept, so the name must outlive
  // the guard, as a string literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// A handle whose paths point into a fresh directory of its own.
class ManifestFileTest : public ::testing::Test {
 protected:
  // The tests of this fixture never open db_; they call read_manifest and write_manifest on its
  // state directly. The paths that those calls need are therefore filled in by hand.
  void SetUp() override {
    impl_ = internal_state(db_);
    impl_->dir = dir_;
    impl_->manifest_path = dir_ / kManifestFileName;
  }

  // The name is spelled out, so a change of the temporary's name or place shows up as a failing
  // test.
  fs::path tmp_path() const { return dir_ / "MANIFEST.tmp"; }

  // The order of these members matters. They are initialised from top to bottom, so tmp_ must
  // exist before dir_ takes its path, and they are destroyed in reverse, so the handle goes before
  // its directory does.
  TempDir tmp_;
  const fs::path dir_ = tmp_.path();
  VeloraDB db_;
  // Points into the state of db_ and is never deleted here. It is null until SetUp has run.
  VeloraDB::Impl* impl_ = nullptr;
};

// ---- the writer ------------------------------------------------------------

TEST_F(ManifestFileTest, WritesExactLinesAndChecksum) {
  // The two switches differ and the counters 5, 3, 2 and 9 are all different, so two fields
  // written in each other's place change the text.
  impl_->options.dimension = 7;
  impl_->options.physical_lattice_storage = true;
  impl_->options.physical_lattice_primary = false;
  impl_->options.physical_lattice_radius = 0;  // written as given, not as 256
  impl_->next_version = 5;
  impl_->next_node_id = 3;
  impl_->next_edge_id = 2;
  impl_->next_txid = 9;

  ASSERT_TRUE(impl_->write_manifest().ok());

  // The checksum was computed independently of this code base.
  EXPECT_EQ(ReadFile(impl_->manifest_path),
            "veloradb_manifest_v1\n"
            "storage_format=2\n"
            "wal_frame_format=1\n"
            "lattice_format=1\n"
            "physical_lattice_storage=1\n"
            "physical_lattice_primary=0\n"
            "physical_lattice_radius=0\n"
            "extraction_format=1\n"
            "dimension=7\n"
            "version=5\n"
            "next_node_id=3\n"
            "next_edge_id=2\n"
            "next_txid=9\n"
            "checksum=4122315309835023194\n");
  // A completed write has moved the temporary onto the MANIFEST, so nothing is left under its
  // name.
  EXPECT_FALSE(fs::exists(tmp_path()));
}

TEST_F(ManifestFileTest, RoundTripsDimensionAndTxid) {
  // The largest 32-bit value, and below it the largest 64-bit one: a signed or narrower type
  // anywhere between writer and reader would change them.
  impl_->options.dimension = 4294967295u;
  impl_->options.physical_lattice_primary = true;
  impl_->next_txid = 18446744073709551615ull;
  ASSERT_TRUE(impl_->write_manifest().ok());

  // Both outputs start at values other than the expected ones, so a reader that left them alone
  // would fail the checks.
  uint32_t dimension = 0;
  uint64_t next_txid = 1;
  const Status status = impl_->read_manifest(&dimension, &next_txid);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(dimension, 4294967295u);
  EXPECT_EQ(next_txid, 18446744073709551615ull);

  // Rewriting replaces the file whole.
  impl_->options.dimension = 3;
  // Both values are now much shorter than before. Remains of the longer text would break the
  // checksum or the numbers.
  impl_->next_txid = 2;
  ASSERT_TRUE(impl_->write_manifest().ok());
  ASSERT_TRUE(impl_->read_manifest(&dimension, nullptr).ok());
  EXPECT_EQ(dimension, 3u);
}

TEST_F(ManifestFileTest, InjectedRenameFailureKeepsOldManifestAndLeavesTmp) {
  impl_->options.dimension = 4;
  ASSERT_TRUE(impl_->write_manifest().ok());
  // The whole text is kept, so the comparison after the failed write notices a change of a single
  // byte.
  const std::string before = ReadFile(impl_->manifest_path);

  // The new txid tells the two files apart: the old MANIFEST keeps its earlier value while the
  // temporary carries 77.
  impl_->next_txid = 77;
  {
    // The fault strikes after the temporary has been written and before it takes the MANIFEST's
    // place. The inner scope ends it before the later write.
    ScopedEnv fail("VELORADB_TEST_FAIL_MANIFEST_RENAME", "1");
    const Status status = impl_->write_manifest();
    EXPECT_EQ(status.code, 3);
    EXPECT_EQ(status.message, "injected manifest rename failure");
  }
  EXPECT_EQ(ReadFile(impl_->manifest_path), before);
  ASSERT_TRUE(fs::exists(tmp_path()));
  uint64_t next_txid = 0;
  uint32_t dimension = 0;
  // Parsing includes the checksum, so this shows that the temporary was complete when the rename
  // was refused, and not merely present.
  ASSERT_TRUE(parse_manifest_text(ReadFile(tmp_path()), &dimension, &next_txid).ok());
  EXPECT_EQ(next_txid, 77u);

  // Only exactly "1" switches the fault on.
  ScopedEnv other("VELORADB_TEST_FAIL_MANIFEST_RENAME", "true");
  // The temporary left by the failed attempt does not stand in the way: this write reuses the name
  // and moves the file into place.
  EXPECT_TRUE(impl_->write_manifest().ok());
  EXPECT_FALSE(fs::exists(tmp_path()));
}

TEST_F(ManifestFileTest, WriterFailuresAreReported) {
  // No directory to put the temporary file in: the words, then the system's
  // reason.
  impl_->manifest_path = dir_ / "missing" / kManifestFileName;
  // The temporary belongs beside the MANIFEST, and write_manifest does not create a missing parent
  // directory, so the open itself fails.
  Status status = impl_->write_manifest();
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(status.message,
            "cannot write manifest tmp: open for write failed: " + platform::error_text(ENOENT));

  // A disk without room (a temporary that leads to /dev/full): the partial
  // temporary is removed, so it holds no space, and the MANIFEST is kept.
  if (fs::exists("/dev/full")) {
    // This step runs only where the system has /dev/full; elsewhere it is skipped and the test
    // goes on with the rename.
    impl_->manifest_path = dir_ / kManifestFileName;
    // Not a valid MANIFEST, which does not matter: the text is only a marker that must survive the
    // failed write.
    WriteFile(impl_->manifest_path, "before");
    // Opening the temporary for writing follows the link, and /dev/full answers writes with
    // ENOSPC. That gives a full disk without filling one.
    fs::create_symlink("/dev/full", tmp_path());
    status = impl_->write_manifest();
    EXPECT_EQ(status.code, 3);
    EXPECT_EQ(status.message, "cannot flush manifest tmp: write failed: " + platform::error_text(ENOSPC));
    // Code 3 is shared by other I/O failures, so a caller needs this query to tell a full disk
    // from the rest.
    EXPECT_TRUE(platform::is_out_of_space(status));
    // symlink_status looks at the link itself and not at /dev/full behind it, so the check is
    // about the name MANIFEST.tmp being gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_path())));
    EXPECT_EQ(ReadFile(impl_->manifest_path), "before");
    // Frees the name, because the next step needs a directory there.
    fs::remove(impl_->manifest_path);
  }

  // The rename cannot replace a directory; the POSIX layer's message follows
  // the prefix and its code is kept.
  impl_->manifest_path = dir_ / kManifestFileName;
  fs::create_directory(impl_->manifest_path);
  WriteFile(impl_->manifest_path / "keep", "x");
  status = impl_->write_manifest();
  EXPECT_EQ(status.code, 3);
  // A search with rfind from position 0 can match only at the start, so this is a prefix test. The
  // system's reason after the prefix is left open.
  EXPECT_EQ(status.message.rfind("manifest replace failed: atomic replace failed: ", 0), 0u)
      << status.message;
  // Unlike a failed write, a failed rename leaves the finished temporary in place.
  EXPECT_TRUE(fs::exists(tmp_path()));
}

// ---- the reader on files -----------------------------------------------------

TEST_F(ManifestFileTest, MissingManifestIsANewDatabase) {
  // Arbitrary start values: finding them unchanged proves that a missing file gives success
  // without touching the outputs.
  uint32_t dimension = 123;
  uint64_t next_txid = 456;
  EXPECT_TRUE(impl_->read_manifest(&dimension, &next_txid).ok());
  EXPECT_EQ(dimension, 123u);
  EXPECT_EQ(next_txid, 456u);
}

TEST_F(ManifestFileTest, UnreadableManifestIsAnIoError) {
  // A directory under the MANIFEST's name exists but cannot be read as a file. It must not pass
  // for a missing MANIFEST, which would mean a new database.
  fs::create_directory(impl_->manifest_path);
  uint32_t dimension = 0;
  const Status status = impl_->read_manifest(&dimension, nullptr);
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(status.message, "cannot read manifest: " + platform::error_text(EISDIR));
}

TEST_F(ManifestFileTest, StatusQueryErrorIsAReadFailure) {
  // A symbolic link to itself cannot be resolved: neither present nor absent.
  fs::create_symlink(kManifestFileName, impl_->manifest_path);
  uint32_t dimension = 0;
  Status status;
  // The std::filesystem queries that take no error_code throw on such a link. The reader has to
  // turn the error into a status instead. The assignment sits inside the macro so that the status
  // can be examined afterwards.
  EXPECT_NO_THROW(status = impl_->read_manifest(&dimension, nullptr));
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(status.message,
            "cannot read manifest: " + std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
}

TEST_F(ManifestFileTest, ReadsAFileThroughTheSameChecks) {
  // The text is signed after the change, so its checksum is right and only the format number can
  // be the cause. Code 12 sets a newer format apart from damage, which gives 5.
  WriteFile(impl_->manifest_path, signed_text(replaced(valid_lines(), 1, "storage_format=3")));
  uint32_t dimension = 0;
  const Status status = impl_->read_manifest(&dimension, nullptr);
  EXPECT_EQ(status.code, 12);
  EXPECT_EQ(status.message, "unsupported storage format");
}

// ---- the reader's rules ------------------------------------------------------

struct ParseCase {
  const char* name;
  std::string text;
  int code;
  std::string message;  // checked when code != 0
  // The defaults let a failing row end after its message. Outputs are not compared for such rows,
  // because the parser may already have written one before it failed.
  uint32_t dimension = 0;  // checked when code == 0
  uint64_t next_txid = 0;  // checked when code == 0
};

std::vector<ParseCase> parse_cases() {
  const std::vector<std::string> lines = valid_lines();
  const std::string valid = signed_text(lines);
  std::string changed_byte = valid;
  // "dimension=" has 10 characters, so the offset lands on the digit 7. The checksum line still
  // belongs to the old text.
  changed_byte[changed_byte.find("dimension=7") + 10] = '8';
  std::string crlf;
  // The carriage returns are hashed too, so the checksum fits these bytes and the refusal must
  // come from the header line, which no longer matches.
  for (const std::string& line : lines) crlf += line + "\r\n";
  crlf += "checksum=" + std::to_string(fnv1a64(crlf)) + "\r\n";
  // The same bytes that signed_text hashes, without a checksum line, so that cases can add none, a
  // damaged one or one in another place.
  std::string hashed;
  for (const std::string& line : lines) hashed += line + "\n";
  const std::string sum = std::to_string(fnv1a64(hashed));

  // Offsets used below: "storage_format=" has 15 characters, so the cut keeps the name and drops
  // the 2; the header with its line feed has 21, so the split falls right after it. The blank
  // lines added there are not in the sum, which shows that the parser leaves them out of the hash.
  // 4294967296 is 2^32 and 18446744073709551616 is 2^64, each one past the largest value that
  // fits. The future_field row also drops next_node_id, so that line may be missing.
  return {
      {"valid", valid, 0, "", 7, 9},
      {"changed_byte", changed_byte, 5, "manifest checksum mismatch"},
      {"changed_checksum", valid.substr(0, valid.size() - 2) + "0\n", 5,
       "manifest checksum mismatch"},
      // A newer format is reported before anything is known of the checksum.
      {"storage_format_3_without_checksum", hashed.substr(0, hashed.find("storage_format=2") + 15) +
                                                "3\n",
       12, "unsupported storage format"},
      {"storage_format_3", signed_text(replaced(lines, 1, "storage_format=3")), 12,
       "unsupported storage format"},
      {"wal_frame_format_2", signed_text(replaced(lines, 2, "wal_frame_format=2")), 12,
       "unsupported WAL frame format"},
      {"lattice_format_2", signed_text(replaced(lines, 3, "lattice_format=2")), 12,
       "unsupported lattice format"},
      {"extraction_format_2", signed_text(replaced(lines, 7, "extraction_format=2")), 12,
       "unsupported extraction format"},
      {"older_formats", signed_text(replaced(replaced(lines, 1, "storage_format=1"), 2,
                                             "wal_frame_format=0")),
       0, "", 7, 9},
      {"blank_lines_and_checksum_before_header",
       "\n\nchecksum=" + sum + "\n\n" + hashed.substr(0, 21) + "\n" + hashed.substr(21) + "\n\n", 0,
       "", 7, 9},
      {"later_checksum_line_wins", "checksum=1\n" + valid, 0, "", 7, 9},
      {"empty_checksum_line_last", valid + "checksum=\n", 5, "missing manifest checksum"},
      {"no_checksum_line", hashed, 5, "missing manifest checksum"},
      {"checksum_trailing", hashed + "checksum=" + sum + "x\n", 5,
       "bad manifest checksum: trailing characters"},
      {"checksum_not_a_number", hashed + "checksum=x\n", 5, "bad manifest checksum: stoull"},
      {"crlf", crlf, 5, "bad manifest header"},
      {"other_header_version", signed_text(replaced(lines, 0, "veloradb_manifest_v2")), 5,
       "bad manifest header"},
      {"header_not_first", signed_text({"dimension=7", "veloradb_manifest_v1"}), 5,
       "bad manifest header"},
      {"dimension_2_pow_32", signed_text(replaced(lines, 8, "dimension=4294967296")), 5,
       "manifest dimension out of range"},
      {"dimension_largest", signed_text(replaced(lines, 8, "dimension=4294967295")), 0, "",
       4294967295u, 9},
      {"dimension_trailing_letter", signed_text(replaced(lines, 8, "dimension=12x")), 5,
       "bad manifest numeric field: trailing characters"},
      {"dimension_trailing_space", signed_text(replaced(lines, 8, "dimension=12 ")), 5,
       "bad manifest numeric field: trailing characters"},
      // Leading white space and a sign read as stoull reads them.
      {"dimension_space_and_plus", signed_text(replaced(lines, 8, "dimension= +12")), 0, "", 12, 9},
      {"txid_not_a_number", signed_text(replaced(lines, 12, "next_txid=abc")), 5,
       "bad manifest numeric field: stoull"},
      {"txid_empty", signed_text(replaced(lines, 12, "next_txid=")), 5,
       "bad manifest numeric field: stoull"},
      {"version_beyond_64_bits", signed_text(replaced(lines, 9, "version=18446744073709551616")), 5,
       "bad manifest numeric field: stoull"},
      {"node_id_not_a_number", signed_text(replaced(lines, 10, "next_node_id=-")), 5,
       "bad manifest numeric field: stoull"},
      {"physical_storage_not_a_number",
       signed_text(replaced(lines, 4, "physical_lattice_storage=yes")), 5,
       "bad manifest numeric field: stoull"},
      // Lines the reader does not use are not checked, only hashed.
      {"primary_and_radius_unchecked",
       signed_text(replaced(replaced(lines, 5, "physical_lattice_primary=?"), 6,
                            "physical_lattice_radius=?")),
       0, "", 7, 9},
      {"unknown_line_ignored", signed_text(replaced(lines, 10, "future_field=anything")), 0, "", 7,
       9},
      {"missing_version_line", signed_text(without(lines, 9)), 0, "", 7, 9},
      {"empty_text", "", 5, "missing manifest header"},
      {"only_checksum", "checksum=1\n", 5, "missing manifest header"},
      {"missing_dimension", signed_text(without(lines, 8)), 5, "missing manifest dimension"},
      {"missing_next_txid", signed_text(without(lines, 12)), 5, "missing manifest next_txid"},
      {"no_final_line_feed", valid.substr(0, valid.size() - 1), 0, "", 7, 9},
  };
}

TEST(ManifestParseTest, TableOfTexts) {
  for (const ParseCase& c : parse_cases()) {
    SCOPED_TRACE(c.name);
    // Fresh zeros for each row, so a value from the row before cannot satisfy a check.
    uint32_t dimension = 0;
    uint64_t next_txid = 0;
    const Status status = parse_manifest_text(c.text, &dimension, &next_txid);
    // The message is printed on a mismatch because the code alone does not say which rule fired.
    EXPECT_EQ(status.code, c.code) << status.message;
    if (c.code != 0) {
      EXPECT_EQ(status.message, c.message);
    } else {
      EXPECT_EQ(dimension, c.dimension);
      EXPECT_EQ(next_txid, c.next_txid);
    }
  }
}

TEST(ManifestParseTest, OutputsWrittenOnlyWhenTheirLineIsMet) {
  // The dimension line comes before the damaged txid line; the txid never
  // arrives.
  uint32_t dimension = 0;
  // Not zero, so that an output reset to 0 on failure would be noticed too.
  uint64_t next_txid = 1;
  const Status status = parse_manifest_text(
      signed_text(replaced(valid_lines(), 12, "next_txid=x")), &dimension, &next_txid);
  EXPECT_FALSE(status.ok());
  // A failed parse can leave a dimension behind, so callers must look at the status before they
  // use the outputs.
  EXPECT_EQ(dimension, 7u);
  EXPECT_EQ(next_txid, 1u);

  // A null txid output is allowed.
  dimension = 0;
  EXPECT_TRUE(parse_manifest_text(signed_text(valid_lines()), &dimension, nullptr).ok());
  EXPECT_EQ(dimension, 7u);
}

TEST(ManifestParseTest, WriterTextReadsBack) {
  DBOptions options;
  options.dimension = 384;
  // The arguments after the options are version, next node id, next edge id and next txid. The
  // parser's outputs come in another order, with the txid before the ids. Four different numbers
  // expose a mix-up.
  const std::string text = manifest_text(options, 10, 4, 5, 6);
  uint32_t dimension = 0;
  uint64_t next_txid = 0;
  uint64_t next_node_id = 0;
  uint64_t next_edge_id = 0;
  ASSERT_TRUE(parse_manifest_text(text, &dimension, &next_txid, &next_node_id, &next_edge_id).ok());
  EXPECT_EQ(dimension, 384u);
  EXPECT_EQ(next_txid, 6u);
  EXPECT_EQ(next_node_id, 4u);
  EXPECT_EQ(next_edge_id, 5u);
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

// Open sizes its tables by the MANIFEST's id counters, but only as far as the
// files could hold records: an overstated counter costs no table of that size.
TEST(ManifestCountersTest, OverstatedIdCountersReserveOnlyWhatTheFilesCanHold) {
  velora::test_support::TempDir dir;
  const fs::path db_dir = dir.path() / "db";
  DBOptions options;
  options.dimension = 7;
  options.sync_wal = false;
  {
    // The inner scope closes and destroys this handle before the MANIFEST is rewritten and opened
    // again.
    VeloraDB db;
    ASSERT_TRUE(db.open(db_dir, options).ok());
    for (int i = 0; i < 3; ++i) {
      NodeInput node;
      node.content = "n" + std::to_string(i);
      // Seven values, to match options.dimension and the dimension=7 line in valid_lines.
      node.vector.assign(7, 0.5f);
      ASSERT_TRUE(db.put_node(node, nullptr).ok());
    }
    ASSERT_TRUE(db.close().ok());
  }
  std::vector<std::string> lines = valid_lines();
  for (std::string& line : lines) {
    // Only the counters are overstated. The text is signed afterwards, so open meets a MANIFEST
    // whose checksum is right.
    if (line.starts_with("next_node_id=")) line = "next_node_id=20000000";
    if (line.starts_with("next_edge_id=")) line = "next_edge_id=20000000";
  }
  WriteFile(db_dir / kManifestFileName, signed_text(lines));
  // Measured before the second open, so the limit below rests on the file as that open finds it.
  const uint64_t file_bytes = fs::file_size(db_dir / kWalFileName);

  VeloraDB db;
  const Status opened = db.open(db_dir, options);
  ASSERT_TRUE(opened.ok()) << opened.message;
  // The three stored nodes decide the counter; the 20000000 from the MANIFEST does not survive the
  // open.
  EXPECT_EQ(db.next_node_id(), 3u);
  const VeloraDB::Impl& impl = *internal_state(db);
  // Capacity shows what was reserved, where size would show only what was filled. The limit grows
  // with the file: a WAL of 3200 bytes would allow 101 entries, far from 20000000.
  EXPECT_LE(impl.nodes.capacity(), file_bytes / 32 + 1);
  EXPECT_LE(impl.edges.capacity(), file_bytes / 32 + 1);
  ASSERT_TRUE(db.close().ok());
}

}  // namespace
}  // namespace velora

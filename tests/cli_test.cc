// veloradb_cli as a user meets it: the built program is run with arguments,
// and its standard output, standard error and exit code are compared. What a
// command stored is read back through the engine once the program has ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/json_output.h"
#include "cli/progress.h"
#include "storage/db.h"
#include "storage/file_names.h"
#include "storage/lattice_placement.h"
#include "storage/version.h"
#include "tests/db_inputs.h"
#include "tests/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using test_support::OptionsOfDimension;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// Two tests compare this with standard output byte for byte, so a change to the program's help
// text, down to the column spacing, has to be made here too. The put-node, put-edge and reason
// entries are split over two adjacent literals but print as one line, since the first half ends
// without a newline.
constexpr char kUsage[] =
    "veloradb_cli commands:\n"
    "  init <path> <dim>\n"
    "  inspect <path> <dim>\n"
    "  put-node <path> <dim> <content> <comma-vector> <signature> [root|symptom|impact] "
    "[--lattice q,r,layer] [--defect type]\n"
    "  put-edge <path> <dim> <from> <to> [causal|contradicts|supersedes|supports] [--bond type] "
    "[--coupling type] [--strength n] [--defect type]\n"
    "  neighbors <path> <dim> <node-id> [max-hops]\n"
    "  extract-tsv <path> <dim> <source-id> <tsv-file>\n"
    "  import-tsv <path> <dim> <tsv-file> [--base-id N]\n"
    "  search <path> <dim> <comma-vector> <signature>\n"
    "  reason <path> <dim> <comma-vector> <signature> [--mode empirical|balanced|theoretical] "
    "[--max-rounds N] [--json]\n"
    "  validate <path> <dim>\n"
    "  backup <path> <dim> <destination-dir> [--verify]\n"
    "  compact <path> <dim>\n"
    "common options:\n"
    "  --wal-rotate-bytes N   checkpoint and truncate WAL after N bytes\n"
    "  --vector-index KIND    choose auto, flat, kdtree, or faiss\n"
    "  --no-recover-stale-lock fail instead of removing a dead-owner LOCK file\n"
    "  --physical-lattice    materialize velora.lattice as hex-cell ordered storage\n"
    "  --json                 emit machine-readable JSON for supported commands\n";

// exit_code keeps -1 when the child could not be started, could not be waited for or was ended by
// a signal. The tests expect 0, 1 or 2, so such a run cannot pass as an expected result.
struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

using Args = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

// args leaves out the program's own name, which StartCli puts in front. env has a default so that
// a table can write {args} alone.
struct Invocation {
  Args args;
  Env env = {};  // added to the environment
};

// A run in progress: the child and the files that take its output.
struct Started {
  // fork() also gives -1 on failure, and FinishCli waits only for a pid above 0. Without that
  // test, waitpid(-1) would wait for an arbitrary child and take the status of another run.
  pid_t pid = -1;
  fs::path out;
  fs::path err;
};

// Returns as soon as the child is forked, so several runs can overlap. The caller has to hand the
// result to FinishCli, which reaps the child and reads its output. `capture` is a path prefix:
// "capture-3" becomes "capture-3.out" and "capture-3.err".
Started StartCli(const Invocation& invocation, const fs::path& cwd, const fs::path& capture) {
  Started started{-1, capture.string() + ".out", capture.string() + ".err"};
  std::string program = VELORADB_CLI_PATH;
  // execv takes pointers to mutable characters, while the invocation is const, hence the copy.
  // argv points into `program` and `owned`, so neither may be changed or resized between here and
  // execv.
  std::vector<std::string> owned = invocation.args;
  std::vector<char*> argv = {program.data()};
  for (std::string& arg : owned) argv.push_back(arg.data());
  // execv finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);

  started.pid = ::fork();
  // From here to execv the child is still a copy of the test program. It leaves through _exit, not
  // exit or return, so that it does not run the parent's exit handlers, flush its buffered output
  // a second time or carry on with the test.
  if (started.pid == 0) {
    const int out = ::open(started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The capture files are opened before chdir, so a relative capture path would still mean the
    // parent's directory. Any failure ends in 127, a code no test here expects.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) _exit(127);
    // Set in the child alone, so the variables reach this one run and neither the test process nor
    // runs started beside it. The last argument replaces an inherited value of the same name.
    for (const auto& [name, value] : invocation.env) ::setenv(name.c_str(), value.c_str(), 1);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails, because on success it does not return.
    _exit(127);
  }
  return started;
}

// Blocks until the child has ended and reads the two files afterwards, so the captured text is
// complete. Call it once for each Started, since a child can be reaped only once.
CliRun FinishCli(const Started& started) {
  CliRun run;
  int status = 0;
  // WEXITSTATUS has a meaning only after a normal exit. A run killed by a signal fails WIFEXITED
  // and keeps exit code -1.
  if (started.pid > 0 && ::waitpid(started.pid, &status, 0) == started.pid && WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  run.out = ReadFile(started.out);
  run.err = ReadFile(started.err);
  return run;
}

// Brackets keep empty arguments and stray spaces visible in failure messages: {"init", "db", "4 "}
// becomes "veloradb_cli [init] [db] [4 ]".
std::string Describe(const Args& args) {
  std::string text = "veloradb_cli";
  for (const std::string& arg : args) text += " [" + arg + "]";
  return text;
}

// The message with which the engine itself refuses to open `dir`.
std::string OpenFailure(const fs::path& dir, const DBOptions& options) {
  // The expected text comes from opening the same directory with the same options in this process,
  // so a test need not repeat the engine's wording. An open that unexpectedly succeeds is recorded
  // as a failure, and the caller still gets a message to compare.
  VeloraDB db;
  const Status s = db.open(dir, options);
  EXPECT_FALSE(s.ok());
  return s.message;
}

DBOptions Dimension(uint32_t dimension) { return OptionsOfDimension(dimension); }

// Every run of the program syncs its writes and its directory; on a memory
// file system that costs nothing, and no test here is about durability. The
// temporary directories go there while a test runs, when there is one.
class MemoryTempRoot {
 public:
  // The old value is copied into a string before setenv, because the pointer from getenv may no
  // longer be valid once the environment changes.
  MemoryTempRoot() {
    const char* previous = std::getenv("TMPDIR");
    if (previous != nullptr) previous_ = previous;
    // Writing and searching permission are both needed to create entries in a directory. Where
    // either is missing, or there is no such directory, TMPDIR stays as it was and the tests run
    // on the ordinary file system.
    if (::access("/dev/shm", W_OK | X_OK) == 0 && fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  }
  // Puts back the earlier state in both cases: a variable that was set gets its old value, and one
  // that was not set is removed again, not left behind as an empty string.
  ~MemoryTempRoot() {
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // A copy would restore TMPDIR a second time, at the end of its own life, possibly while the
  // first object is still meant to be in force.
  MemoryTempRoot(const MemoryTempRoot&) = delete;
  MemoryTempRoot& operator=(const MemoryTempRoot&) = delete;

 private:
  // Empty when TMPDIR was not set at all, which differs from its being set to an empty string.
  std::optional<std::string> previous_;
};

// GoogleTest builds a new fixture for each test, so tests share no directory, database or capture
// counter. A typical test prepares db_ with Ok, runs a table of cases on copies of it, compares
// code, output and errors, and then opens the copies with OpenDb to see what was stored.
class CliTest : public ::testing::Test {
 protected:
  // Starts every run at once and waits for all of them; runs that share a
  // database directory would meet its LOCK, so tables give each case its own.
  std::vector<CliRun> RunAll(const std::vector<Invocation>& invocations, const fs::path& cwd) {
    // Starting and waiting are two separate loops: waiting inside the first would run the cases
    // one after another. Results follow the order of the invocations, whichever child ends first,
    // so runs[i] belongs to invocations[i].
    std::vector<Started> started;
    for (const Invocation& invocation : invocations) {
      // captures_ keeps counting across calls within one test, so a later batch does not write to
      // the capture files of an earlier one.
      started.push_back(StartCli(invocation, cwd, tmp_ / ("capture-" + std::to_string(captures_++))));
    }
    std::vector<CliRun> runs;
    for (const Started& s : started) runs.push_back(FinishCli(s));
    return runs;
  }
  // Runs start in the temporary directory, so relative names in a table, such as "2024" or
  // "--json" as a backup destination, end up there and not in the directory the tests were started
  // from.
  std::vector<CliRun> RunAll(const std::vector<Invocation>& invocations) { return RunAll(invocations, tmp_.path()); }
  // A batch of one: it returns after the program has ended, so the database directory is free for
  // the next command.
  CliRun Run(const Args& args, const Env& env = {}) { return RunAll({{args, env}})[0]; }

  // Runs case i of a table on its own copy of db_ (CopyPath(i)): arguments
  // equal to db_ name the copy instead, so the cases can run side by side.
  std::vector<CliRun> RunAllOnCopies(std::vector<Invocation> invocations) {
    // The invocations are taken by value because their arguments are rewritten here; the caller's
    // own table keeps db_ and prints it in messages. The copies have fixed names, so a second call
    // in the same test would run into the directories of the first.
    for (size_t i = 0; i < invocations.size(); ++i) {
      // When nothing has created db_ yet, no copy is made and the case starts with a path that
      // does not exist. Tests use this both to give each case a new database and to check that a
      // refused command made no directory.
      if (fs::exists(db_)) fs::copy(db_, CopyPath(i), fs::copy_options::recursive);
      for (std::string& arg : invocations[i].args) {
        // Only an argument equal to db_ as a whole is replaced. One that merely contains the path,
        // or that names another database, is passed on as written.
        if (arg == db_) arg = CopyPath(i);
      }
    }
    return RunAll(invocations);
  }
  // The same for a table whose cases carry `args` (and maybe `env`).
  template <typename Case>
  std::vector<CliRun> RunTable(const std::vector<Case>& cases) {
    std::vector<Invocation> invocations;
    for (const Case& c : cases) {
      // The check is made at compile time, so a Case type without an env member compiles too: the
      // branch that reads c.env is discarded for it.
      if constexpr (requires { c.env; }) {
        invocations.push_back({c.args, c.env});
      } else {
        invocations.push_back({c.args});
      }
    }
    return RunAllOnCopies(invocations);
  }
  // i is the position in the list given to RunAllOnCopies, not in the test's own table; the two
  // differ where a test makes several runs from one table row.
  std::string CopyPath(size_t i) const { return (tmp_ / ("case-" + std::to_string(i))).string(); }

  // Runs a command that must succeed and returns its standard output.
  std::string Ok(const Args& args) {
    // Empty standard error is required along with exit code 0, so a stray warning fails the test
    // too. These checks do not stop the test; the output is returned in any case, and the caller's
    // own comparison then shows what was printed.
    const CliRun run = Run(args);
    EXPECT_EQ(run.exit_code, 0) << Describe(args) << "\n" << run.err;
    EXPECT_EQ(run.err, "") << Describe(args);
    return run.out;
  }

  // Opens the database the program left behind, for reading back.
  std::unique_ptr<VeloraDB> OpenDb(const fs::path& dir, DBOptions options = Dimension(4)) {
    // The database stays open as long as the returned pointer lives, and a command on the same
    // directory would meet its LOCK. Callers therefore open it after their last command, confine
    // it to a block, or reset it before the next run. The default dimension matches the "4" that
    // the commands pass.
    auto db = std::make_unique<VeloraDB>();
    const Status s = db->open(dir, options);
    EXPECT_TRUE(s.ok()) << dir << ": " << s.message;
    return db;
  }

  // Returns the path as a string so that it can go straight into Args. The file lies beside db_,
  // not in it, so RunAllOnCopies does not copy it and concurrent cases read the same one.
  std::string File(const std::string& name, const std::string& content) {
    WriteFile(tmp_ / name, content);
    return (tmp_ / name).string();
  }

  // The order of these members matters. TMPDIR has to be switched before tmp_ picks its place, and
  // db_ is built from tmp_. Destruction runs the other way round, so the directory is gone before
  // TMPDIR is restored.
  MemoryTempRoot memory_root_;
  TempDir tmp_;
  // A string and not a path, so that it fits into Args and compares directly with an argument in
  // RunAllOnCopies. It is just a name until a command creates the directory.
  const std::string db_ = (tmp_ / "db").string();
  int captures_ = 0;
};

// ---- the frame: usage, malformed values, failed opens ----

TEST_F(CliTest, TooFewArgumentsPrintTheUsageTextAndExitOne) {
  const std::string v = "1,0,0,0";
  // The last row has enough arguments but an unknown command word, and is answered in the same
  // way. Usage errors give exit code 1 with the text on standard output, whereas a malformed value
  // gives 2 with a message on standard error.
  const std::vector<Args> cases = {
      {},
      {"init"},
      {"inspect", db_},
      {"put-node", db_, "4", "content", v},
      {"put-edge", db_, "4", "0"},
      {"neighbors", db_, "4"},
      {"search", db_, "4", v},
      {"import-tsv", db_, "4"},
      {"extract-tsv", db_, "4", "source"},
      {"backup", db_, "4"},
      {"reason", db_, "4", v},
      {"bogus", db_, "4"},
  };
  std::vector<Invocation> invocations;
  for (const Args& args : cases) invocations.push_back({args});
  const std::vector<CliRun> runs = RunAllOnCopies(invocations);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Args& args = cases[i];
    const CliRun& run = runs[i];
    EXPECT_EQ(run.exit_code, 1) << Describe(args);
    EXPECT_EQ(run.out, kUsage) << Describe(args);
    EXPECT_EQ(run.err, "") << Describe(args);
  }
}

TEST_F(CliTest, UsageErrorsNeverOpenTheDirectory) {
  // The three runs share one path, and its absence is checked after each, so a directory that
  // appears can be traced to the command just before the check.
  EXPECT_EQ(Run({"inspect", db_}).exit_code, 1);
  EXPECT_FALSE(fs::exists(db_));  // fewer than four arguments
  EXPECT_EQ(Run({"bogus", db_, "4"}).exit_code, 1);
  EXPECT_FALSE(fs::exists(db_));  // a word that is no command
  EXPECT_EQ(Run({"put-node", db_, "4", "content"}).exit_code, 1);
  EXPECT_FALSE(fs::exists(db_));  // too few positional arguments
}

TEST_F(CliTest, HelpAndVersionAnswerOnStandardOutputAndTouchNothing) {
  // Words after the help request are ignored, even when they would form a full command, as in the
  // row that ends in "inspect db 4".
  const std::vector<Args> cases = {
      {"--help"}, {"-h"}, {"help"}, {"help", "put-node"}, {"--help", "inspect", "db", "4"}, {"--version"},
  };
  std::vector<Invocation> invocations;
  for (const Args& args : cases) invocations.push_back({args});
  // The runs get an empty directory of their own. The capture files are written outside it, in
  // tmp_, so anything found there at the end, such as a "db" from the inspect row, was made by the
  // program.
  const fs::path cwd = tmp_ / "cwd";
  fs::create_directories(cwd);
  const std::vector<CliRun> runs = RunAll(invocations, cwd);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Args& args = cases[i];
    EXPECT_EQ(runs[i].exit_code, 0) << Describe(args);
    EXPECT_EQ(runs[i].out, args[0] == "--version" ? std::string("veloradb_cli ") + kVersion + "\n" : kUsage)
        << Describe(args);
    EXPECT_EQ(runs[i].err, "") << Describe(args);
  }
  EXPECT_TRUE(fs::is_empty(cwd));
}

TEST_F(CliTest, ArgumentsThatCannotBeTheCommandsFailBeforeADirectoryIsMade) {
  const fs::path cwd = tmp_ / "cwd";
  fs::create_directories(cwd);
  struct Case {
    Args args;
    int exit_code;
  };
  // The codes separate two kinds of refusal: 1 when the command line does not have the shape of a
  // command, 2 when the shape is right but a value is not.
  const std::vector<Case> cases = {
      // An option where the directory belongs is a usage error.
      {{"put-node", "--help", "8"}, 1},
      {{"put-node", "--help", "8", "c", "1,0,0,0,0,0,0,0", "1"}, 1},
      {{"inspect", "-h", "4"}, 1},
      {{"inspect", "--json", "4"}, 1},
      // Values a command cannot take are refused before its database opens.
      {{"put-node", "new", "4", "c", "1,,0,0", "1"}, 2},
      {{"put-node", "new", "4", "c", "1,0,0,0", "12abc"}, 2},
      {{"put-node", "new", "4", "c", "1,0,0,0", "1", "root", "--lattice", "1,2"}, 2},
      {{"put-edge", "new", "4", "0", "x"}, 2},
      {{"put-edge", "new", "4", "0", "1", "causal", "--strength", "strong"}, 2},
      {{"neighbors", "new", "4", "x"}, 2},
      {{"search", "new", "4", "1,0,0,0", "x"}, 2},
      {{"reason", "new", "4", "1,0,0,0", "1", "--mode", "fast"}, 2},
      {{"reason", "new", "4", "1,0,0,0", "1", "--max-rounds"}, 2},
      {{"import-tsv", "new", "4", "missing.tsv"}, 2},
      {{"import-tsv", "new", "4", "bad.tsv"}, 2},
      {{"import-tsv", "new", "4", "missing.tsv", "--base-id", "x"}, 2},
      {{"extract-tsv", "new", "4", "source", "missing.tsv"}, 2},
  };
  // The file can be read and has the right number of fields, but "sig" is no number, so the
  // refusal comes from its content. missing.tsv is deliberately not created.
  WriteFile(cwd / "bad.tsv", "x\t1,0,0,0\tsig\t1\troot\n");
  std::vector<Invocation> invocations;
  for (const Case& c : cases) invocations.push_back({c.args});
  // Many rows name the same relative directory "new" and run at the same time. That works because
  // none of them is meant to get as far as opening it; plain RunAll keeps the name as written, so
  // one check on "new" covers them all.
  const std::vector<CliRun> runs = RunAll(invocations, cwd);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(runs[i].exit_code, cases[i].exit_code) << Describe(cases[i].args) << "\n" << runs[i].err;
  }
  // These names stood where the directory belongs, so a program that took them as paths would
  // leave directories called "--help", "-h" or "--json".
  EXPECT_FALSE(fs::exists(cwd / "--help"));
  EXPECT_FALSE(fs::exists(cwd / "-h"));
  EXPECT_FALSE(fs::exists(cwd / "--json"));
  EXPECT_FALSE(fs::exists(cwd / "new"));
}

TEST_F(CliTest, MalformedFrameValuesEndTheRunBeforeAnythingIsOpened) {
  struct Case {
    Args args;
    std::string err;
  };
  // Two wordings are kept apart: "invalid" is for text that is not a whole unsigned number, "out
  // of range" for digits that form a number too large for the field. The offending text is quoted
  // exactly, so the blanks in '4 ' and ' -1' show.
  const std::vector<Case> cases = {
      {{"init", db_, "abc"}, "error: invalid dimension: 'abc'\n"},
      // A dimension beyond 32 bits or with a minus sign is refused, not cut
      // down to 0 or 4294967292.
      {{"init", db_, "4294967296"}, "error: dimension out of range: '4294967296'\n"},
      {{"init", db_, "-4"}, "error: invalid dimension: '-4'\n"},
      {{"inspect", db_, " -1"}, "error: invalid dimension: ' -1'\n"},
      {{"inspect", db_, "99999999999999999999999"}, "error: dimension out of range: '99999999999999999999999'\n"},
      {{"inspect", db_, "4", "--vector-index"}, "error: --vector-index requires a value\n"},
      {{"inspect", db_, "4", "--wal-rotate-bytes"}, "error: --wal-rotate-bytes requires a value\n"},
      {{"inspect", db_, "4", "--vector-index", "hnsw"}, "error: unknown vector index: hnsw\n"},
      {{"inspect", db_, "4", "--vector-index", "Flat"}, "error: unknown vector index: Flat\n"},
      // An option's value is never read as an option itself.
      {{"inspect", db_, "4", "--vector-index", "--json"}, "error: unknown vector index: --json\n"},
      {{"inspect", db_, "4", "--wal-rotate-bytes", "--physical-lattice"}, "error: invalid --wal-rotate-bytes: '--physical-lattice'\n"},
      {{"inspect", db_, "4", "--wal-rotate-bytes", "x"}, "error: invalid --wal-rotate-bytes: 'x'\n"},
      // Numbers are taken whole: a prefix is never stored in place of the
      // text, and a negative size never wraps to one that disables rotation.
      {{"init", db_, "4abc"}, "error: invalid dimension: '4abc'\n"},
      {{"init", db_, "4 "}, "error: invalid dimension: '4 '\n"},
      {{"inspect", db_, "4", "--wal-rotate-bytes", "4096x"}, "error: invalid --wal-rotate-bytes: '4096x'\n"},
      {{"inspect", db_, "4", "--wal-rotate-bytes", "-1"}, "error: invalid --wal-rotate-bytes: '-1'\n"},
      {{"inspect", db_, "4", "--wal-rotate-bytes", " -4096"}, "error: invalid --wal-rotate-bytes: ' -4096'\n"},
      {{"compact", db_, "4", "--json", "--wal-rotate-bytes", "1", "--vector-index"},
       "error: --vector-index requires a value\n"},
  };
  const std::vector<CliRun> runs = RunTable(cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const CliRun& run = runs[i];
    EXPECT_EQ(run.exit_code, 2) << Describe(c.args);
    EXPECT_EQ(run.err, c.err) << Describe(c.args);
    EXPECT_EQ(run.out, "") << Describe(c.args);
    // db_ was not created in this test, so RunAllOnCopies made no copies, and a directory at this
    // path could only come from the run itself.
    EXPECT_FALSE(fs::exists(CopyPath(i))) << Describe(c.args);
  }
}

TEST_F(CliTest, AFailedOpenReportsTheBareStorageMessage) {
  // OpenFailure expects a refusal, so this row relies on an engine that cannot open with the faiss
  // index. A build that can would fail here and needs a different case.
  DBOptions faiss = Dimension(4);
  faiss.vector_index = VectorIndexKind::faiss;
  const fs::path other = tmp_ / "other";
  struct Case {
    Args args;
    std::string err;
  };
  // The expected messages are produced while the table is being built, thus before any of the
  // programs starts. Both values pass the program's own parsing, so the text is the engine's and
  // has no "error: " in front, unlike the messages for malformed arguments.
  const std::vector<Case> cases = {
      {{"init", (tmp_ / "zero").string(), "0"}, OpenFailure(tmp_ / "zero", Dimension(0))},
      {{"inspect", (tmp_ / "faiss").string(), "4", "--vector-index", "faiss"}, OpenFailure(tmp_ / "faiss", faiss)},
  };
  const std::vector<CliRun> runs = RunTable(cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const CliRun& run = runs[i];
    EXPECT_EQ(run.exit_code, 2) << Describe(c.args);
    EXPECT_EQ(run.err, c.err + "\n") << Describe(c.args);
    EXPECT_EQ(run.out, "") << Describe(c.args);
  }

  // init twice opens the existing database; another dimension is refused.
  EXPECT_EQ(Ok({"init", db_, "4"}), "initialized\n");
  EXPECT_EQ(Ok({"init", db_, "4"}), "initialized\n");
  const CliRun mismatch = Run({"init", db_, "8"});
  EXPECT_EQ(mismatch.exit_code, 2);
  // The engine is asked after the run has ended, so the message is about the dimension and not
  // about a lock the program still holds.
  EXPECT_EQ(mismatch.err, OpenFailure(db_, Dimension(8)) + "\n");
}

TEST_F(CliTest, StaleLockIsTakenOverUnlessRecoveryIsSwitchedOff) {
  ASSERT_EQ(Ok({"init", db_, "4"}), "initialized\n");
  // A child that exits at once supplies a process id which really existed. Once waitpid has reaped
  // it, the id is free, and a LOCK file with that number looks as if its owner had died.
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // its id now names no running process
  // The forged LOCK holds the dead child's id in decimal and a newline, standing for a process
  // that ended without removing its file.
  WriteFile(fs::path(db_) / kLockFileName, std::to_string(child) + "\n");

  // The refusing run has to come first: the run without the option takes the lock over and removes
  // it, after which there would be nothing left to refuse.
  const CliRun refused = Run({"compact", db_, "4", "--no-recover-stale-lock"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "database lock exists: " + (fs::path(db_) / kLockFileName).string() + "\n");
  EXPECT_EQ(Ok({"compact", db_, "4"}), "compacted\n");
  // The file is gone because the successful compact released the lock it had taken over.
  EXPECT_FALSE(fs::exists(fs::path(db_) / kLockFileName));
}

// ---- put-node, put-edge, neighbors, search ----

TEST_F(CliTest, MalformedCommandValuesAreRefusedAndStoreNothing) {
  // Nodes 0 and 1 exist so that the put-edge rows have valid endpoints and can fail only on the
  // value under test. They also give the final counts, two nodes and no edge, something to be
  // compared with.
  ASSERT_EQ(Ok({"init", db_, "4"}), "initialized\n");
  ASSERT_EQ(Ok({"put-node", db_, "4", "a", "1,0,0,0", "1"}), "0\n");
  ASSERT_EQ(Ok({"put-node", db_, "4", "b", "0,1,0,0", "1"}), "1\n");
  // The file is valid for an import, which leaves the --base-id value as the only reason to refuse
  // that row.
  const std::string tsv = File("one.tsv", "x\t1,0,0,0\t1\t1\troot\n");
  struct Case {
    Args args;
    std::string err;
  };
  // The limits are hit just past the edge: 2147483648 is one more than a 32-bit signed integer
  // holds, and 4294967297 cut to 32 bits would be 1, an existing node. 1e50 is a proper number but
  // too large for a float. An empty last lattice part counts as missing, as in "1,2,", while an
  // empty first part is read and refused as q.
  const std::vector<Case> cases = {
      {{"put-node", db_, "4", "c", "1,,0,0", "1"}, "error: invalid vector: '1,,0,0'\n"},
      {{"put-node", db_, "4", "c", ",1,0,0", "1"}, "error: invalid vector: ',1,0,0'\n"},
      {{"put-node", db_, "4", "c", "1e50,0,0,0", "1"}, "error: vector out of range: '1e50,0,0,0'\n"},
      {{"put-node", db_, "4", "c", "1,0,0,0", "sig"}, "error: invalid signature: 'sig'\n"},
      // Trailing text after a number is refused, not dropped.
      {{"put-node", db_, "4", "c", "1x,0,0,0", "1"}, "error: invalid vector: '1x,0,0,0'\n"},
      {{"put-node", db_, "4", "c", "1,0,0,0.5.5", "1"}, "error: invalid vector: '1,0,0,0.5.5'\n"},
      {{"put-node", db_, "4", "c", "1,0,0,0", "12abc"}, "error: invalid signature: '12abc'\n"},
      {{"put-node", db_, "4", "c", "1,0,0,0", "1", "root", "--lattice", "1,2,3z"}, "error: invalid lattice layer: '3z'\n"},
      {{"put-edge", db_, "4", "0", "1abc"}, "error: invalid to node id: '1abc'\n"},
      {{"put-edge", db_, "4", "0", "1", "causal", "--strength", "0.5x"}, "error: invalid --strength: '0.5x'\n"},
      {{"put-node", db_, "4", "c", "1,0,0,0", "1", "root", "--lattice", "1,2"}, "error: bad lattice coordinate\n"},
      {{"put-node", db_, "4", "c", "1,0,0,0", "1", "root", "--lattice", "1,2,"}, "error: bad lattice coordinate\n"},
      {{"put-node", db_, "4", "c", "1,0,0,0", "1", "root", "--lattice", ",2,0"}, "error: invalid lattice q: ''\n"},
      {{"put-node", db_, "4", "c", "1,0,0,0", "1", "root", "--lattice", "2147483648,0,0"}, "error: lattice q out of range: '2147483648'\n"},
      // Ids beyond 32 bits or with a minus sign would otherwise link node 0
      // or node 4294967295.
      {{"put-edge", db_, "4", "4294967296", "1"}, "error: from node id out of range: '4294967296'\n"},
      {{"put-edge", db_, "4", "0", "4294967297"}, "error: to node id out of range: '4294967297'\n"},
      {{"put-edge", db_, "4", "-1", "1"}, "error: invalid from node id: '-1'\n"},
      {{"put-edge", db_, "4", "0", "1", "causal", "--strength", "strong"}, "error: invalid --strength: 'strong'\n"},
      {{"neighbors", db_, "4", "x"}, "error: invalid node id: 'x'\n"},
      // The optional hop count is taken by position, whatever it looks like.
      {{"neighbors", db_, "4", "0", "--json"}, "error: invalid hop count: '--json'\n"},
      {{"neighbors", db_, "4", "0", "-1"}, "error: invalid hop count: '-1'\n"},
      {{"search", db_, "4", "1,0,0,0", "x"}, "error: invalid signature: 'x'\n"},
      {{"import-tsv", db_, "4", tsv, "--base-id", "4294967296"}, "error: --base-id out of range: '4294967296'\n"},
  };
  const std::vector<CliRun> runs = RunTable(cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const CliRun& run = runs[i];
    EXPECT_EQ(run.exit_code, 2) << Describe(c.args);
    EXPECT_EQ(run.err, c.err) << Describe(c.args);
    EXPECT_EQ(run.out, "") << Describe(c.args);
    // Each copy is opened after its run has ended. An exit code alone would not show a value that
    // was reported as bad and yet partly stored.
    auto db = OpenDb(CopyPath(i));
    EXPECT_EQ(db->node_count(kLatestSnapshot), 2u) << Describe(c.args);
    EXPECT_EQ(db->edge_count(kLatestSnapshot), 0u) << Describe(c.args);
  }
}

TEST_F(CliTest, PutNodeStoresWhatItsArgumentsSay) {
  struct Case {
    Args extra;  // after content, vector and signature
    bool root, symptom, impact;
    std::optional<LatticeCoord> cell;
    DefectType defect;
  };
  // Unknown words fall back silently instead of failing: "Root" sets no flag, "stone_wales" with
  // an underscore gives no defect, and "--lattice" at the end without a value is ignored. Of a
  // repeated option the last one counts, so "0,0,1" followed by "3,0,2" stores the cell 3,0,2. A
  // fourth lattice part, as in "1,-2,0,junk", is dropped.
  const std::vector<Case> cases = {
      {{}, false, false, false, std::nullopt, DefectType::none},
      {{"root"}, true, false, false, std::nullopt, DefectType::none},
      {{"symptom"}, false, true, false, std::nullopt, DefectType::none},
      {{"impact"}, false, false, true, std::nullopt, DefectType::none},
      {{"Root"}, false, false, false, std::nullopt, DefectType::none},
      // Argument 7 is the role word even when it looks like an option.
      {{"--json"}, false, false, false, std::nullopt, DefectType::none},
      {{"--lattice", "1,2,0"}, false, false, false, std::nullopt, DefectType::none},
      {{"root", "--lattice", "1,-2,0,junk", "--defect", "stone-wales"},
       true,
       false,
       false,
       LatticeCoord{1, -2, 0},
       DefectType::stone_wales},
      {{"impact", "--defect", "stone_wales", "--lattice", "0,0,1", "--lattice", "3,0,2"},
       false,
       false,
       true,
       LatticeCoord{3, 0, 2},
       DefectType::none},
      {{"x", "--wal-rotate-bytes", "0", "--defect", "boundary"},
       false,
       false,
       false,
       std::nullopt,
       DefectType::boundary},
      {{"symptom", "--defect", "vacancy", "--lattice"}, false, true, false, std::nullopt, DefectType::vacancy},
  };
  std::vector<Invocation> invocations;
  for (const Case& c : cases) {
    // The shared arguments carry edge cases as well: a tab inside the content, a vector with a
    // trailing comma that still has four components, and the largest unsigned 64-bit number as the
    // signature, which would not survive a signed or floating-point conversion.
    Args args = {"put-node", db_, "4", "tab\there", "1,0,0,0,", "18446744073709551615"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    invocations.push_back({args});
  }
  const std::vector<CliRun> runs = RunAllOnCopies(invocations);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Args& args = invocations[i].args;
    const CliRun& run = runs[i];
    // A failed run ends the test here, since the node read below would not exist. db_ was not
    // created beforehand, so each case starts an empty database and its node gets id 0.
    ASSERT_EQ(run.exit_code, 0) << Describe(args) << run.err;
    EXPECT_EQ(run.out, "0\n") << Describe(args);
    auto db = OpenDb(CopyPath(i));
    const std::optional<Node> node = db->get_node(0, kLatestSnapshot);
    ASSERT_TRUE(node.has_value()) << Describe(args);
    EXPECT_EQ(node->content, "tab\there");
    EXPECT_EQ(node->vector, (std::vector<float>{1, 0, 0, 0}));
    EXPECT_EQ(node->signature, 18446744073709551615u);
    // put-node has no argument for the incident, so the stored value is 0.
    EXPECT_EQ(node->incident, 0u);
    EXPECT_EQ(node->is_root, c.root) << Describe(args);
    EXPECT_EQ(node->is_symptom, c.symptom) << Describe(args);
    EXPECT_EQ(node->is_impact, c.impact) << Describe(args);
    EXPECT_EQ(node->lattice, c.cell) << Describe(args);
    EXPECT_EQ(node->defect_type, c.defect) << Describe(args);
    EXPECT_TRUE(node->metadata.empty());
  }
}

TEST_F(CliTest, PutEdgeStoresWhatItsArgumentsSay) {
  struct Case {
    Args extra;  // after from and to
    EdgeRole role;
    BondType bond;
    LayerCoupling coupling;
    double strength;
    DefectType defect;
  };
  // As with nodes, unknown words are not errors: "Supports" falls back to causal and "stone_wales"
  // to no defect. A final "--strength" without a value leaves 1.0, and a second "--bond" replaces
  // the first, so pi followed by synthetic stores synthetic.
  const std::vector<Case> cases = {
      {{}, EdgeRole::causal, BondType::none, LayerCoupling::none, 1.0, DefectType::none},
      {{"supports"}, EdgeRole::supports, BondType::none, LayerCoupling::none, 1.0, DefectType::none},
      {{"contradicts"}, EdgeRole::contradicts, BondType::none, LayerCoupling::none, 1.0, DefectType::none},
      {{"supersedes"}, EdgeRole::supersedes, BondType::none, LayerCoupling::none, 1.0, DefectType::none},
      {{"Supports"}, EdgeRole::causal, BondType::none, LayerCoupling::none, 1.0, DefectType::none},
      // Argument 6 is the role word, so the bond word after it is ignored.
      {{"--bond", "sigma"}, EdgeRole::causal, BondType::none, LayerCoupling::none, 1.0, DefectType::none},
      {{"causal", "--json", "--bond", "sigma", "--coupling", "same-layer", "--strength", "0.5", "--defect",
        "stone-wales"},
       EdgeRole::causal,
       BondType::sigma,
       LayerCoupling::same_layer,
       0.5,
       DefectType::stone_wales},
      {{"supports", "--bond", "defect", "--coupling", "bernal", "--defect", "stone_wales", "--strength"},
       EdgeRole::supports,
       BondType::defect,
       LayerCoupling::bernal_stacked,
       1.0,
       DefectType::none},
      {{"supports", "--bond", "pi", "--coupling", "twisted", "--bond", "synthetic"},
       EdgeRole::supports,
       BondType::synthetic,
       LayerCoupling::twisted,
       1.0,
       DefectType::none},
  };
  // The two nodes sit in adjacent cells of one layer, 0,0,0 and 1,0,0, because the engine refuses
  // a sigma bond between any others. Without the cells, the sigma row would fail before its
  // arguments could be compared.
  ASSERT_EQ(Ok({"put-node", db_, "4", "a", "1,0,0,0", "1", "root", "--lattice", "0,0,0"}), "0\n");
  ASSERT_EQ(Ok({"put-node", db_, "4", "b", "0,1,0,0", "1", "symptom", "--lattice", "1,0,0"}), "1\n");
  std::vector<Invocation> invocations;
  for (const Case& c : cases) {
    Args args = {"put-edge", db_, "4", "0", "1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    invocations.push_back({args});
  }
  const std::vector<CliRun> runs = RunAllOnCopies(invocations);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Args& args = invocations[i].args;
    const CliRun& run = runs[i];
    ASSERT_EQ(run.exit_code, 0) << Describe(args) << run.err;
    EXPECT_EQ(run.out, "0\n") << Describe(args);
    auto db = OpenDb(CopyPath(i));
    const std::optional<Edge> edge = db->get_edge(0, kLatestSnapshot);
    ASSERT_TRUE(edge.has_value()) << Describe(args);
    EXPECT_EQ(edge->from, 0u);
    EXPECT_EQ(edge->to, 1u);
    // No argument sets the origin or the confidence, so these are the values the command itself
    // gives to every edge in the table.
    EXPECT_EQ(edge->origin, EdgeOrigin::observed);
    EXPECT_EQ(edge->confidence, 0.9);
    EXPECT_EQ(edge->role, c.role) << Describe(args);
    EXPECT_EQ(edge->bond_type, c.bond) << Describe(args);
    EXPECT_EQ(edge->layer_coupling, c.coupling) << Describe(args);
    EXPECT_EQ(edge->bond_strength, c.strength) << Describe(args);
    EXPECT_EQ(edge->defect_type, c.defect) << Describe(args);
  }
}

TEST_F(CliTest, StorageRefusalsOfSingleWritesReportTheBareMessage) {
  // A path of its own, because --physical-lattice is tried on a new database here. It never equals
  // db_, so RunAllOnCopies leaves the argument alone.
  const std::string lattice_db = (tmp_ / "lattice").string();
  ASSERT_EQ(Ok({"put-node", db_, "4", "a", "1,0,0,0", "1", "root", "--lattice", "0,0,0"}), "0\n");
  // The cell 2,0,0 is two steps from 0,0,0, which makes the sigma bond in the last row impossible
  // while other edges between the two nodes are not ruled out by it.
  ASSERT_EQ(Ok({"put-node", db_, "4", "b", "0,1,0,0", "1", "symptom", "--lattice", "2,0,0"}), "1\n");
  struct Case {
    Args args;
    std::string err;
    Env env = {};
  };
  // These values get through the program's parsing and are refused by the engine: an empty vector
  // text means zero components, and "nan" is read as a number. The messages therefore come without
  // "error: ". The row with an environment variable makes the write to the log fail on purpose.
  const std::vector<Case> cases = {
      {{"put-node", db_, "4", "c", "1,0,0", "1"}, "expected dimension 4, got 3\n"},
      {{"put-node", db_, "4", "c", "", "1"}, "expected dimension 4, got 0\n"},
      {{"put-node", db_, "4", "c", "nan,0,0,0", "1"}, "vector contains NaN or infinity\n"},
      {{"put-node", db_, "4", "c", "1,0,0,0", "1", "root", "--lattice", "0,0,0"}, "duplicate lattice coordinate\n"},
      {{"put-node", lattice_db, "4", "c", "1,0,0,0", "1", "", "--physical-lattice"}, "lattice coordinate required\n"},
      {{"put-node", db_, "4", "c", "1,0,0,0", "1"},
       "injected WAL write failure\n",
       {{"VELORADB_TEST_FAIL_WAL_WRITE", "1"}}},
      {{"put-edge", db_, "4", "0", "7"}, "edge endpoints must exist and be visible\n"},
      {{"put-edge", db_, "4", "0", "1", "causal", "--strength", "1.5"}, "bond_strength must be between 0 and 1\n"},
      // Cells two steps apart cannot carry a sigma bond.
      {{"put-edge", db_, "4", "0", "1", "causal", "--bond", "sigma"},
       "Sigma/Pi bond requires same-layer hex-neighbor coordinates\n"},
  };
  const std::vector<CliRun> runs = RunTable(cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const CliRun& run = runs[i];
    EXPECT_EQ(run.exit_code, 2) << Describe(c.args);
    EXPECT_EQ(run.err, c.err) << Describe(c.args);
    EXPECT_EQ(run.out, "") << Describe(c.args);
    // For the row that names lattice_db this opens the copy which no command touched; its counts
    // match because it is a plain copy of db_. In the other rows the copy is the database that
    // refused the write.
    auto db = OpenDb(CopyPath(i));
    EXPECT_EQ(db->node_count(kLatestSnapshot), 2u) << Describe(c.args);
    EXPECT_EQ(db->edge_count(kLatestSnapshot), 0u) << Describe(c.args);
  }
}

TEST_F(CliTest, NeighborsListsLatticeNeighboursAscending) {
  // The ids are deliberately out of step with the positions: along the row of cells lie node 0,
  // node 2 and node 1. The empty role word holds the seventh place, so that --lattice after it is
  // read as an option.
  ASSERT_EQ(Ok({"put-node", db_, "4", "a", "1,0,0,0", "1", "", "--lattice", "0,0,0"}), "0\n");
  ASSERT_EQ(Ok({"put-node", db_, "4", "b", "1,0,0,0", "1", "", "--lattice", "2,0,0"}), "1\n");
  ASSERT_EQ(Ok({"put-node", db_, "4", "c", "1,0,0,0", "1", "", "--lattice", "1,0,0"}), "2\n");
  // Lattice bonds a - c - b make the steps.
  ASSERT_EQ(Ok({"put-edge", db_, "4", "0", "2", "supports", "--bond", "sigma", "--coupling", "same-layer"}), "0\n");
  ASSERT_EQ(Ok({"put-edge", db_, "4", "2", "1", "supports", "--bond", "sigma", "--coupling", "same-layer"}), "1\n");
  struct Case {
    Args tail;
    std::string out;
  };
  // One hop is the default and the start node is not listed. From node 0 with two hops the walk
  // meets 2 before 1, yet the output is "1" then "2", which shows the sorting. From node 2 both
  // ends appear, so edges are followed against their direction too. Zero hops or an unknown id
  // such as 99 prints nothing and still succeeds.
  const std::vector<Case> cases = {
      {{"0"}, "2\n"}, {{"0", "2"}, "1\n2\n"}, {{"2"}, "0\n1\n"}, {{"0", "0"}, ""}, {{"99", "3"}, ""},
  };
  std::vector<Invocation> invocations;
  for (const Case& c : cases) {
    Args args = {"neighbors", db_, "4"};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    invocations.push_back({args});
  }
  const std::vector<CliRun> runs = RunAllOnCopies(invocations);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(runs[i].exit_code, 0) << Describe(invocations[i].args) << runs[i].err;
    EXPECT_EQ(runs[i].out, cases[i].out) << Describe(invocations[i].args);
  }
}

TEST_F(CliTest, SearchPrintsTheCausalAnswerOrTheAbstention) {
  // The first run creates the database and finds it empty. Abstaining is an answer and not an
  // error, so Ok sees exit code 0; the same holds for a vector of the wrong length just below.
  EXPECT_EQ(Ok({"search", db_, "4", "1,0,0,0", "1"}), "ABSTAIN NO_STABLE_ANCHOR\n");
  const std::string wrong = Ok({"search", db_, "4", "1,0,0", "1"});
  // rfind with position 0 tests for a prefix: it matches only at the very start. The detail after
  // the colon is left open.
  EXPECT_EQ(wrong.rfind("ABSTAIN VECTOR_DIMENSION_MISMATCH: ", 0), 0u) << wrong;

  ASSERT_EQ(Ok({"put-node", db_, "4", "disk full", "1,0,0,0", "3", "root"}), "0\n");
  ASSERT_EQ(Ok({"put-node", db_, "4", "write errors", "0.6,0.8,0,0", "3", "symptom"}), "1\n");
  ASSERT_EQ(Ok({"put-node", db_, "4", "checkout outage", "0,0.6,0.8,0", "3", "impact"}), "2\n");
  ASSERT_EQ(Ok({"put-edge", db_, "4", "0", "1"}), "0\n");
  ASSERT_EQ(Ok({"put-edge", db_, "4", "1", "2"}), "1\n");
  // The query is the vector of node 2, the impact, while the expected target is node 0, the root
  // reached back over the edges 1 to 2 and 0 to 1.
  const std::string out = Ok({"search", db_, "4", "0,0.6,0.8,0", "3"});

  auto db = OpenDb(db_);
  // The expected text is built from the engine's own answer to the same question. Comparing it in
  // full holds only as long as the command asks in the empirical mode too.
  const MemoryBundle bundle = db->causal_search({0, 0.6f, 0.8f, 0}, 3, QueryMode::empirical);
  ASSERT_FALSE(bundle.abstain) << bundle.reason;
  char confidence[64];
  // %g writes at most six significant digits, as a C++ stream does by default, so 0.123456789
  // would read 0.123457 in both. Another format here would break the comparison for such values.
  std::snprintf(confidence, sizeof(confidence), "%g", bundle.confidence);
  std::string expected = "target=" + std::to_string(bundle.root_node) + " confidence=" + confidence +
                         " paths=" + std::to_string(bundle.paths.size()) + "\n";
  for (const std::string& why : bundle.why) expected += "why=" + why + "\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(bundle.root_node, 0u);
  // Without a reason in the bundle, the loop above would add nothing and the "why=" lines would go
  // untested.
  EXPECT_FALSE(bundle.why.empty());
}

// ---- reason ----

// The reason command prints what one governed run returns, as text lines or
// one JSON object, with the same hashes both ways and on every run; it never
// writes.
TEST_F(CliTest, ReasonPrintsTheGovernedRunAsTextOrJson) {
  ASSERT_EQ(Ok({"put-node", db_, "4", "filler", "0,0,0,1", "3"}), "0\n");
  ASSERT_EQ(Ok({"put-node", db_, "4", "disk full", "1,0,0,0", "3", "root"}), "1\n");
  ASSERT_EQ(Ok({"put-node", db_, "4", "write errors", "0.6,0.8,0,0", "3", "symptom"}), "2\n");
  ASSERT_EQ(Ok({"put-edge", db_, "4", "1", "2"}), "0\n");
  uint64_t version = 0;
  {
    auto db = OpenDb(db_);
    // The snapshot number before any reason command is kept and compared at the very end; if it is
    // unchanged, none of the runs wrote. The block closes the database again, so that the commands
    // below can open it.
    version = db->snapshot();
  }

  const std::string text = Ok({"reason", db_, "4", "0.6,0.8,0,0", "3"});
  // The same command a second time has to give the same bytes, hashes included.
  EXPECT_EQ(Ok({"reason", db_, "4", "0.6,0.8,0,0", "3"}), text);
  const std::string json = Ok({"reason", db_, "4", "0.6,0.8,0,0", "3", "--json"});

  // Every line of the text form is one of the fixed keys, in their order.
  const char* fixed[] = {"status=", "primary_node=", "initial_bundle_hash=", "final_bundle_hash=", "rounds=",
                         "lyapunov_initial_energy=", "lyapunov_final_energy=", "lyapunov_regime="};
  std::istringstream lines(text);
  std::string line;
  std::map<std::string, std::string> values;
  // Walks the first eight lines in step with the list, so a missing, extra or reordered key stops
  // the test at that line. The values are stored under the key with its equals sign, for example
  // values["rounds="].
  for (const char* key : fixed) {
    ASSERT_TRUE(std::getline(lines, line)) << text;
    ASSERT_EQ(line.rfind(key, 0), 0u) << line;
    values[key] = line.substr(std::string(key).size());
  }
  // What follows the fixed part may be of any length, including none, as long as each line is an
  // evidence edge or an uncertainty.
  while (std::getline(lines, line)) {
    EXPECT_TRUE(line.rfind("evidence_edge=", 0) == 0 || line.rfind("uncertainty=", 0) == 0) << line;
  }
  // The JSON line carries the same run: same status, hashes and rounds.
  EXPECT_EQ(json.rfind("{\"status\":\"" + values["status="] + "\",\"primary_node\":", 0), 0u) << json;
  // The comma after the value matters: with it, a rounds value of 1 does not match a JSON text
  // that says 12. Hashes and rounds stand bare as numbers, while the status and the regime are in
  // quotes.
  EXPECT_NE(json.find("\"initial_bundle_hash\":" + values["initial_bundle_hash="] + ","), std::string::npos);
  EXPECT_NE(json.find("\"final_bundle_hash\":" + values["final_bundle_hash="] + ","), std::string::npos);
  EXPECT_NE(json.find("\"rounds\":" + values["rounds="] + ","), std::string::npos);
  EXPECT_NE(json.find("\"lyapunov_regime\":\"" + values["lyapunov_regime="] + "\""), std::string::npos);
  EXPECT_EQ(json.substr(json.size() - 2), "}\n");
  EXPECT_NE(json.find(",\"no_silent_promotion\":"), std::string::npos);
  // One newline in total, and by the check above it is at the end, so the object is a single line.
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1);

  // No recovery round with --max-rounds 0; a mode changes the run.
  const std::string none = Ok({"reason", db_, "4", "0.6,0.8,0,0", "3", "--max-rounds", "0"});
  // The newlines on both sides make this match a whole line and not a part of a longer key or
  // value.
  EXPECT_NE(none.find("\nrounds=0\n"), std::string::npos) << none;
  // The output is not looked at; Ok only requires that both options are accepted and the run
  // succeeds without a message.
  Ok({"reason", db_, "4", "0.6,0.8,0,0", "3", "--mode", "theoretical", "--as-of", "2026-01-01T00:00:00Z"});

  auto db = OpenDb(db_);
  EXPECT_EQ(db->snapshot(), version);
}

TEST_F(CliTest, ReasonOptionErrors) {
  struct Case {
    Args args;
    std::string err;
  };
  // Mode names are matched with their case, so "Balanced" is unknown. Each option that needs a
  // value also appears once as the last word, where it is refused, unlike --lattice or --base-id,
  // which are ignored there.
  const std::vector<Case> cases = {
      {{"reason", db_, "4", "1,0,0,0", "0", "--mode", "Balanced"}, "error: unknown reasoning mode: Balanced\n"},
      {{"reason", db_, "4", "1,0,0,0", "0", "--mode"}, "error: --mode requires a value\n"},
      {{"reason", db_, "4", "1,0,0,0", "0", "--max-rounds"}, "error: --max-rounds requires a value\n"},
      {{"reason", db_, "4", "1,0,0,0", "0", "--as-of"}, "error: --as-of requires a value\n"},
      {{"reason", db_, "4", "1,0,0,0", "0", "--max-rounds", "-1"}, "error: invalid --max-rounds: '-1'\n"},
      {{"reason", db_, "4", "1,0,0,0", "x"}, "error: invalid signature: 'x'\n"},
  };
  const std::vector<CliRun> runs = RunTable(cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(Describe(cases[i].args));
    EXPECT_EQ(runs[i].exit_code, 2);
    EXPECT_EQ(runs[i].err, cases[i].err);
    EXPECT_EQ(runs[i].out, "");
  }
  // With the signature missing, the command lacks an argument rather than having a bad one, hence
  // code 1 instead of 2.
  const CliRun usage = Run({"reason", db_, "4", "1,0,0,0"});
  EXPECT_EQ(usage.exit_code, 1);
}

// ---- import-tsv and extract-tsv ----

TEST_F(CliTest, ImportReadsTheFileSortsChainsAndPlacesItsNodes) {
  // The five fields are content, vector, signature, incident and role. The lines also hold a byte
  // order mark before the first comment, an empty line, a trailing tab, a Windows line ending,
  // content made of blanks, and a last line without a newline; all four data lines must still
  // arrive.
  const std::string tsv = File("incidents.tsv",
                               "\xEF\xBB\xBF# ops incidents\n"
                               "disk full\t1,0,0,0\t7\t2\troot\n"
                               "\n"
                               "write errors\t0.6,0.8,0,0\t7\t1\tsymptom\t\n"
                               "checkout outage\t0,0.6,0.8,0\t7\t1\timpact\r\n"
                               "   \t0,0,0,1\t9\t1\tnote");
  // Four nodes in a chain give three edges. The chain simply joins neighbours in sorted order, so
  // it also runs from the last node of incident 1 to the node of incident 2.
  EXPECT_EQ(Ok({"import-tsv", db_, "4", tsv}), "imported_nodes=4\nimported_edges=3\nnode=0\nnode=1\nnode=2\nnode=3\n");

  auto db = OpenDb(db_);
  // Sorted by incident, signature, flags set first, content.
  const std::vector<std::string> order = {"write errors", "checkout outage", "   ", "disk full"};
  // The order follows from the keys in turn. Incident 1 comes before 2, so "disk full" is last.
  // Within incident 1, signature 7 comes before 9, so "   " is third. Of the two left, "write
  // errors" has its symptom flag, while "impact\r" sets none, so it comes first although "checkout
  // outage" is smaller as text.
  for (uint32_t id = 0; id < order.size(); ++id) {
    const std::optional<Node> node = db->get_node(id, kLatestSnapshot);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->content, order[id]);
    // The n-th imported node takes cell n of the spiral in layer 0, which holds here because ids
    // also start at 0.
    EXPECT_EQ(node->lattice, hex_spiral_coord(id, 0)) << id;
    EXPECT_EQ(node->metadata.at("importer"), "veloradb_cli_import_tsv_v1");
  }
  const Node outage = *db->get_node(1, kLatestSnapshot);
  // The Windows line ending stays in the role word, which then marks nothing.
  EXPECT_EQ(outage.metadata.at("import_role"), "impact\r");
  EXPECT_FALSE(outage.is_impact);
  EXPECT_TRUE(db->get_node(0, kLatestSnapshot)->is_symptom);
  EXPECT_TRUE(db->get_node(3, kLatestSnapshot)->is_root);
  EXPECT_EQ(db->get_node(3, kLatestSnapshot)->incident, 2u);
  for (uint32_t id = 0; id < 3; ++id) {
    const std::optional<Edge> edge = db->get_edge(id, kLatestSnapshot);
    ASSERT_TRUE(edge.has_value());
    EXPECT_EQ(edge->from, id);
    EXPECT_EQ(edge->to, id + 1);
    EXPECT_EQ(edge->role, EdgeRole::supports);
  }
  EXPECT_EQ(db->get_edge(0, kLatestSnapshot)->bond_type, BondType::sigma);
  // Closes the database before the next command, which would otherwise find its LOCK held.
  db.reset();

  // A second import starts at spiral cell 0 again, which is taken.
  const CliRun again = Run({"import-tsv", db_, "4", tsv});
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.err, "duplicate lattice coordinate\n");
  // Still four nodes: the import that fails on its first cell leaves nothing behind.
  EXPECT_EQ(OpenDb(db_)->node_count(kLatestSnapshot), 4u);
}

TEST_F(CliTest, ImportChainsFromTheIdTheStoreGivesNextAfterDeletions) {
  for (const char* content : {"a", "b", "c"})
    ASSERT_EQ(Run({"put-node", db_, "4", content, "1,0,0,0", "1"}).exit_code, 0);
  // The temporary database closes at the end of this statement. An import that took the number of
  // live nodes for the next id would chain from 2, an existing node, instead of from 3.
  ASSERT_TRUE(OpenDb(db_)->delete_node(0).ok());  // two live nodes, next id 3
  const std::string tsv = File("two.tsv", "x\t1,0,0,0\t5\t1\troot\ny\t0,1,0,0\t5\t1\tsymptom\n");

  struct Case {
    Args options;
    std::string out;
  };
  // In the last row the second --base-id replaces the first, so 3 is used, and --json does not
  // change the output of this command.
  const std::vector<Case> cases = {
      {{}, "imported_nodes=2\nimported_edges=1\nnode=3\nnode=4\n"},
      {{"--base-id"}, "imported_nodes=2\nimported_edges=1\nnode=3\nnode=4\n"},  // no value: ignored
      {{"--base-id", "1", "--json", "--base-id", "3"}, "imported_nodes=2\nimported_edges=1\nnode=3\nnode=4\n"},
  };
  // The cases run one by one on their own copies, because Ok runs a single command and checks it
  // at once.
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string dir = (tmp_ / ("copy" + std::to_string(i))).string();
    fs::copy(db_, dir, fs::copy_options::recursive);
    Args args = {"import-tsv", dir, "4", tsv};
    args.insert(args.end(), cases[i].options.begin(), cases[i].options.end());
    EXPECT_EQ(Ok(args), cases[i].out) << Describe(args);
    auto db = OpenDb(dir);
    // No edge existed before, so edge 0 is the first link of the chain. Its endpoints show whether
    // the ids used for linking are the ones the store really gave out.
    const std::optional<Edge> chain = db->get_edge(0, kLatestSnapshot);
    ASSERT_TRUE(chain.has_value()) << Describe(args);
    EXPECT_EQ(chain->from, 3u) << Describe(args);
    EXPECT_EQ(chain->to, 4u) << Describe(args);
  }
}

TEST_F(CliTest, MalformedTsvFilesAreRefusedWithTheirLineNumbers) {
  const std::string missing = (tmp_ / "missing.tsv").string();
  struct Case {
    std::string content;
    std::string import_err;
    std::string extract_err;
  };
  // An import line has five fields and an extraction line has an external id in front of them, so
  // a good line for one is short or long for the other. Line numbers count comments and empty
  // lines. Nothing after a final tab adds no field, which is why it takes two trailing tabs to
  // spoil the first row for an import. A line of blanks is not empty and is refused.
  const std::vector<Case> cases = {
      // Six fields suit an extraction, which then reads "root" as the incident.
      {"a\t1,0,0,0\t1\t1\troot\t\t\n", "bad TSV field count at line 1\n", "error: invalid incident: 'root' at line 1\n"},
      {"# one\n# two\nonly\tthree\tfields\n", "bad TSV field count at line 3\n",
       "bad extraction TSV field count at line 3\n"},
      {"\n\xEF\xBB\xBF# not a comment once past line 1\n", "bad TSV field count at line 2\n",
       "bad extraction TSV field count at line 2\n"},
      {"   \n", "bad TSV field count at line 1\n", "bad extraction TSV field count at line 1\n"},
      {"a\t1,0,0,0\t1\t1\troot\nb\t1,0,0,0\t1\t1\n", "bad TSV field count at line 2\n",
       "bad extraction TSV field count at line 1\n"},
      {"a\tx\t1\t1\troot\n", "error: invalid vector: 'x' at line 1\n", "bad extraction TSV field count at line 1\n"},
      {"a\t1,0,0,0\ts\t1\troot\n", "error: invalid signature: 's' at line 1\n", "bad extraction TSV field count at line 1\n"},
      {"a\t1,0,0,0\t12abc\t1\troot\n", "error: invalid signature: '12abc' at line 1\n", "bad extraction TSV field count at line 1\n"},
      {"e\ta\t1,0,0,0\t1\t1x\troot\n", "bad TSV field count at line 1\n", "error: invalid incident: '1x' at line 1\n"},
      {"a\t1,0,0,0\t1\t-1\troot\n", "error: invalid incident: '-1' at line 1\n", "bad extraction TSV field count at line 1\n"},
      {"e\ta\t1,0,0,0\t1\t4294967296\troot\n", "bad TSV field count at line 1\n", "error: incident out of range: '4294967296' at line 1\n"},
      {"e\ta\t1,0,0,0\t1\t1\troot\ne\tb\t0,1,0,0\t1\t1\troot\n", "bad TSV field count at line 1\n",
       "duplicate extraction external_id\n"},
  };
  std::vector<Invocation> invocations;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string tsv = File("bad" + std::to_string(i) + ".tsv", cases[i].content);
    // Each row makes two runs, so row i owns the results and copies 2i and 2i + 1: row 3 has its
    // import at 6 and its extraction at 7.
    invocations.push_back({{"import-tsv", db_, "4", tsv}});
    invocations.push_back({{"extract-tsv", db_, "4", "src", tsv}});
  }
  const std::vector<CliRun> runs = RunAllOnCopies(invocations);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const CliRun& imported = runs[2 * i];
    const CliRun& extracted = runs[2 * i + 1];
    EXPECT_EQ(imported.exit_code, 2) << c.content;
    EXPECT_EQ(imported.err, c.import_err) << c.content;
    EXPECT_EQ(extracted.exit_code, 2) << c.content;
    EXPECT_EQ(extracted.err, c.extract_err) << c.content;
    // Joined so that one comparison shows both outputs to be empty.
    EXPECT_EQ(imported.out + extracted.out, "") << c.content;
    EXPECT_EQ(OpenDb(CopyPath(2 * i))->node_count(kLatestSnapshot), 0u) << c.content;
    EXPECT_EQ(OpenDb(CopyPath(2 * i + 1))->node_count(kLatestSnapshot), 0u) << c.content;
  }
  // A missing file, and a directory, which opens but cannot be read.
  for (const std::string& unreadable : {missing, tmp_.path().string()}) {
    for (const Args& args :
         {Args{"import-tsv", db_, "4", unreadable}, Args{"extract-tsv", db_, "4", "src", unreadable}}) {
      const CliRun run = Run(args);
      EXPECT_EQ(run.exit_code, 2) << Describe(args);
      EXPECT_EQ(run.err, "cannot read TSV: " + unreadable + "\n") << Describe(args);
      EXPECT_EQ(run.out, "") << Describe(args);
    }
  }
}

TEST_F(CliTest, ExtractIngestsIdempotentlyWithASupportChain) {
  const std::string tsv = File("runbook.tsv",
                               "# external id, content, vector, signature, incident, role\n"
                               "cert\tcertificate expired\t1,0,0,0\t4\t3\troot\n"
                               "tls\tTLS handshake failures\t0.6,0.8,0,0\t4\t3\tsymptom\t\n"
                               "login\tlogin outage\t0,0.6,0.8,0\t0\t0\timpact\r\n");
  const std::string lines = "external=cert\tnode=0\nexternal=tls\tnode=1\nexternal=login\tnode=2\n";
  // The external ids are listed with the nodes they became. Nodes keep the order of the file here:
  // "login" has incident 0 and would come first if the lines were sorted as import-tsv does, yet
  // it becomes node 2.
  EXPECT_EQ(Ok({"extract-tsv", db_, "4", "runbook", tsv}),
            "inserted_nodes=3\nexisting_nodes=0\ninserted_edges=2\n" + lines);
  // The same file under the same source id finds its three nodes again and adds no edge. --json
  // has no effect on this command, so the text form is expected.
  EXPECT_EQ(Ok({"extract-tsv", db_, "4", "runbook", tsv, "--json"}),
            "inserted_nodes=0\nexisting_nodes=3\ninserted_edges=0\n" + lines);
  // A single node has no neighbour to be linked to, so no edge is added, and the nodes of the
  // earlier source are not linked to it either.
  EXPECT_EQ(Ok({"extract-tsv", db_, "4", "other", File("single.tsv", "only\tone node\t0,0,0,1\t1\t1\tnode\n")}),
            "inserted_nodes=1\nexisting_nodes=0\ninserted_edges=0\nexternal=only\tnode=3\n");

  auto db = OpenDb(db_);
  const Node cert = *db->get_node(0, kLatestSnapshot);
  EXPECT_TRUE(cert.is_root);
  EXPECT_EQ(cert.metadata.at("extract_role"), "root");
  EXPECT_EQ(cert.metadata.at("velora_source_id"), "runbook");
  EXPECT_EQ(cert.lattice, (LatticeCoord{0, 0, 0}));
  const Node login = *db->get_node(2, kLatestSnapshot);
  EXPECT_FALSE(login.is_impact);  // the carriage return stays in the role word
  EXPECT_EQ(login.metadata.at("extract_role"), "impact\r");
  for (uint32_t id = 0; id < 2; ++id) {
    const Edge edge = *db->get_edge(id, kLatestSnapshot);
    EXPECT_EQ(edge.from, id);
    EXPECT_EQ(edge.to, id + 1);
    EXPECT_EQ(edge.role, EdgeRole::supports);
    // The links made by an extraction carry 0.85, lower than the 0.9 that put-edge gives.
    EXPECT_EQ(edge.confidence, 0.85);
    EXPECT_EQ(edge.bond_type, BondType::sigma);
    EXPECT_EQ(edge.layer_coupling, LayerCoupling::same_layer);
  }
  // Counts the edges after the repeated extraction, so it would show links stored twice even if
  // the printed numbers were right.
  EXPECT_EQ(db->edge_count(kLatestSnapshot), 2u);
}

// ---- inspect, validate, compact, backup ----

TEST_F(CliTest, InspectPrintsTheReportAsTextOrAsJson) {
  ASSERT_EQ(Ok({"put-node", db_, "4", "a", "1,0,0,0", "1"}), "0\n");
  std::string report;
  {
    // Takes the report in this process and closes the database again at the end of the block, so
    // that the commands can open it.
    auto db = OpenDb(db_);
    ASSERT_TRUE(db->inspect(&report).ok());
  }
  EXPECT_EQ(Ok({"inspect", db_, "4"}), report);
  EXPECT_EQ(report.rfind("VeloraDB v1\npath=" + db_ + "\n", 0), 0u) << report;

  // Given twice, --vector-index takes the last value, so flat is expected and not kdtree. The
  // other options are mixed in to show that their values reach the report.
  const std::string json = Ok({"inspect", db_, "4", "--vector-index", "kdtree", "--wal-rotate-bytes", "4096",
                               "--vector-index", "flat", "--physical-lattice-primary", "--json"});
  EXPECT_EQ(json.rfind("{\"data_bytes\":", 0), 0u) << json;
  // The first newline is the last character, so the object is on one line.
  EXPECT_EQ(json.find('\n'), json.size() - 1) << json;
  EXPECT_EQ(json.substr(json.size() - 2), "}\n");
  // The comma or brace after each value makes it match as a whole: "nodes_visible":1, does not
  // match 12. wal_rotate_bytes is followed by the closing brace because it is the last member.
  for (const std::string& member : std::vector<std::string>{
           "\"dimension\":4,", "\"nodes_visible\":1,", "\"edges_visible\":0,", "\"maintenance_warning\":\"\",",
           "\"maintenance_required\":false,", "\"vector_index_requested\":\"flat\",", "\"vector_index\":\"flat\",",
           "\"wal_rotate_bytes\":4096}", "\"physical_lattice_primary\":true,", "\"path\":\"" + db_ + "\","}) {
    EXPECT_NE(json.find(member), std::string::npos) << member << "\n" << json;
  }

  // A path that reads as an integer comes out as a JSON number.
  ASSERT_EQ(Run({"init", "2024", "4"}).exit_code, 0);
  const std::string digits = Run({"inspect", "2024", "4", "--json"}).out;
  EXPECT_NE(digits.find("\"path\":2024,"), std::string::npos) << digits;
}

// A log that ends in an append left unfinished, as a torn frame or as zero
// bytes where a file system extended the file before the data reached it:
// inspect opens it like any torn log, reports the acknowledged node, and the
// tail is in the recovery folder.
TEST_F(CliTest, InspectOpensALogWithATornOrZeroFilledTail) {
  ASSERT_EQ(Ok({"put-node", db_, "4", "a", "1,0,0,0", "1"}), "0\n");
  // Read after the command has ended, so these are the bytes of a complete log and can serve as
  // the expected state after the repair.
  const std::string log = ReadFile(fs::path(db_) / kWalFileName);
  // The zero-filled tails are built by length, because a string literal with zero bytes would end
  // at the first one when turned into a std::string.
  const std::string tails[] = {"48|1234567|BEGIN", std::string(512, '\0'), "48|1234567|BEG" + std::string(4096, '\0')};
  std::vector<Invocation> invocations;
  for (size_t i = 0; i < std::size(tails); ++i) {
    fs::copy(db_, CopyPath(i), fs::copy_options::recursive);
    // The copies are made by hand because each needs its own tail before the program starts. For
    // the same reason plain RunAll is used below, with the copies already named in the arguments.
    WriteFile(fs::path(CopyPath(i)) / kWalFileName, log + tails[i]);
    invocations.push_back({{"inspect", CopyPath(i), "4", "--json"}});
  }
  const std::vector<CliRun> runs = RunAll(invocations);
  for (size_t i = 0; i < std::size(tails); ++i) {
    SCOPED_TRACE("tail " + std::to_string(i));
    const fs::path copy = CopyPath(i);
    EXPECT_EQ(runs[i].exit_code, 0) << runs[i].err;
    EXPECT_EQ(runs[i].err, "");
    EXPECT_NE(runs[i].out.find("\"nodes_visible\":1,"), std::string::npos) << runs[i].out;
    EXPECT_NE(runs[i].out.find("\"maintenance_required\":false,"), std::string::npos) << runs[i].out;
    // Opening has cut the log back to exactly its earlier bytes: the tail is gone and nothing
    // acknowledged went with it.
    EXPECT_EQ(ReadFile(copy / kWalFileName), log);
    std::vector<std::string> saved;
    for (const fs::directory_entry& entry : fs::directory_iterator(copy / kRecoveryDirName)) {
      saved.push_back(ReadFile(entry.path()));
    }
    // Exactly one file is expected, holding the cut-off bytes unchanged. Comparing inside
    // EXPECT_TRUE keeps thousands of zero bytes out of a failure message, which gives the number
    // of files instead.
    EXPECT_TRUE(saved == std::vector<std::string>{tails[i]}) << saved.size() << " files";
  }
}

TEST_F(CliTest, ValidateAndCompactReportTheirOutcome) {
  ASSERT_EQ(Ok({"put-node", db_, "4", "no cell", "1,0,0,0", "1"}), "0\n");
  EXPECT_EQ(Ok({"validate", db_, "4"}), "OK\nvalidation=ok\n");
  // The report's own newline becomes \n inside the JSON string, and the outcome moves to a member
  // of its own.
  EXPECT_EQ(Ok({"validate", db_, "4", "--json"}), "{\"report\":\"OK\\n\",\"validation\":\"ok\"}\n");
  EXPECT_EQ(Ok({"compact", db_, "4"}), "compacted\n");
  EXPECT_EQ(Ok({"compact", db_, "4", "--json"}), "{\"compacted\":true}\n");

  // Requiring a lattice makes the cell-less node a finding.
  for (const Args& args :
       {Args{"validate", db_, "4", "--physical-lattice"}, Args{"validate", db_, "4", "--physical-lattice", "--json"}}) {
    const CliRun run = Run(args);
    EXPECT_EQ(run.exit_code, 2) << Describe(args);
    // A finding is a failure: the report goes to standard error as plain text and standard output
    // stays empty, with --json as well.
    EXPECT_EQ(run.out, "") << Describe(args);
    EXPECT_EQ(run.err, "FAIL node 0 missing lattice coordinate\n") << Describe(args);
  }
  for (const Args& args : {Args{"compact", db_, "4"}, Args{"compact", db_, "4", "--json"}}) {
    // The variable makes writing the checkpoint fail in the program. Neither form may then claim
    // that the database was compacted.
    const CliRun run = Run(args, {{"VELORADB_TEST_FAIL_CHECKPOINT_WRITE", "1"}});
    EXPECT_EQ(run.exit_code, 2) << Describe(args);
    EXPECT_EQ(run.out, "") << Describe(args);
    EXPECT_EQ(run.err, "injected checkpoint write failure\n") << Describe(args);
  }
}

TEST_F(CliTest, BackupCopiesAndByDefaultProvesTheCopy) {
  ASSERT_EQ(Ok({"put-node", db_, "4", "a", "1,0,0,0", "1"}), "0\n");
  const std::string dest = (tmp_ / "copy").string();
  // A quote, a tab, a control character, a backslash and a two-byte UTF-8 letter. In the JSON form
  // the first four have to be escaped, while the letter's bytes pass through as they are.
  const std::string odd = "we\"ird\t\x1f\\\xC3\xA9";
  struct Case {
    std::string dest;
    Args tail;  // after the destination
    std::string out;
  };
  // Verification is on by default, and the last of --verify and --no-verify decides: destination 3
  // ends verified, destination 5 does not. The text form omits the verification line when there
  // was none, whereas the JSON form says false. "2024" comes out as a bare number because it reads
  // as an integer.
  const std::vector<Case> cases = {
      {dest + "0", {}, "backup=" + dest + "0\nbackup_verified=true\n"},
      {dest + "1", {"--verify"}, "backup=" + dest + "1\nbackup_verified=true\n"},
      {dest + "2", {"--no-verify"}, "backup=" + dest + "2\n"},
      {dest + "3",
       {"--no-verify", "--wal-rotate-bytes", "10", "--verify"},
       "backup=" + dest + "3\nbackup_verified=true\n"},
      {dest + "4", {"--json"}, "{\"backup\":\"" + dest + "4\",\"backup_verified\":true}\n"},
      {dest + "5", {"--verify", "--json", "--no-verify"}, "{\"backup\":\"" + dest + "5\",\"backup_verified\":false}\n"},
      {"2024", {"--json", "--no-verify"}, "{\"backup\":2024,\"backup_verified\":false}\n"},
      {odd, {"--json"}, "{\"backup\":\"we\\\"ird\\t\\u001f\\\\\xC3\xA9\",\"backup_verified\":true}\n"},
      // The destination is taken by position, so this is no JSON request.
      {"--json", {}, "backup=--json\nbackup_verified=true\n"},
  };
  std::vector<Invocation> invocations;
  for (const Case& c : cases) {
    Args args = {"backup", db_, "4", c.dest};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    invocations.push_back({args});
  }
  const std::vector<CliRun> runs = RunAllOnCopies(invocations);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Args& args = invocations[i].args;
    EXPECT_EQ(runs[i].exit_code, 0) << Describe(args) << runs[i].err;
    EXPECT_EQ(runs[i].out, cases[i].out) << Describe(args);
    // Joining tmp_ with an absolute path yields that path alone, so this one expression serves the
    // absolute destinations as well as the relative ones, which were resolved in tmp_. Copies made
    // without verification are opened here too.
    EXPECT_EQ(OpenDb(tmp_ / cases[i].dest)->node_count(kLatestSnapshot), 1u) << Describe(args);
  }
}

// The command's copies replace a planted hard link instead of writing through
// it, and a destination the system cannot name is refused with nothing made.
TEST_F(CliTest, BackupReplacesPlantedLinksAndRefusesOverlongDestinations) {
  ASSERT_EQ(Ok({"put-node", db_, "4", "no cell", "1,0,0,0", "1"}), "0\n");
  const fs::path dest = tmp_ / "copy";
  fs::create_directories(dest);
  const std::string victim = File("victim", "keep me");
  // The manifest's name in the destination now refers to the same file as "victim". A copy that
  // opened the existing name and wrote to it would change the victim's content.
  fs::create_hard_link(victim, dest / kManifestFileName);
  const CliRun run = Run({"backup", db_, "4", dest.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadFile(victim), "keep me");
  // The destination has the real manifest, so the link was replaced and not just skipped.
  EXPECT_EQ(ReadFile(dest / kManifestFileName), ReadFile(fs::path(db_) / kManifestFileName));

  std::string components;
  // Gives 3000 names of one letter joined by 2999 slashes, 5999 characters in all: every part is
  // short but the whole path is too long. The other destination breaks the limit for a single name
  // with 5000 letters.
  for (int i = 0; i < 3000; ++i) components += i == 0 ? "a" : "/a";
  for (const fs::path& far : {tmp_ / "new" / std::string(5000, 'a'), tmp_ / "new" / components}) {
    const CliRun refused = Run({"backup", db_, "4", far.string()});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "backup destination exceeds the system's path limits\n");
    // Not even the parent "new" may exist, so the length has to be checked before any directory is
    // created.
    EXPECT_FALSE(fs::exists(tmp_ / "new"));
  }
}

TEST_F(CliTest, BackupFailuresAndFailedVerifications) {
  ASSERT_EQ(Ok({"put-node", db_, "4", "no cell", "1,0,0,0", "1"}), "0\n");
  const std::string file = File("plain-file", "x");
  const std::string dest = (tmp_ / "copy").string();

  // The destination lies below a regular file, where no directory can be made. Only the start of
  // the message is compared, as the rest depends on the path and the system.
  const CliRun cannot = Run({"backup", db_, "4", file + "/copy"});
  EXPECT_EQ(cannot.exit_code, 2);
  EXPECT_EQ(cannot.out, "");
  EXPECT_EQ(cannot.err.rfind("cannot create backup dir: ", 0), 0u) << cannot.err;

  const CliRun injected = Run({"backup", db_, "4", dest, "--json"}, {{"VELORADB_TEST_FAIL_BACKUP_COPY", "1"}});
  EXPECT_EQ(injected.exit_code, 2);
  EXPECT_EQ(injected.out, "");
  EXPECT_EQ(injected.err, "injected backup copy failure\n");

  // The copy is written, but a LOCK that someone holds keeps it from opening.
  const std::string held = (tmp_ / "held").string();
  fs::create_directories(held);
  WriteFile(fs::path(held) / kLockFileName, "1\n");
  // Close-on-exec keeps the program started below from inheriting the descriptor, and with it a
  // share in the lock.
  const int holder = ::open((fs::path(held) / kLockFileName).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // The zeros matter: a start and length of 0 cover the whole file, and an open-file-description
  // lock requires l_pid to be 0.
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  // Such a lock belongs to this open of the file, not to the process, and lasts until it is
  // closed. It conflicts with a lock taken through any other open, so the program finds the LOCK
  // owned although the file was written by hand.
  ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &request), 0);
  const CliRun locked = Run({"backup", db_, "4", held});
  ::close(holder);
  EXPECT_EQ(locked.exit_code, 2);
  // The text form reports the copy as soon as it is written and verifies it afterwards, so the
  // line is there although the command fails.
  EXPECT_EQ(locked.out, "backup=" + held + "\n");
  EXPECT_EQ(locked.err,
            "backup verification open failed: database lock exists: " + (fs::path(held) / kLockFileName).string() + "\n");
  EXPECT_TRUE(fs::exists(fs::path(held) / kManifestFileName));

  // Opened as a lattice database, the copy holds a node without a cell.
  for (const Args& args : {Args{"backup", db_, "4", dest, "--physical-lattice"},
                           Args{"backup", db_, "4", dest, "--json", "--physical-lattice"}}) {
    const CliRun run = Run(args);
    EXPECT_EQ(run.exit_code, 2) << Describe(args);
    // The text form has five arguments and has already printed its line when the verification
    // fails. The JSON form has six and prints nothing, since its single object would also have to
    // state the outcome.
    EXPECT_EQ(run.out, args.size() == 5 ? "backup=" + dest + "\n" : "") << Describe(args);
    EXPECT_EQ(run.err, "backup verification failed:\nFAIL node 0 missing lattice coordinate\n") << Describe(args);
  }
  // The same copy passes once the verification is switched off, which shows that the copying
  // itself was not at fault.
  EXPECT_EQ(Ok({"backup", db_, "4", dest, "--physical-lattice", "--no-verify"}), "backup=" + dest + "\n");
}

// ---- the JSON text rules, called directly ----

// ---- progress lines ----

// Everything readable from `fd` now, without waiting.
std::string Drain(int fd) {
  // The descriptor has to be non-blocking, or the last read would wait for more data. The loop
  // ends on an error as well as at the end of the input, and "nothing there at present" is
  // reported as an error.
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

TEST(CliProgressTest, ATerminalGetsAStatusLineEachPeriodAndAPipeNothing) {
  // A pseudo-terminal stands in for the user's terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The terminal side can be opened only after the master has been granted and unlocked, in this
  // order. O_NOCTTY keeps the test process from acquiring it as its controlling terminal.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  // Drain depends on this for the master, and on the same setting for the reading end of the pipe.
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK), 0);
  {
    cli::Progress on_terminal("importing a.tsv", terminal, std::chrono::milliseconds(20));
    cli::Progress on_pipe("importing a.tsv", pipe_fds[1], std::chrono::milliseconds(20));
    // 150 ms against a period of 20 ms leaves room for several status lines even if the machine is
    // slow.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // Read after the block, so both objects have been destroyed and the closing newline has been
  // written. What the terminal side writes is read from the master.
  const std::string shown = Drain(master);
  EXPECT_NE(shown.find("veloradb_cli: importing a.tsv... 0s"), std::string::npos) << shown;
  EXPECT_EQ(shown.back(), '\n') << "the line is ended when the work is done";
  EXPECT_EQ(Drain(pipe_fds[0]), "");

  // Work shorter than one period shows nothing, even on a terminal.
  { cli::Progress quick("compacting", terminal, std::chrono::milliseconds(10000)); }
  // The earlier Drain emptied the master, so any text found now would come from the short piece of
  // work.
  EXPECT_EQ(Drain(master), "");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(terminal);
  ::close(master);
}

TEST(CliJsonTest, EscapingAndBareValues) {
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"42", "42"},
      {"-7", "-7"},
      {"0", "0"},
      {"true", "true"},
      {"false", "false"},
      {"007", "\"007\""},
      {"-", "\"-\""},
      {"", "\"\""},
      {"1.5", "\"1.5\""},
      {"12a", "\"12a\""},
      {"True", "\"True\""},
      {"a\tb\nc\rd", "\"a\\tb\\nc\\rd\""},
      {"\"q\" \\", "\"\\\"q\\\" \\\\\""},
      {std::string("\b\f\x01\x1f", 4), "\"\\u0008\\u000c\\u0001\\u001f\""},
      {"\x7f\xC3\xA9\xFF", "\"\x7f\xC3\xA9\xFF\""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    // The key contains a quote, so each row checks the escaping of keys along with that of its
    // value.
    cli::print_json_object(out, {{"k\"ey", c.value}});
    EXPECT_EQ(out.str(), "{\"k\\\"ey\":" + c.written + "}\n") << c.value;
  }
  std::ostringstream empty;
  cli::print_json_object(empty, {});
  EXPECT_EQ(empty.str(), "{}\n");
}

TEST(CliJsonTest, KeyValueLines) {
  // A line without an equals sign, such as the title, is skipped. The split is at the first one,
  // so "b=1=2" gives b the value "1=2". A later line replaces an earlier one with the same key,
  // which leaves a as "y". Empty keys and values are kept, and the last line needs no newline.
  const std::map<std::string, std::string> parsed =
      cli::parse_key_values("VeloraDB v1\nb=1=2\n\na=x\nempty=\na=y\n=root\nlast=no newline");
  const std::map<std::string, std::string> expected = {
      {"", "root"}, {"a", "y"}, {"b", "1=2"}, {"empty", ""}, {"last", "no newline"}};
  EXPECT_EQ(parsed, expected);
}

}  // namespace
}  // namespace velora

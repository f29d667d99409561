// The model world: ids and checksummed events of add and update_status, the
// event-log hash, the audit and the scheduler; the MWV1 snapshot round trip,
// damaged snapshots, and how save creates and replaces its files.
#include "runtime/model_world.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <locale>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "storage/platform_posix.h"
#include "tests/temp_dir.h"

// Records the largest single allocation made while tracking is switched on,
// so that a test can tell whether a count read from a file sized a buffer.
namespace {
// The operator new below serves the whole program, so other threads may reach these two while a
// test changes them; hence the atomics. Both have constant initial values and are ready for
// allocations made before main.
std::atomic<bool> g_track_allocations{false};
std::atomic<size_t> g_largest_allocation{0};
}  // namespace

// Not inlined: the compiler would otherwise pair the free below with a
// new-expression at each call site and warn about a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  // Relaxed order is enough, since the flag and the size guard no other data. Standard containers
  // with the default allocator come through here.
  if (g_track_allocations.load(std::memory_order_relaxed)) {
    size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    // When another thread gets in first, the failed exchange reloads seen and the test is made
    // again. With 100 stored and a size of 500, the loop stores 500, or stops if it finds that 800
    // has arrived meanwhile.
    while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc may return null for a size of 0, which would look like a lack of memory, so one byte is
  // asked for instead.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  // This form of operator new must not return null; its callers use the pointer without a test.
  throw std::bad_alloc();
}
// Has to be replaced together with operator new, because memory from malloc must go back through
// free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velora {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// fnv1a64 written out here from its constants, so that the expected values
// do not depend on the code under test.
constexpr uint64_t kFnvStart = 1469598103934665603ULL;
uint64_t ReferenceFnv(std::string_view bytes) {
  uint64_t hash = kFnvStart;
  // Reading the bytes as unsigned char keeps values above 127 from being sign-extended before the
  // exclusive or. The product wraps modulo 2^64. Empty input returns kFnvStart unchanged.
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// The id is left alone because add hands it out. With the defaults the node is a proposed
// hypothesis, and proposed has the number 0 that shows up in the expected event texts.
ModelWorldNode MakeNode(EdgeOrigin origin, std::vector<uint32_t> edges,
                        ModelWorldStatus status = ModelWorldStatus::proposed,
                        ModelWorldNodeKind kind = ModelWorldNodeKind::hypothesis) {
  ModelWorldNode node;
  node.kind = kind;
  node.status = status;
  node.origin = origin;
  node.statement = "claim";
  node.evidence_edges = std::move(edges);
  return node;
}

// Uses EXPECT, so a mismatch in the nodes does not hide one in the events or in next_id.
void ExpectSameWorld(const ModelWorld& actual, const ModelWorld& expected) {
  EXPECT_EQ(actual.nodes, expected.nodes);
  EXPECT_EQ(actual.events, expected.events);
  EXPECT_EQ(actual.next_id, expected.next_id);
}

// A set, because directory_iterator promises no order. Links appear under their own names, and
// subdirectories are not entered.
std::set<std::string> DirectoryEntries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class ScopedCwd {
 public:
  // The old directory is read in the initialiser, before the body changes it. The working
  // directory belongs to the whole process, so code on other threads would see the change too.
  explicit ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  // Must run before the directory it entered is removed, so the guard's scope has to end inside
  // the life of that TempDir.
  ~ScopedCwd() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// ---------------------------------------------------------------------------
// Records and the event log

TEST(ModelWorldRecords, AddNumbersNodesFromOneAndLogsAnAddEvent) {
  ModelWorld world;
  ModelWorldNode first = MakeNode(EdgeOrigin::observed, {4}, ModelWorldStatus::active);
  first.id = 99;  // ignored: add hands out the ids
  EXPECT_EQ(world.add(first, "recorded"), 1u);
  EXPECT_EQ(world.add(MakeNode(EdgeOrigin::inferred, {}), "second"), 2u);
  EXPECT_EQ(world.next_id, 3u);

  // An event holds its sequence number, the node's id, the action, the status before and after,
  // the reason and the checksum. For an add the status before is 0. The first hashed text,
  // "11add01recorded", is thus 1, 1, add, 0, 1 and the reason.
  ASSERT_EQ(world.events.size(), 2u);
  EXPECT_EQ(world.events[0], (ModelWorldEvent{1, 1, "add", 0, 1, "recorded",
                                              ReferenceFnv("11add01recorded")}));
  EXPECT_EQ(world.events[1],
            (ModelWorldEvent{2, 2, "add", 0, 0, "second", ReferenceFnv("22add00second")}));

  const std::optional<ModelWorldNode> got = world.get(1);
  ASSERT_TRUE(got.has_value());
  // add numbered its stored node 1 and disregarded the 99. With the id set to match, the whole
  // record can be compared.
  first.id = 1;
  EXPECT_EQ(*got, first);
  // 3 is the next id and not yet handed out; 0 is below the first one.
  EXPECT_FALSE(world.get(3).has_value());
  EXPECT_FALSE(world.get(0).has_value());
}

TEST(ModelWorldRecords, EventChecksumHashesTheFieldTextsWithoutSeparators) {
  ModelWorld world;
  // With an id of 7 the sequence number and the node id differ, so "17add01recorded" proves which
  // of the two is hashed first.
  world.next_id = 7;
  world.add(MakeNode(EdgeOrigin::observed, {1}, ModelWorldStatus::active), "recorded");
  EXPECT_EQ(world.events[0].checksum, ReferenceFnv("17add01recorded"));
}

TEST(ModelWorldRecords, EventLogHashChainsTheDecimalChecksums) {
  ModelWorld world;
  // An empty log hashes to the start value, as empty input does.
  EXPECT_EQ(world.event_log_hash(), kFnvStart);

  world.add(MakeNode(EdgeOrigin::observed, {1}), "a");
  const std::string first = std::to_string(world.events[0].checksum);
  // The log's hash is taken over the checksums written in decimal, not over their eight raw bytes.
  EXPECT_EQ(world.event_log_hash(), ReferenceFnv(first));

  ASSERT_TRUE(world.update_status(1, ModelWorldStatus::active, "b"));
  const std::string second = std::to_string(world.events[1].checksum);
  // The second number follows the first with nothing between them, so the order of the events
  // counts.
  EXPECT_EQ(world.event_log_hash(), ReferenceFnv(first + second));
  EXPECT_NE(world.event_log_hash(), ReferenceFnv(first));
}

struct StatusChangeCase {
  const char* name;
  EdgeOrigin origin;
  std::vector<uint32_t> edges;
  ModelWorldStatus requested;
  bool accepted;
};

TEST(ModelWorldRecords, UpdateStatusRefusesVerificationWithoutObservedEvidence) {
  // The rows show both conditions for verified: an origin of observed or discovered, and at least
  // one evidence edge. Either one alone is refused. Changes to the other statuses tried here pass
  // without evidence, and a change to the same status is still logged.
  const StatusChangeCase cases[] = {
      {"observed with evidence", EdgeOrigin::observed, {3}, ModelWorldStatus::verified, true},
      {"discovered with evidence", EdgeOrigin::discovered, {3}, ModelWorldStatus::verified, true},
      {"inferred with evidence", EdgeOrigin::inferred, {3}, ModelWorldStatus::verified, false},
      {"hypothetical with evidence", EdgeOrigin::hypothetical, {3}, ModelWorldStatus::verified,
       false},
      {"observed without evidence", EdgeOrigin::observed, {}, ModelWorldStatus::verified, false},
      {"hypothetical may become active", EdgeOrigin::hypothetical, {}, ModelWorldStatus::active,
       true},
      {"hypothetical may be contested", EdgeOrigin::hypothetical, {}, ModelWorldStatus::contested,
       true},
      {"unchanged status is logged too", EdgeOrigin::inferred, {}, ModelWorldStatus::proposed,
       true},
  };
  for (const StatusChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row keeps the sequence numbers at 1 for the add and 2 for the change.
    ModelWorld world;
    // The id 5 cannot be confused with the sequence number 2.
    world.next_id = 5;
    world.add(MakeNode(c.origin, c.edges), "added");
    EXPECT_EQ(world.update_status(5, c.requested, "why"), c.accepted);
    const auto to = static_cast<uint8_t>(c.requested);
    if (c.accepted) {
      EXPECT_EQ(world.nodes[0].status, c.requested);
      ASSERT_EQ(world.events.size(), 2u);
      // For a change from proposed to active, whose number is 1, this gives "25status01why".
      // std::to_string turns the uint8_t into digits, not into a character.
      const std::string hashed = "25status0" + std::to_string(to) + "why";
      EXPECT_EQ(world.events[1], (ModelWorldEvent{2, 5, "status", 0, to, "why",
                                                  ReferenceFnv(hashed)}));
    } else {
      // A refusal must leave no trace: the old status stays, and the log still holds nothing but
      // the add.
      EXPECT_EQ(world.nodes[0].status, ModelWorldStatus::proposed);
      EXPECT_EQ(world.events.size(), 1u);
    }
  }
}

TEST(ModelWorldRecords, UpdateStatusOfAnUnknownIdChangesNothing) {
  ModelWorld world;
  world.add(MakeNode(EdgeOrigin::observed, {1}), "added");
  // 2 is the next id, so it is the nearest one that no node has.
  EXPECT_FALSE(world.update_status(2, ModelWorldStatus::active, "why"));
  EXPECT_EQ(world.events.size(), 1u);
}

// One world with every kind of finding, in a known order.
ModelWorld WorldWithFindings() {
  // add takes a status as given, even verified without evidence; the refusal lives in
  // update_status. That is how these nodes can break the rules that the audit looks for. In this
  // world ids, sequence numbers and the order of the calls agree, so events[2] belongs to node 3.
  ModelWorld world;
  // 1: verified hypothetical without evidence: two findings.
  world.add(MakeNode(EdgeOrigin::hypothetical, {}, ModelWorldStatus::verified), "r");
  // 2: active hypothesis without evidence.
  world.add(MakeNode(EdgeOrigin::observed, {}, ModelWorldStatus::active), "r");
  // 3: active hypothesis with evidence: fine.
  world.add(MakeNode(EdgeOrigin::observed, {8}, ModelWorldStatus::active), "r");
  // 4: active opposition without evidence: only hypotheses must keep theirs.
  world.add(MakeNode(EdgeOrigin::observed, {}, ModelWorldStatus::active,
                     ModelWorldNodeKind::opposition),
            "r");
  // 5: verified inferred node with evidence: silent promotion only.
  world.add(MakeNode(EdgeOrigin::inferred, {8}, ModelWorldStatus::verified), "r");
  // The event of node 3 is edited after it was logged.
  world.events[2].reason = "edited";
  // The third event keeps the checksum of "33add01r", while its fields now read "33add01edited",
  // which the audit finds by hashing them again.
  return world;
}

TEST(ModelWorldAudit, ReportsNodeRulesThenTamperedEventsInOrder) {
  const std::vector<ModelWorldAuditFinding> findings = WorldWithFindings().audit();
  // ElementsAre fixes both the number and the order: findings by node first, with two for node 1,
  // then those from the event log.
  EXPECT_THAT(
      findings,
      ElementsAre(
          ModelWorldAuditFinding{1, "VERIFIED_WITHOUT_EVIDENCE",
                                 "verified model-world nodes require source evidence"},
          ModelWorldAuditFinding{1, "SILENT_TRUTH_PROMOTION",
                                 "hypothetical or inferred nodes cannot be silently verified"},
          ModelWorldAuditFinding{
              2, "ACTIVE_HYPOTHESIS_WITHOUT_EVIDENCE",
              "active hypotheses should retain their supporting evidence edges"},
          ModelWorldAuditFinding{5, "SILENT_TRUTH_PROMOTION",
                                 "hypothetical or inferred nodes cannot be silently verified"},
          ModelWorldAuditFinding{3, "EVENT_CHECKSUM_MISMATCH",
                                 "the append-only model-world event log is corrupted"}));
}

TEST(ModelWorldAudit, SchedulerCutsFindingsAtTheLimit) {
  const ModelWorld world = WorldWithFindings();
  const std::vector<ModelWorldAuditFinding> all = world.audit();
  // The limits below are chosen around this count, so a change to WorldWithFindings has to be
  // carried over to them.
  ASSERT_EQ(all.size(), 5u);
  const ModelWorldScheduler scheduler;

  // A limit of 0 means no findings, not unlimited ones. The stages are still reported in full, and
  // complete is false because something was cut.
  const ModelWorldSchedulerReport none = scheduler.run(world, 0);
  EXPECT_THAT(none.stages, ElementsAre(0, 1, 2, 3, 4));
  EXPECT_TRUE(none.findings.empty());
  EXPECT_FALSE(none.complete);

  const ModelWorldSchedulerReport two = scheduler.run(world, 2);
  EXPECT_EQ(two.findings, std::vector<ModelWorldAuditFinding>(all.begin(), all.begin() + 2));
  EXPECT_FALSE(two.complete);

  // A limit equal to the count is enough: five of five is complete.
  EXPECT_TRUE(scheduler.run(world, 5).complete);
  EXPECT_EQ(scheduler.run(world, 5).findings, all);
  // The largest value stands for no limit in practice; adding to it inside the scheduler would
  // wrap around to a small number.
  EXPECT_TRUE(scheduler.run(world, std::numeric_limits<uint64_t>::max()).complete);
  // Without findings nothing can be cut, so even a limit of 0 is complete.
  EXPECT_TRUE(scheduler.run(ModelWorld(), 0).complete);
}

// ---------------------------------------------------------------------------
// Snapshot round trip

// Thousands grouping in the global locale must not reach the file.
struct GroupingNumpunct : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  // The character with the value 3, not the digit: groups of three, repeated to the left. A stream
  // with this locale prints 1234567 as 1,234,567.
  std::string do_grouping() const override { return "\3"; }
};

class ScopedGroupingLocale {
 public:
  // std::locale::global returns the locale it replaces, which is kept for the destructor. Streams
  // made from then on start with the grouping locale. The new locale object owns the facet and
  // deletes it, so there is no delete here.
  ScopedGroupingLocale()
      : previous_(std::locale::global(std::locale(std::locale::classic(), new GroupingNumpunct))) {}
  ~ScopedGroupingLocale() { std::locale::global(previous_); }

 private:
  std::locale previous_;
};

// Texts that break a naive line format: separators, quotes, escapes, line
// ends, and text that would read as a record of its own.
std::vector<std::string> AwkwardTexts() {
  // The length 8 is passed for the text with a nul byte, since building it from the literal alone
  // would stop after "nul". The last text ends in a byte that is not valid UTF-8, so strings must
  // be kept as plain bytes.
  return {
      "",
      "with spaces and \"quotes\"",
      "back\\slash ending in a backslash\\",
      "\\n is not a line feed, nor is \\r",
      "line\nfeed",
      "carriage\rreturn",
      "crlf\r\n",
      "\n",
      "tab\tseparated\tfields",
      "\nNODE 99 2 3 0 \"forged\" 0 0 0",
      "closing\" 0 0 0\nEVENT 1 1 \"add\" 0 0 \"\" 123",
      "\\\"\n\\",
      std::string("nul\0byte", 8),
      "caf\xC3\xA9 \xFF",
  };
}

ModelWorld AwkwardWorld() {
  ModelWorld world;
  const std::vector<std::string> texts = AwkwardTexts();
  for (size_t i = 0; i < texts.size(); ++i) {
    ModelWorldNode node;
    // The casts give numbers rather than names. 2 is hypothesis, and 200 needs the full range of
    // an unsigned byte, so a signed reading would show.
    node.kind = static_cast<ModelWorldNodeKind>(i % 2 == 0 ? 2 : 200);
    node.status = static_cast<ModelWorldStatus>(i % 4);
    node.origin = static_cast<EdgeOrigin>(i % 5);
    node.statement = texts[i];
    // The node at every third index, from 0 on, has no edges, so empty and filled lists are both
    // written. 4294967295 is the largest 32-bit id, and 1234567 is a number that thousands
    // grouping would alter.
    if (i % 3 != 0) node.evidence_edges = {static_cast<uint32_t>(i), 4294967295u, 1234567};
    if (i % 2 != 0) node.related_nodes = {1, 18446744073709551615ull};
    // The value is the following text, and the last node wraps around to the empty one. Each
    // awkward text is thus used as a key and as a value, besides being a statement and a reason.
    node.metadata[texts[i]] = texts[(i + 1) % texts.size()];
    node.metadata["key " + std::to_string(i)] = texts[i];
    world.add(node, texts[i]);
  }
  // Adds one event that is not an add, so the log is one longer than the node list.
  EXPECT_TRUE(world.update_status(2, ModelWorldStatus::contested, "line\nfeed \"reason\""));
  // The id is changed behind the world's back: next_id is still 15 here, while a load that goes by
  // the largest id arrives at 1000001.
  world.nodes[3].id = 1000000;  // next_id follows the largest id, not the count
  return world;
}

TEST(ModelWorldSnapshot, SaveThenLoadReproducesEveryStringExactly) {
  TempDir dir;
  const fs::path file = dir / "world.mwv";
  const ModelWorld original = AwkwardWorld();
  {
    // The locale guard covers only the save, and a second one only the load, so the comparisons
    // run under the usual locale.
    ScopedGroupingLocale grouping;
    ASSERT_TRUE(original.save(file).ok());
  }

  ModelWorld loaded;
  // Gives the load something to replace; a load that appended would end with one node too many.
  loaded.add(MakeNode(EdgeOrigin::observed, {1}), "replaced by the load");
  {
    ScopedGroupingLocale grouping;
    const Status status = loaded.load(file);
    ASSERT_TRUE(status.ok()) << status.message;
  }
  // The fields are compared one by one because next_id is meant to differ, so ExpectSameWorld
  // would not fit.
  EXPECT_EQ(loaded.nodes, original.nodes);
  EXPECT_EQ(loaded.events, original.events);
  EXPECT_EQ(loaded.next_id, 1000001u);
  EXPECT_EQ(loaded.event_log_hash(), original.event_log_hash());
  EXPECT_EQ(loaded.audit(), original.audit());

  // One header line, then exactly one line per node and per event: no stored
  // text started a line of its own.
  std::istringstream lines(ReadFile(file));
  std::string line;
  std::vector<std::string> tags;
  while (std::getline(lines, line)) tags.push_back(line.substr(0, line.find(' ')));
  // With 14 texts this is 1 + 14 + 15 = 30 lines. A line feed written unescaped would split a
  // record and raise the count.
  ASSERT_EQ(tags.size(), 1 + original.nodes.size() + original.events.size());
  EXPECT_EQ(tags[0], "MWV1");
  for (size_t i = 1; i < tags.size(); ++i) {
    EXPECT_EQ(tags[i], i <= original.nodes.size() ? "NODE" : "EVENT") << "line " << i;
  }
  // The raw text is checked because the round trip alone would not settle it: a reader under the
  // same locale might accept the commas that the writer put in.
  EXPECT_THAT(ReadFile(file), HasSubstr(" 4294967295 1234567 "));
}

TEST(ModelWorldSnapshot, WritesTheDocumentedLines) {
  TempDir dir;
  ModelWorld world;
  ModelWorldNode node = MakeNode(EdgeOrigin::observed, {});
  // A quote, a backslash and a line feed, the three characters that the file must show as
  // two-character escapes.
  node.statement = "a \"b\" \\ c\n";
  world.add(node, "r");
  node.evidence_edges = {7, 8};
  node.related_nodes = {1};
  // Given with z first but expected with a first: the metadata is a sorted map, so the same
  // content yields the same bytes.
  node.metadata = {{"z", "1"}, {"a", "2"}};
  world.add(node, "s");
  ASSERT_TRUE(world.save(dir / "w").ok());
  const std::string c1 = std::to_string(ReferenceFnv("11add00r"));
  const std::string c2 = std::to_string(ReferenceFnv("22add00s"));
  // The second line reads: id 2, kind 2, status 0, origin 0, the statement, then three counted
  // lists. These are 2 edges (7 and 8), 1 related node (1) and 2 metadata pairs. An event line has
  // the checksum last, after sequence, node id, action, both statuses and reason.
  EXPECT_EQ(ReadFile(dir / "w"),
            "MWV1\n"
            "NODE 1 2 0 0 \"a \\\"b\\\" \\\\ c\\n\" 0 0 0\n"
            "NODE 2 2 0 0 \"a \\\"b\\\" \\\\ c\\n\" 2 7 8 1 1 2 \"a\" \"2\" \"z\" \"1\"\n"
            "EVENT 1 1 \"add\" 0 0 \"r\" " + c1 + "\n" +
            "EVENT 2 2 \"add\" 0 0 \"s\" " + c2 + "\n");
}

TEST(ModelWorldSnapshot, SkipsBlankLinesAndIgnoresTrailingTokens) {
  TempDir dir;
  // Sequence 1 for node 3, whose status changes from 0 to 1 with the reason r. The sum must be
  // right, or the load would stop at this event.
  const std::string checksum = std::to_string(ReferenceFnv("13add01r"));
  WriteFile(dir / "w",
            "MWV1\n\n"
            "NODE 3 2 1 0 \"s\" 1 5 0 1 \"k\" \"v\" trailing tokens\n\n\n"
            "EVENT 1 3 \"add\" 0 1 \"r\" " + checksum + " trailing\n"
            "NODE 2 -254 257 0 bare-word 0 0 0");  // low bytes; bare word; no final line feed
  ModelWorld world;
  const Status status = world.load(dir / "w");
  ASSERT_TRUE(status.ok()) << status.message;
  ASSERT_EQ(world.nodes.size(), 2u);
  EXPECT_EQ(world.nodes[0].metadata, (std::map<std::string, std::string>{{"k", "v"}}));
  // Only the low byte of these fields counts: -254 + 256 is 2, hypothesis, and 257 - 256 is 1,
  // active.
  EXPECT_EQ(world.nodes[1].kind, ModelWorldNodeKind::hypothesis);
  EXPECT_EQ(world.nodes[1].status, ModelWorldStatus::active);
  EXPECT_EQ(world.nodes[1].origin, EdgeOrigin::observed);
  EXPECT_EQ(world.nodes[1].statement, "bare-word");
  EXPECT_EQ(world.events.size(), 1u);
  // One more than the largest id, 3, although the node read last has id 2.
  EXPECT_EQ(world.next_id, 4u);

  WriteFile(dir / "empty", "MWV1\n");
  ModelWorld empty;
  empty.add(MakeNode(EdgeOrigin::observed, {1}), "dropped by the load");
  // A header alone is a sound snapshot of an empty world, so the load succeeds and drops what was
  // there, with next_id back at its start.
  ASSERT_TRUE(empty.load(dir / "empty").ok());
  ExpectSameWorld(empty, ModelWorld());
}

struct DamagedCase {
  // One row per damaged snapshot, with the exact status that load must return for it.
  const char* name;
  std::optional<std::string> content;  // none: the file does not exist
  StatusCode code;
  std::string message;
};

TEST(ModelWorldSnapshot, DamagedFilesFailWithoutChangingTheWorld) {
  // Every list has one element: edge 5, related node 9 and one metadata pair, so the good part
  // uses each section of a node line.
  const std::string node = "NODE 1 2 1 0 \"s\" 1 5 1 9 1 \"k\" \"v\"\n";
  // Ends in a blank and lacks the checksum, so a row can add a right one, a wrong one or none.
  const std::string event_fields = "EVENT 1 1 \"add\" 0 1 \"r\" ";
  const std::string event = event_fields + std::to_string(ReferenceFnv("11add01r")) + "\n";
  const std::string good = "MWV1\n" + node + event;
  const std::string huge = "1099511627776";  // 2^40 elements: terabytes if reserved
  constexpr auto kCorruption = StatusCode::corruption;
  const char* kNodeRecord = "invalid model-world node record";

  // Many rows put the bad line behind a good node and event. The load has then already accepted
  // records when it fails, which is when a half-filled world could leak out. The rows with a huge
  // count expect the error of the first missing element, so the count itself is not what gets
  // refused.
  const DamagedCase cases[] = {
      {"missing file", std::nullopt, StatusCode::io_error,
       "cannot read model-world snapshot: " + platform::error_text(ENOENT)},
      {"empty file", "", kCorruption, "unsupported model-world format"},
      {"other format", "MWV2\n" + node, kCorruption, "unsupported model-world format"},
      {"header with carriage return", "MWV1\r\n" + node, kCorruption,
       "unsupported model-world format"},
      {"header with trailing blank", "MWV1 \n" + node, kCorruption,
       "unsupported model-world format"},
      {"unknown record", good + "EDGE 1 2\n", kCorruption, "unknown model-world record"},
      {"line of blanks", good + "  \t\n", kCorruption, "unknown model-world record"},
      {"truncated node", good + "NODE 1 2 1", kCorruption, kNodeRecord},
      {"node id not a number", good + "NODE x 2 1 0 \"s\" 0 0 0\n", kCorruption, kNodeRecord},
      {"negative node id", good + "NODE -1 2 1 0 \"s\" 0 0 0\n", kCorruption, kNodeRecord},
      {"unterminated statement", good + "NODE 1 2 1 0 \"s 0 0 0\n", kCorruption, kNodeRecord},
      {"statement ends in an escape", good + "NODE 1 2 1 0 \"s\\", kCorruption, kNodeRecord},
      {"missing evidence edge", good + "NODE 1 2 1 0 \"s\" 2 5\n", kCorruption,
       "invalid evidence edge"},
      {"evidence edge beyond 32 bits", good + "NODE 1 2 1 0 \"s\" 1 4294967296 0 0\n",
       kCorruption, "invalid evidence edge"},
      {"huge evidence count", good + "NODE 1 2 1 0 \"s\" " + huge + " 0 0 0\n", kCorruption,
       "invalid evidence edge"},
      {"missing related count", good + "NODE 1 2 1 0 \"s\" 0\n", kCorruption,
       "invalid related-node count"},
      {"huge related count", good + "NODE 1 2 1 0 \"s\" 0 " + huge + " 1 2\n", kCorruption,
       "invalid related node"},
      {"missing metadata count", good + "NODE 1 2 1 0 \"s\" 0 0\n", kCorruption,
       "invalid metadata count"},
      {"metadata key without value", good + "NODE 1 2 1 0 \"s\" 0 0 1 \"k\"\n", kCorruption,
       "invalid metadata"},
      {"huge metadata count", good + "NODE 1 2 1 0 \"s\" 0 0 " + huge + " \"k\" \"v\"\n",
       kCorruption, "invalid metadata"},
      {"truncated event", good + "EVENT 1 1 \"add\" 0", kCorruption,
       "invalid model-world event record"},
      {"event without checksum", good + event_fields + "\n", kCorruption,
       "invalid model-world event record"},
      {"edited checksum",
       "MWV1\n" + node + event_fields + std::to_string(ReferenceFnv("11add01r") + 1) + "\n",
       kCorruption, "model-world event checksum mismatch"},
      {"edited reason", "MWV1\n" + node + "EVENT 1 1 \"add\" 0 1 \"R\" " +
                            std::to_string(ReferenceFnv("11add01r")) + "\n",
       kCorruption, "model-world event checksum mismatch"},
  };

  TempDir dir;
  ModelWorld before;
  // Differs from the file's content in its edges, reasons and number of events, so even a partly
  // taken over load would show.
  before.add(MakeNode(EdgeOrigin::observed, {2}, ModelWorldStatus::active), "kept");
  ASSERT_TRUE(before.update_status(1, ModelWorldStatus::verified, "checked"));

  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "world.mwv";
    // Without this the missing-file row could find the file of an earlier row. Removing a file
    // that is not there is no error.
    fs::remove(file);
    if (c.content) WriteFile(file, *c.content);

    ModelWorld world = before;
    // Cleared before tracking starts. The flag is on around the load alone, so the strings and
    // messages of the test itself are not counted.
    g_largest_allocation = 0;
    g_track_allocations = true;
    const Status status = world.load(file);
    g_track_allocations = false;

    EXPECT_EQ(status.code, static_cast<int32_t>(c.code));
    EXPECT_EQ(status.message, c.message);
    ExpectSameWorld(world, before);
    // A stream buffer and one line's worth of strings; never what a count
    // in the file asks for.
    EXPECT_LT(g_largest_allocation.load(), 64u * 1024u);
  }

  // The good prefix alone loads: the failures above came from the last line.
  ModelWorld world;
  // Writes the shared prefix on its own, to show that it is sound.
  WriteFile(dir / "good", good);
  EXPECT_TRUE(world.load(dir / "good").ok());
  EXPECT_EQ(world.nodes.size(), 1u);
}

TEST(ModelWorldSnapshot, LoadingADirectoryIsAReadError) {
  TempDir dir;
  ModelWorld world;
  // Here opening succeeds and the first read fails, so the message says "failed reading", where a
  // missing file gives "cannot read".
  const Status status = world.load(dir.path());
  EXPECT_TRUE(status.is(StatusCode::io_error));
  EXPECT_EQ(status.message, "failed reading model-world snapshot: " + platform::error_text(EISDIR));
  ExpectSameWorld(world, ModelWorld());
}

// ---------------------------------------------------------------------------
// How save writes its files

ModelWorld SmallWorld() {
  // Each call builds an equal world, so a test may save the result of one call and compare the
  // file with that of another.
  ModelWorld world;
  world.add(MakeNode(EdgeOrigin::observed, {1}), "saved");
  return world;
}

void ExpectLoadsAs(const fs::path& file, const ModelWorld& expected) {
  ModelWorld loaded;
  // The ASSERT below leaves only this helper when the load fails; the calling test carries on.
  const Status status = loaded.load(file);
  ASSERT_TRUE(status.ok()) << status.message;
  ExpectSameWorld(loaded, expected);
}

TEST(ModelWorldSave, NeverWritesThroughAPlantedLink) {
  struct LinkCase {
    const char* name;
    const char* link;  // a symbolic link to the victim, planted before the save
  };
  // The first row guards the temporary's name, the second the target. A save that opened either
  // one for writing would follow the link into the victim.
  const LinkCase cases[] = {
      {"at the guessable temporary name", "world.mwv.tmp"},
      {"at the target itself", "world.mwv"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "victim", "precious");
    fs::create_symlink(dir / "victim", dir / c.link);

    const ModelWorld world = SmallWorld();
    const Status status = world.save(dir / "world.mwv");
    ASSERT_TRUE(status.ok()) << status.message;

    EXPECT_EQ(ReadFile(dir / "victim"), "precious");
    // symlink_status does not follow links, so a link still standing at the target would be seen.
    // The save must replace the link itself with a real file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "world.mwv")));
    ExpectLoadsAs(dir / "world.mwv", world);
    // No temporary file is left behind.
    std::set<std::string> expected = {"victim", "world.mwv", c.link};
    // In the first row the link stays untouched, which makes three names. In the second the link's
    // name is the target's own, so the set holds two.
    EXPECT_EQ(DirectoryEntries(dir.path()), expected);
  }
}

TEST(ModelWorldSave, RepeatedSavesReplaceTheTargetAndLeaveNothingElse) {
  TempDir dir;
  ModelWorld world = SmallWorld();
  for (int i = 0; i < 5; ++i) {
    // The world grows by one node per pass, from 2 to 6, so a target left over from the previous
    // save would not compare equal.
    world.add(MakeNode(EdgeOrigin::observed, {}), "more");
    ASSERT_TRUE(world.save(dir / "world.mwv").ok());
    ExpectLoadsAs(dir / "world.mwv", world);
  }
  EXPECT_EQ(DirectoryEntries(dir.path()), std::set<std::string>{"world.mwv"});
}

TEST(ModelWorldSave, PathsWithAndWithoutParentDirectories) {
  struct PathCase {
    const char* name;
    const char* relative;  // saved from inside the temporary directory
  };
  // A bare name has an empty parent path, for which there is no directory to create. In the other
  // row save has to make a, b and c itself.
  const PathCase cases[] = {
      {"bare file name", "world.mwv"},
      {"missing relative ancestors", "a/b/c/world.mwv"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = c.relative;
    const ModelWorld world = SmallWorld();
    {
      // Relative paths resolve against the working directory. The guard ends with this block, and
      // the checks after it use the absolute path.
      ScopedCwd cwd(dir.path());
      const Status status = world.save(target);
      ASSERT_TRUE(status.ok()) << status.message;
    }
    const fs::path absolute = dir.path() / target;
    ExpectLoadsAs(absolute, world);
    // Looks where the target ended up, so a temporary left beside it would be found there.
    EXPECT_EQ(DirectoryEntries(absolute.parent_path()), std::set<std::string>{"world.mwv"});
  }

  TempDir dir;
  // The same with an absolute path whose three parent directories are all missing.
  const fs::path nested = dir / "x" / "y" / "z" / "world.mwv";
  const Status status = SmallWorld().save(nested);
  ASSERT_TRUE(status.ok()) << status.message;
  ExpectLoadsAs(nested, SmallWorld());
}

TEST(ModelWorldSave, LongTargetNameStillGetsATemporaryFile) {
  TempDir dir;
  // 255 bytes is the usual limit for one file name on Linux file systems. A temporary named by
  // adding a suffix to the target would be too long to create.
  const fs::path target = dir / std::string(255, 'w');
  const Status status = SmallWorld().save(target);
  ASSERT_TRUE(status.ok()) << status.message;
  ExpectLoadsAs(target, SmallWorld());
  EXPECT_EQ(DirectoryEntries(dir.path()).size(), 1u);
}

TEST(ModelWorldSave, FailuresReportTheStepAndLeaveNoTemporaryFile) {
  TempDir dir;
  WriteFile(dir / "plain", "not a directory");
  // A plain file stands where a directory is needed, so the parents cannot be created and save
  // fails before it writes anything.
  Status status = SmallWorld().save(dir / "plain" / "sub" / "world.mwv");
  EXPECT_TRUE(status.is(StatusCode::io_error));
  EXPECT_THAT(status.message, StartsWith("cannot create model-world directory: "));

  // The target is a directory that rename cannot replace.
  fs::create_directories(dir / "occupied" / "inside");
  status = SmallWorld().save(dir / "occupied");
  EXPECT_TRUE(status.is(StatusCode::io_error));
  // Only the start is compared, because the system's own reason follows it.
  EXPECT_THAT(status.message, StartsWith("atomic replace failed: "));
  // Both failures are covered by one listing. After a refused rename save removes its temporary,
  // whereas write_manifest leaves MANIFEST.tmp in that case.
  EXPECT_EQ(DirectoryEntries(dir.path()), (std::set<std::string>{"occupied", "plain"}));
}

}  // namespace
}  // namespace velora

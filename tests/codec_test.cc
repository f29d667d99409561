// Frame lines, hex and metadata encodings, node/edge payloads and their
// decoders: the exact bytes the engine writes and what it accepts back.
#include "storage/codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "storage/hash.h"

namespace velora {
namespace {

using namespace std::string_literals;

// Pins the storage text format from both directions: encoders are compared with literal strings,
// and decoders with the values that were encoded or with slower references such as strtof, strtod,
// strtoull and a digit-by-digit hex reader. Node and edge checks mostly build a payload, cut it
// with split_tabs, hand the fields to a record parser and compare the result. Error cases start
// from a valid record and replace a single field, so a refusal can be blamed on that field. Floats
// are compared through this helper by bit pattern. Random inputs come from generators with fixed
// seeds, so a failure can be repeated.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The vector read from `field` holds exactly the expected floats, bit for bit.
void ExpectSameBits(const std::vector<float>& got, const std::vector<float>& expected, const std::string& field) {
  // The assertion stops the loop from indexing past the end of the shorter vector. It leaves only
  // this helper, so the calling test carries on after a size mismatch.
  ASSERT_EQ(got.size(), expected.size()) << "'" << field << "'";
  for (size_t i = 0; i < expected.size(); ++i) {
    // Comparing with == would let 0.0f pass for -0.0f, while the patterns 0x00000000 and
    // 0x80000000 differ.
    EXPECT_EQ(bits(got[i]), bits(expected[i])) << "'" << field << "' component " << i;
  }
}

// Non-fatal checks let one run report several differing fields at once. Only a vector size
// mismatch ends the helper early, and then lattice, defect type and metadata go unchecked.
void ExpectSameNode(const Node& a, const Node& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.created_version, b.created_version);
  EXPECT_EQ(a.deleted_version, b.deleted_version);
  EXPECT_EQ(a.signature, b.signature);
  EXPECT_EQ(a.incident, b.incident);
  EXPECT_EQ(a.is_root, b.is_root);
  EXPECT_EQ(a.is_symptom, b.is_symptom);
  EXPECT_EQ(a.is_impact, b.is_impact);
  EXPECT_EQ(a.content, b.content);
  ASSERT_EQ(a.vector.size(), b.vector.size());
  for (size_t i = 0; i < a.vector.size(); ++i) {
    EXPECT_EQ(bits(a.vector[i]), bits(b.vector[i])) << "component " << i << ": " << a.vector[i];
  }
  EXPECT_EQ(a.lattice, b.lattice);
  EXPECT_EQ(a.defect_type, b.defect_type);
  EXPECT_EQ(a.metadata, b.metadata);
}

// Confidence and bond strength are compared exactly although they are written with six decimals.
// Callers therefore need values that survive that, such as 0.625 or 2.5; one third would come back
// as 0.333333 and fail.
void ExpectSameEdge(const Edge& a, const Edge& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.from, b.from);
  EXPECT_EQ(a.to, b.to);
  EXPECT_EQ(a.origin, b.origin);
  EXPECT_EQ(a.role, b.role);
  EXPECT_EQ(a.confidence, b.confidence);
  EXPECT_EQ(a.created_version, b.created_version);
  EXPECT_EQ(a.deleted_version, b.deleted_version);
  EXPECT_EQ(a.bond_type, b.bond_type);
  EXPECT_EQ(a.defect_type, b.defect_type);
  EXPECT_EQ(a.layer_coupling, b.layer_coupling);
  EXPECT_EQ(a.bond_strength, b.bond_strength);
  EXPECT_EQ(a.metadata, b.metadata);
}

// Encodes, splits and parses in one go and returns what was read. ASSERT_ macros need a void
// function, so a parse error is recorded with EXPECT_TRUE and the node is returned as the parser
// left it.
Node RoundTripNode(const Node& node) {
  Node back;
  back.id = 12345;  // stale values must not leak through
  const Status s = parse_node_record(split_tabs(node_payload(node, "DATA_NODE")), &back);
  EXPECT_TRUE(s.ok()) << s.message;
  return back;
}

// --- fnv1a64 ---

TEST(Fnv1a64Test, KnownValuesAndContinuation) {
  // No bytes leave the hash at its start value, which is why the same number stands in the frame
  // line of an empty payload.
  EXPECT_EQ(fnv1a64(""), 1469598103934665603ULL);
  EXPECT_EQ(fnv1a64("abc"), 16242233503745875709ULL);
  // The second argument is the hash so far, so a text can be hashed in pieces: "a" first, then
  // "bc" from that result, equals "abc" in one call.
  EXPECT_EQ(fnv1a64(std::string_view("bc"), fnv1a64("a")), fnv1a64("abc"));
  // Bytes are taken unsigned: 0xE9 must not sign-extend.
  EXPECT_EQ(fnv1a64("\xe9\x00"s), 11102530870517467642ULL);
}

// --- frames ---

TEST(FrameTest, MakeFrameGivesExactLinesThatParseBack) {
  // A line is the payload length, a bar, the checksum in decimal, a bar, the raw payload and a
  // newline. Bars inside the payload are not escaped: "a|b||c" has length 6 and still reads back,
  // since only the first two bars of the line separate anything.
  const struct {
    std::string payload;
    std::string line;
  } cases[] = {
      {"", "0|1469598103934665603|\n"},
      {"abc", "3|16242233503745875709|abc\n"},
      {"a|b||c", "6|6195601131065911661|a|b||c\n"},
      {"PUT_NODE\t1\t2", "12|13407566621166377552|PUT_NODE\t1\t2\n"},
      {"\xe9\x00"s, "2|11102530870517467642|\xe9\x00\n"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(make_frame(c.payload), c.line);
    std::string payload = "stale";
    // The parser takes the line without its newline. Left on, it would count as payload, and "abc"
    // plus newline is four bytes against a stated length of 3.
    ASSERT_TRUE(parse_frame_line(std::string_view(c.line).substr(0, c.line.size() - 1), &payload));
    EXPECT_EQ(payload, c.payload);
  }
}

// The number fields need not be in canonical form, but the values read must still match the
// payload. The negative case works because 2^64 - 2204510569963675907 is 16242233503745875709, the
// checksum of "abc".
TEST(FrameTest, NumberFieldsReadLikeStoull) {
  // White space, a sign and trailing junk are what the standard conversion
  // tolerates; a negative checksum wraps modulo 2^64.
  const char* lines[] = {
      " 3|16242233503745875709|abc",
      "+3|16242233503745875709|abc",
      "3x|16242233503745875709|abc",
      "3|\t16242233503745875709 |abc",
      "3|-2204510569963675907|abc",
  };
  for (const char* line : lines) {
    std::string payload;
    EXPECT_TRUE(parse_frame_line(line, &payload)) << line;
    EXPECT_EQ(payload, "abc") << line;
  }
}

// The length must equal the number of bytes after the second bar, neither more nor less, and both
// numbers must be readable. The caller's string may be written only once the line has been
// accepted, so a parser that fills it early fails here.
TEST(FrameTest, RejectsDefectiveLinesWithoutTouchingOutput) {
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      {"", "empty line"},
      {"abc", "no bar"},
      {"3|abc", "single bar"},
      {"3|", "first bar is last character"},
      {"3|16242233503745875709|abd", "checksum of another payload"},
      {"4|16242233503745875709|abc", "length one more"},
      {"2|16242233503745875709|abc", "length one less"},
      {"x3|16242233503745875709|abc", "letter starts length"},
      {"|16242233503745875709|abc", "empty length"},
      {"-|16242233503745875709|abc", "sign without digits"},
      {"3||abc", "empty checksum"},
      {"3|x|abc", "letter in checksum"},
      {"3|99999999999999999999|abc", "checksum out of range"},
      {"99999999999999999999999|1|abc", "length out of range"},
  };
  for (const auto& c : cases) {
    std::string payload = "untouched";
    EXPECT_FALSE(parse_frame_line(c.line, &payload)) << c.why;
    EXPECT_EQ(payload, "untouched") << c.why;
  }
}

// --- hex ---

TEST(HexTest, EncodeIsLowerCaseHighNibbleFirst) {
  // Each byte gives two digits with leading zeros kept, so 0x00 becomes "00" and 0x01 becomes
  // "01". Five bytes therefore give ten digits, and the decoder can rely on an even length.
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_encode("\x00\x01\xab\xff\x10"s), "0001abff10");
  EXPECT_EQ(hex_encode("abc"), "616263");
}

// The two kinds of failure leave different output. An odd length is refused before the output is
// cleared, so "stale" stays. A bad digit is found after clearing: "abg0" has already stored 0xab
// when "g0" fails, and "0G" leaves nothing.
TEST(HexTest, Decode) {
  const struct {
    const char* text;
    bool ok;
    std::string out;  // the output afterwards; it starts as "stale"
  } cases[] = {
      {"ABcd", true, "\xab\xcd"},
      {"00ff", true, "\x00\xff"s},
      {"", true, ""},
      {"abc", false, "stale"},    // odd length: untouched
      {"abg0", false, "\xab"},    // bytes before the bad pair stay
      {"0G", false, ""},
      {"zz00", false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(hex_decode(c.text, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
}

// --- metadata ---

TEST(MetadataTest, SerializeInKeyOrder) {
  // Entries are joined by semicolons with none after the last, and an empty value still keeps its
  // equals sign. No entries give an empty text, which lets a record end in an empty field.
  EXPECT_EQ(serialize_metadata({}), "");
  EXPECT_EQ(serialize_metadata({{"a", "b"}}), "61=62");
  EXPECT_EQ(serialize_metadata({{"b", ""}, {"a", "x"}}), "61=78;62=");
}

// Keys and values are written as hex, so separators inside them cannot be mistaken for the
// format's own. The key "k=v;" becomes 6b3d763b, with no bare equals sign or semicolon.
TEST(MetadataTest, AwkwardBytesRoundTrip) {
  const Metadata metadata = {
      {"", "empty key"},
      {"empty value", ""},
      {"tab\there", "line\nfeed\r"},
      {"k=v;", "=;="},
      {"\x1f\x1e", "\x00nul\x00"s},
      {"\xff\x80", "high bytes \xc3\xa9"},
  };
  const std::string text = serialize_metadata(metadata);
  // Tabs split the fields of a payload and a newline ends a frame line, so either of them in this
  // text would break the record around it.
  EXPECT_EQ(text.find_first_of("\t\n\r"), std::string::npos);
  // The leftover entry checks that parsing replaces the map rather than merging into it.
  Metadata back = {{"stale", "entry"}};
  ASSERT_TRUE(parse_metadata(text, &back));
  EXPECT_EQ(back, metadata);
}

// The encoders write into the payload directly; the text must stay what
// hex(key)=hex(value) joined by ';' gives, also inside node and edge payloads
// after any earlier bytes in the buffer.
TEST(MetadataTest, DirectEncodingMatchesEntryByEntryText) {
  const auto reference_hex = [](const std::string& bytes) {
    std::string text;
    // Room for two digits and the terminating zero that snprintf writes.
    char digits[3];
    // Reading the bytes as unsigned matters: a negative char such as 0xe9 would be widened to
    // ffffffe9, and the three-byte buffer would then keep "ff".
    for (const unsigned char c : bytes) {
      std::snprintf(digits, sizeof digits, "%02x", c);
      text += digits;
    }
    return text;
  };
  const auto reference = [&](const Metadata& metadata) {
    std::string text;
    for (const auto& [key, value] : metadata) {
      // Testing for empty text is enough to find the first entry, because even an empty key with
      // an empty value adds "=".
      if (!text.empty()) text += ';';
      text += reference_hex(key) + "=" + reference_hex(value);
    }
    return text;
  };
  std::mt19937 random(1110);
  // Lengths run from 0 to max_length inclusive and bytes take any of the 256 values, so empty
  // strings, zero bytes and separators turn up as keys, values and contents.
  const auto bytes = [&random](size_t max_length) {
    std::string out(random() % (max_length + 1), '\0');
    for (char& c : out) c = static_cast<char>(random() % 256);
    return out;
  };
  for (int round = 0; round < 200; ++round) {
    Metadata metadata;
    const size_t entries = random() % 6;
    for (size_t i = 0; i < entries; ++i) {
      // Short and long strings alternate on different periods, so small keys meet both small and
      // large values. A repeated key overwrites its entry, so the map may end with fewer than
      // `entries` items.
      metadata[bytes(round % 2 == 0 ? 3 : 40)] = bytes(round % 3 == 0 ? 2 : 90);
    }
    const std::string expected = reference(metadata);
    EXPECT_EQ(serialize_metadata(metadata), expected);
    const std::string some = bytes(300);
    EXPECT_EQ(hex_encode(some), reference_hex(some));

    Node node;
    node.content = bytes(200);
    node.metadata = metadata;
    // The append functions must add after what the buffer already holds. Starting with some text
    // catches an encoder that computes its write position from the start of the buffer.
    std::string payload = "earlier bytes";
    append_node_payload(&payload, node, "PUT_NODE");
    // Metadata is the last field, so the end of the payload must be exactly this text.
    EXPECT_EQ(payload.substr(payload.size() - expected.size()), expected);
    // Content sits in the middle of the record and is searched for together with its tabs. Without
    // them, a match inside a longer hex run would also pass.
    EXPECT_NE(payload.find("\t" + reference_hex(node.content) + "\t"), std::string::npos);
    Edge edge;
    edge.metadata = metadata;
    payload = "earlier bytes";
    append_edge_payload(&payload, edge, "PUT_EDGE");
    // One more byte is taken than the metadata needs, so the tab before it is checked too. With
    // empty metadata this still demands that the payload ends in a tab.
    EXPECT_EQ(payload.substr(payload.size() - expected.size() - 1), "\t" + expected);
  }
}

// A single semicolon after the last entry is allowed, keys may come in any order, and either side
// of the equals sign may be empty. When a key is repeated the last value wins: "61=62;61=63"
// leaves a mapped to "c".
TEST(MetadataTest, ParseAccepts) {
  const struct {
    const char* text;
    Metadata expected;
  } cases[] = {
      {"", {}},
      {"61=62", {{"a", "b"}}},
      {"61=62;", {{"a", "b"}}},
      {"=62", {{"", "b"}}},
      {"61=", {{"a", ""}}},
      {"=", {{"", ""}}},
      {"6A=4b", {{"j", "K"}}},
      {"61=62;61=63", {{"a", "c"}}},
      {"62=31;61=32", {{"a", "2"}, {"b", "1"}}},
      {"61=62;63=64;61=65", {{"a", "e"}, {"c", "d"}}},
      {"61=62;6161=;61=", {{"a", ""}, {"aa", ""}}},
  };
  for (const auto& c : cases) {
    Metadata out = {{"stale", "entry"}};
    EXPECT_TRUE(parse_metadata(c.text, &out)) << c.text;
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

// The map is cleared first and filled entry by entry, so a failure leaves the entries before the
// bad one. In "61=62;;63=64" a=b is stored, then the empty entry stops the reading and 63=64 is
// never reached. Callers must not take the map as unchanged after a false return.
TEST(MetadataTest, ParseRejectsKeepingEarlierEntries) {
  const struct {
    const char* text;
    Metadata kept;
  } cases[] = {
      {";61=62", {}},
      {";", {}},
      {"61=62;;63=64", {{"a", "b"}}},
      {"61=62;;", {{"a", "b"}}},
      {"61=62;6364", {{"a", "b"}}},
      {"6162", {}},
      {"6=62", {}},
      {"61=6", {}},
      {"61=zz", {}},
      {"x1=62", {}},
  };
  for (const auto& c : cases) {
    Metadata out = {{"stale", "entry"}};
    EXPECT_FALSE(parse_metadata(c.text, &out)) << c.text;
    EXPECT_EQ(out, c.kept) << c.text;
  }
}

// --- payload text ---

TEST(PayloadTest, NodePayloadExactText) {
  // The flags are set to 1, 0, 1 and the numbers all differ, so two swapped fields would show. The
  // deletion version is left at its default, the largest 64-bit value, and the content "hi", tab,
  // newline becomes 6869090a.
  Node node;
  node.id = 7;
  node.created_version = 3;
  node.signature = 42;
  node.incident = 5;
  node.is_root = true;
  node.is_impact = true;
  node.content = "hi\t\n";
  node.vector = {0.1f, 1.0f, 1e-7f, -2.5f};
  node.lattice = LatticeCoord{-1, 2, 0};
  node.defect_type = DefectType::strain;
  node.metadata = {{"a", "b"}};
  EXPECT_EQ(node_payload(node, "PUT_NODE"),
            "PUT_NODE\t7\t3\t18446744073709551615\t42\t5\t1\t0\t1\t6869090a\t"
            "0.100000001,1,1.00000001e-07,-2.5\t-1,2,0\t4\t61=62");

  const Node bare;  // no coordinate, empty vector, content and metadata
  // Empty fields keep their tabs, so the record still splits into 14 fields. A missing coordinate
  // is written as the word none, which keeps it apart from the real coordinate 0,0,0.
  EXPECT_EQ(node_payload(bare, "DATA_NODE"),
            "DATA_NODE\t0\t0\t18446744073709551615\t0\t0\t0\t0\t0\t\t\tnone\t0\t");
}

TEST(PayloadTest, EdgePayloadExactText) {
  // Enumerators are stored as numbers: inferred is 2, supports 6, pi 2, vacancy 1 and twisted 4.
  // Renumbering one would change the meaning of records already written, and this literal would
  // then fail.
  Edge edge;
  edge.id = 2;
  edge.from = 0;
  edge.to = 1;
  edge.origin = EdgeOrigin::inferred;
  edge.role = EdgeRole::supports;
  edge.confidence = 0.25;
  edge.created_version = 9;
  edge.deleted_version = 12;
  edge.bond_type = BondType::pi;
  edge.defect_type = DefectType::vacancy;
  edge.layer_coupling = LayerCoupling::twisted;
  edge.bond_strength = 1.0 / 3.0;
  edge.metadata = {{"k", ""}};
  EXPECT_EQ(edge_payload(edge, "DATA_EDGE"),
            "DATA_EDGE\t2\t0\t1\t2\t6\t0.250000\t9\t12\t2\t1\t4\t0.333333\t6b=");

  // The defaults are not all zero: role is 4, confidence 0.9, bond strength 1 and the deletion
  // version the largest 64-bit value.
  const Edge defaults;
  EXPECT_EQ(edge_payload(defaults, "PUT_EDGE"),
            "PUT_EDGE\t0\t0\t0\t0\t4\t0.900000\t0\t18446744073709551615\t0\t0\t0\t1.000000\t");
}

// Nine significant digits are enough to bring any float back exactly. The text shows the stored
// float, not the literal: 123456789 prints as 123456792 because floats of that size are 8 apart.
// Exponents appear below 1e-4 and from 1e9 upwards, and 1e-4f already falls below because its
// nearest float is slightly smaller.
TEST(PayloadTest, VectorComponentsPrintNineSignificantDigits) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.100000001"},
      {1.0f, "1"},
      {1e-7f, "1.00000001e-07"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1e-4f, "9.99999975e-05"},
      {0.001f, "0.00100000005"},
      {123456789.0f, "123456792"},
      {1e8f, "100000000"},
      {1e9f, "1e+09"},
      {FLT_MAX, "3.40282347e+38"},
      {FLT_MIN, "1.17549435e-38"},
      {std::numeric_limits<float>::denorm_min(), "1.40129846e-45"},
  };
  for (const auto& c : cases) {
    Node node;
    node.vector = {c.value};
    // Field 10 is the vector, and with one component the whole field is that component's text.
    EXPECT_EQ(split_tabs(node_payload(node, "N"))[10], c.text);
  }
}

// Doubles use fixed notation whatever their size, so precision is lost at the small end: 4e-7 is
// written as zero and 1.5e-6 as 0.000002. Large values are written out in full, never with an
// exponent.
TEST(PayloadTest, DoublesPrintWithSixDecimals) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.9, "0.900000"},
      {1.0 / 3.0, "0.333333"},
      {0.1234567, "0.123457"},
      {-0.5, "-0.500000"},
      {4e-7, "0.000000"},
      {1.5e-6, "0.000002"},
      {1e20, "100000000000000000000.000000"},
  };
  for (const auto& c : cases) {
    Edge edge;
    edge.confidence = c.value;
    edge.bond_strength = c.value;
    const auto fields = split_tabs(edge_payload(edge, "E"));
    // Field 6 is the confidence and field 12 the bond strength; both must use the same format.
    EXPECT_EQ(fields[6], c.text);
    EXPECT_EQ(fields[12], c.text);
  }
}

// A payload with n tabs gives n + 1 fields, empty ones included, so an empty payload gives one
// empty field. The record parsers judge by field count, and dropping a trailing empty field would
// turn a record without metadata into one of the wrong length.
TEST(SplitTabsTest, EveryTabSplits) {
  const struct {
    const char* payload;
    std::vector<std::string> fields;
  } cases[] = {
      {"", {""}},
      {"BEGIN", {"BEGIN"}},
      {"a\tb", {"a", "b"}},
      {"\t", {"", ""}},
      {"a\t\tb\t", {"a", "", "b", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_tabs(c.payload), c.fields) << c.payload;
}

// --- decoding records ---

TEST(RecordTest, NodesRoundTrip) {
  Node full;
  full.id = std::numeric_limits<uint32_t>::max();
  full.created_version = 1;
  // One below the largest value, because the largest is the default and would also pass if the
  // field were never read.
  full.deleted_version = std::numeric_limits<uint64_t>::max() - 1;
  full.signature = std::numeric_limits<uint64_t>::max();
  full.incident = 77;
  full.is_symptom = true;
  // Content holds each byte value once, so it includes the zero byte, tab and newline that would
  // cut a record if they were written raw.
  for (int b = 0; b < 256; ++b) full.content.push_back(static_cast<char>(b));
  full.vector = {0.5f, -3.25e-12f, 7e30f, 0.0f};
  full.lattice = LatticeCoord{std::numeric_limits<int32_t>::min(), -5,
                              std::numeric_limits<int32_t>::max()};
  full.defect_type = DefectType::boundary;
  full.metadata = {{"tab\t", "nl\n"}, {"", "x"}};
  ExpectSameNode(RoundTripNode(full), full);

  // Absent parts must come back absent: no coordinate, and empty content, vector and metadata. The
  // id must be 0 again, not the value the helper planted.
  const Node bare;
  ExpectSameNode(RoundTripNode(bare), bare);
}

TEST(RecordTest, EdgesRoundTrip) {
  Edge edge;
  // This lies above the largest signed 32-bit number, so an id read through an int would be
  // refused or come back changed.
  edge.id = 4000000000u;
  edge.from = 3;
  edge.to = 9;
  edge.origin = EdgeOrigin::hypothetical;
  edge.role = EdgeRole::contradicts;
  edge.confidence = 0.625;
  edge.created_version = 10;
  edge.deleted_version = 11;
  edge.bond_type = BondType::synthetic;
  edge.defect_type = DefectType::doped;
  edge.layer_coupling = LayerCoupling::synthetic;
  edge.bond_strength = 2.5;
  edge.metadata = {{"why", "because;=\t"}};
  Edge back;
  ASSERT_TRUE(parse_edge_record(split_tabs(edge_payload(edge, "PUT_EDGE")), &back).ok());
  ExpectSameEdge(back, edge);

  // Six decimals survive, rounded to nearest; nothing finer does.
  edge.confidence = 0.1234567;
  edge.bond_strength = 2.0000004;
  ASSERT_TRUE(parse_edge_record(split_tabs(edge_payload(edge, "PUT_EDGE")), &back).ok());
  // Exact comparison holds here because the text 0.123457 and the literal 0.123457 round to the
  // same double.
  EXPECT_EQ(back.confidence, 0.123457);
  EXPECT_EQ(back.bond_strength, 2.0);
}

// A node may have 12 fields, lacking coordinate and defect type, and an edge 10, lacking the three
// bond and defect numbers and the bond strength. Metadata then moves up to index 11 or 9, so the
// parser must settle the form by field count before it reads the tail.
TEST(RecordTest, OlderShortFormsReadWithDefaults) {
  Node node;
  // Values other than the defaults are set first, so the checks below prove that the short form
  // resets these fields instead of leaving what the caller had.
  node.lattice = LatticeCoord{1, 1, 1};
  node.defect_type = DefectType::vacancy;
  ASSERT_TRUE(parse_node_record(
                  split_tabs("PUT_NODE\t1\t2\t3\t4\t5\t1\t0\t1\t6869\t1,-2.5\t61=62"), &node)
                  .ok());
  EXPECT_EQ(node.id, 1u);
  EXPECT_EQ(node.created_version, 2u);
  EXPECT_EQ(node.deleted_version, 3u);
  EXPECT_EQ(node.signature, 4u);
  EXPECT_EQ(node.incident, 5u);
  EXPECT_TRUE(node.is_root);
  EXPECT_FALSE(node.is_symptom);
  EXPECT_TRUE(node.is_impact);
  EXPECT_EQ(node.content, "hi");
  EXPECT_EQ(node.vector, (std::vector<float>{1.0f, -2.5f}));
  EXPECT_FALSE(node.lattice.has_value());
  EXPECT_EQ(node.defect_type, DefectType::none);
  EXPECT_EQ(node.metadata, (Metadata{{"a", "b"}}));

  Edge edge;
  // The same preparation for the edge: without it, a parser that skipped the four absent fields
  // would still appear to give defaults.
  edge.bond_type = BondType::pi;
  edge.defect_type = DefectType::strain;
  edge.layer_coupling = LayerCoupling::twisted;
  edge.bond_strength = 0.5;
  ASSERT_TRUE(
      parse_edge_record(split_tabs("DATA_EDGE\t6\t1\t2\t3\t0\t0.750000\t8\t9\t"), &edge).ok());
  EXPECT_EQ(edge.id, 6u);
  EXPECT_EQ(edge.from, 1u);
  EXPECT_EQ(edge.to, 2u);
  EXPECT_EQ(edge.origin, EdgeOrigin::reinforced);
  EXPECT_EQ(edge.role, EdgeRole::mechanistic);
  EXPECT_EQ(edge.confidence, 0.75);
  EXPECT_EQ(edge.created_version, 8u);
  EXPECT_EQ(edge.deleted_version, 9u);
  EXPECT_EQ(edge.bond_type, BondType::none);
  EXPECT_EQ(edge.defect_type, DefectType::none);
  EXPECT_EQ(edge.layer_coupling, LayerCoupling::none);
  EXPECT_EQ(edge.bond_strength, 1.0);
  EXPECT_TRUE(edge.metadata.empty());
}

TEST(RecordTest, DeleteRecord) {
  uint32_t id = 0;
  uint64_t version = 0;
  // 4294967301 is 2^32 + 5, so an id too wide for its field is cut down rather than refused, while
  // the version uses its full 64 bits.
  ASSERT_TRUE(parse_delete_record(split_tabs("DELETE_NODE\t4294967301\t18446744073709551615"),
                                  &id, &version)
                  .ok());
  EXPECT_EQ(id, 5u);  // low 32 bits
  EXPECT_EQ(version, std::numeric_limits<uint64_t>::max());
}

TEST(RecordTest, NumbersReadLikeTheStandardConversions) {
  // Leading white space, signs and trailing junk are tolerated; values wider
  // than their field keep the low bits; only "1" sets a flag.
  Node node;
  // Traced by field: " +7abc" reads as 7, "-1" wraps to the largest 64-bit value, "0x10" stops at
  // the x and gives 0, and 4294967296 is 2^32, whose low 32 bits are 0. Coordinates allow the same
  // looseness, plus one trailing comma.
  ASSERT_TRUE(parse_node_record(
                  split_tabs("N\t +7abc\t-1\t 9 \t0x10\t4294967296\t 1\t2\t1\t\t\t1x,-2,+3,"
                             "\t257\t"),
                  &node)
                  .ok());
  EXPECT_EQ(node.id, 7u);
  EXPECT_EQ(node.created_version, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(node.deleted_version, 9u);
  EXPECT_EQ(node.signature, 0u);
  EXPECT_EQ(node.incident, 0u);
  // Flags are compared as text and not converted, so the blank in " 1" is enough to make this one
  // false.
  EXPECT_FALSE(node.is_root);
  EXPECT_FALSE(node.is_symptom);
  EXPECT_TRUE(node.is_impact);
  EXPECT_EQ(node.lattice, (LatticeCoord{1, -2, 3}));
  EXPECT_EQ(node.defect_type, DefectType::vacancy);  // 257 & 0xff

  Edge edge;
  // Enumerators are read as int and then cut to their low 8 bits, so -255 becomes 1 and 260
  // becomes 4. The confidence " .5e0x" skips the blank and stops at the x.
  ASSERT_TRUE(parse_edge_record(
                  split_tabs("E\t-1\t1\t2\t-255\t260\t .5e0x\t1\t2\t1\t2\t3\t-inf\t"), &edge)
                  .ok());
  EXPECT_EQ(edge.id, 4294967295u);
  EXPECT_EQ(edge.origin, EdgeOrigin::discovered);  // -255 & 0xff
  EXPECT_EQ(edge.role, EdgeRole::causal);          // 260 & 0xff
  EXPECT_EQ(edge.confidence, 0.5);
  // An infinite bond strength is accepted here, while an infinite vector component makes the
  // record corrupt.
  EXPECT_EQ(edge.bond_strength, -std::numeric_limits<double>::infinity());
}

TEST(RecordTest, DecodeErrors) {
  // Both bases are complete 14-field records, with numbers in the numeric fields and a filled
  // vector, so replacing one field leaves the rest acceptable.
  const std::vector<std::string> node_base =
      split_tabs("PUT_NODE\t1\t2\t3\t4\t5\t0\t0\t0\t61\t1,2\t1,2,3\t0\t61=62");
  const std::vector<std::string> edge_base =
      split_tabs("PUT_EDGE\t1\t0\t0\t0\t4\t0.500000\t1\t2\t0\t0\t0\t1.000000\t61=62");
  // Fields are counted from the kind at index 0. A number error names the conversion used: stoul
  // for ids and the incident, stoull for versions and the signature, stoi for enumerators and stod
  // for doubles. A vector allows one trailing comma, but empty components, trailing text and
  // values that are not finite floats are refused. A double such as 1e-400 is refused for
  // underflow.
  const struct {
    bool node;  // else edge
    size_t field;
    std::string text;
    const char* message;
  } cases[] = {
      {true, 1, "x", "parse error: stoul"},
      {true, 1, "", "parse error: stoul"},
      {true, 1, "18446744073709551616", "parse error: stoul"},
      {true, 2, "-", "parse error: stoull"},
      {true, 4, "99999999999999999999", "parse error: stoull"},
      {true, 5, "i", "parse error: stoul"},
      {true, 9, "616", "bad content encoding"},
      {true, 9, "6g", "bad content encoding"},
      {true, 10, "1,,2", "bad vector encoding"},
      {true, 10, ",1", "bad vector encoding"},
      {true, 10, ",", "bad vector encoding"},
      {true, 10, "1,2,,", "bad vector encoding"},
      {true, 10, "nan", "bad vector encoding"},
      {true, 10, "1,inf", "bad vector encoding"},
      {true, 10, "-infinity", "bad vector encoding"},
      {true, 10, "1e39", "bad vector encoding"},
      {true, 10, "-3.5e38", "bad vector encoding"},
      {true, 10, "1x", "bad vector encoding"},
      {true, 10, "1 ", "bad vector encoding"},
      {true, 10, " ", "bad vector encoding"},
      {true, 11, "1,2", "bad lattice encoding"},
      {true, 11, "1,2,3,4", "bad lattice encoding"},
      {true, 11, "1,2,3,,", "bad lattice encoding"},
      {true, 11, "1,,3", "bad lattice encoding"},
      {true, 11, "a,b,c", "bad lattice encoding"},
      {true, 11, "1,2,2147483648", "bad lattice encoding"},
      {true, 11, "None", "bad lattice encoding"},
      {true, 12, "x", "parse error: stoi"},
      {true, 12, "2147483648", "parse error: stoi"},
      {true, 13, "6", "bad metadata encoding"},
      {true, 13, ";61=62", "bad metadata encoding"},
      {false, 1, "x", "parse error: stoul"},
      {false, 3, "", "parse error: stoul"},
      {false, 4, "o", "parse error: stoi"},
      {false, 5, "-2147483649", "parse error: stoi"},
      {false, 6, "high", "parse error: stod"},
      {false, 6, "1e-400", "parse error: stod"},
      {false, 6, "1e400", "parse error: stod"},
      {false, 7, "v", "parse error: stoull"},
      {false, 8, "", "parse error: stoull"},
      {false, 9, "b", "parse error: stoi"},
      {false, 11, "c", "parse error: stoi"},
      {false, 12, ".", "parse error: stod"},
      {false, 13, "61", "bad edge metadata"},
      {false, 13, "61=62;;", "bad edge metadata"},
  };
  {
    // If a base record did not parse, the cases below could fail for reasons of its own and prove
    // nothing, so both are checked first.
    Node node;
    ASSERT_TRUE(parse_node_record(node_base, &node).ok());
    Edge edge;
    ASSERT_TRUE(parse_edge_record(edge_base, &edge).ok());
  }
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's bad field out of the next.
    std::vector<std::string> fields = c.node ? node_base : edge_base;
    fields[c.field] = c.text;
    Status s;
    if (c.node) {
      Node node;
      s = parse_node_record(fields, &node);
    } else {
      Edge edge;
      s = parse_edge_record(fields, &edge);
    }
    SCOPED_TRACE((c.node ? "node field " : "edge field ") + std::to_string(c.field) + " = '" +
                 c.text + "'");
    EXPECT_TRUE(s.is(StatusCode::corruption)) << s.code;
    EXPECT_EQ(s.message, c.message);
  }
}

TEST(RecordTest, FieldCountErrors) {
  // These counts lie around the accepted 12 and 14. Filling with "0" shows the order of checks: as
  // content it is hex of odd length, so getting the count message means the count was judged
  // before any field was decoded.
  for (size_t count : {1u, 11u, 13u, 15u}) {
    Node node;
    const Status s = parse_node_record(std::vector<std::string>(count, "0"), &node);
    EXPECT_TRUE(s.is(StatusCode::corruption));
    EXPECT_EQ(s.message, "bad node record field count") << count;
  }
  // Edges accept 10 or 14 fields, so the counts on either side of both must be refused.
  for (size_t count : {1u, 9u, 11u, 13u, 15u}) {
    Edge edge;
    const Status s = parse_edge_record(std::vector<std::string>(count, "0"), &edge);
    EXPECT_TRUE(s.is(StatusCode::corruption));
    EXPECT_EQ(s.message, "bad edge record field count") << count;
  }
  // A delete record is exactly the kind, an id and a version; two or four fields are refused.
  for (size_t count : {1u, 2u, 4u}) {
    uint32_t id = 0;
    uint64_t version = 0;
    const Status s = parse_delete_record(std::vector<std::string>(count, "0"), &id, &version);
    EXPECT_TRUE(s.is(StatusCode::corruption));
    EXPECT_EQ(s.message, "bad delete node record") << count;
  }
  uint32_t id = 0;
  uint64_t version = 0;
  // With the right number of fields the numbers themselves are judged, id before version, and the
  // message tells which conversion failed.
  EXPECT_EQ(parse_delete_record(split_tabs("DELETE_NODE\tx\t1"), &id, &version).message,
            "parse error: stoul");
  EXPECT_EQ(parse_delete_record(split_tabs("DELETE_NODE\t1\t"), &id, &version).message,
            "parse error: stoull");
}

// --- vectors ---

TEST(VectorCodecTest, EveryFloatClassRoundTripsBitExactly) {
  Node node;
  // Subnormals are listed because strtof may report a range error for them although its result is
  // right, and a decoder that trusted that report would refuse values the engine itself writes.
  // The two zeros can be told apart only by their bits.
  node.vector = {
      0.1f,
      -123.456f,
      1.0f,
      0.0f,
      -0.0f,
      FLT_MIN,
      -FLT_MIN,
      std::nextafter(FLT_MIN, 0.0f),  // largest subnormal
      std::numeric_limits<float>::denorm_min(),
      -std::numeric_limits<float>::denorm_min(),
      std::bit_cast<float>(0x00012345u),  // a subnormal in between
      FLT_MAX,
      -FLT_MAX,
      FLT_EPSILON,
  };
  ExpectSameNode(RoundTripNode(node), node);
}

TEST(VectorCodecTest, SampledFloatsPrintAsPrintfAndRoundTrip) {
  // A stride through every finite bit pattern, both signs, every exponent.
  constexpr uint32_t kStride = 65521;  // prime, so low mantissa bits vary too
  Node node;
  std::string expected;
  char buf[64];
  // The counter is 64 bits wide because a 32-bit one could never exceed 0xFFFFFFFF and the loop
  // would not end.
  for (uint64_t pattern = 0; pattern <= 0xFFFFFFFFu; pattern += kStride) {
    const float value = std::bit_cast<float>(static_cast<uint32_t>(pattern));
    // Infinities and NaNs are left out because the decoder refuses them, and one would make the
    // whole vector unreadable.
    if (!std::isfinite(value)) continue;
    node.vector.push_back(value);
    std::snprintf(buf, sizeof(buf), "%.9g", static_cast<double>(value));
    if (!expected.empty()) expected.push_back(',');
    expected += buf;
  }
  // The stride visits about 65,551 patterns and roughly 1 in 256 is not finite, leaving near
  // 65,300. The bound catches a loop that ends early or skips too much.
  ASSERT_GT(node.vector.size(), 60000u);
  const std::string payload = node_payload(node, "DATA_NODE");
  EXPECT_EQ(split_tabs(payload)[10], expected);
  ExpectSameNode(RoundTripNode(node), node);
}

TEST(VectorCodecTest, AcceptedTexts) {
  // Vector components underflow to a signed zero and are accepted, where a double field would be
  // refused. One trailing comma adds no component, and an empty field is an empty vector.
  const struct {
    const char* text;
    std::vector<float> expected;
  } cases[] = {
      {"", {}},
      {"1,2,", {1.0f, 2.0f}},
      {" 1", {1.0f}},
      {"1.17549435e-38", {FLT_MIN}},
      {"1.40129846e-45", {std::numeric_limits<float>::denorm_min()}},
      {"1e-50", {0.0f}},  // underflow to zero is still a finite value
      {"-1e-50", {-0.0f}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> fields =
        split_tabs("N\t0\t0\t0\t0\t0\t0\t0\t0\t\t\tnone\t0\t");
    fields[10] = c.text;
    Node node;
    const Status s = parse_node_record(fields, &node);
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.message;
    ASSERT_EQ(node.vector.size(), c.expected.size()) << c.text;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      // Only the bit pattern shows that "-1e-50" kept its sign and became -0.0f.
      EXPECT_EQ(bits(node.vector[i]), bits(c.expected[i])) << c.text;
    }
  }
}

// --- number conversions on their own ---

// The unsigned conversions read what strtoull reads, on numbers of every
// length around the 64-bit limit with and without white space, signs and
// trailing text.
TEST(ScanTest, UnsignedConversionMatchesStrtoull) {
  std::mt19937 rng(11);
  // Repeated empty strings weight the choice towards plain numbers, here 3 in 9 for prefixes and 2
  // in 8 for suffixes, while the odd forms still come up often.
  const std::string prefixes[] = {"", "", "", " ", "+", "-", "\t+", "0", "00"};
  const std::string suffixes[] = {"", "", "x", " ", "|", "5", ".5", "e3"};
  for (int round = 0; round < 20000; ++round) {
    std::string digits;
    // Lengths from 1 to 22 digits cross the limit, since the largest 64-bit value has 20.
    const int length = 1 + static_cast<int>(rng() % 22);
    for (int i = 0; i < length; ++i) digits.push_back(static_cast<char>('0' + rng() % 10));
    // Random digits would seldom land on the limit itself. Here the last digit decides: 0 to 5
    // fit, and 6 to 9 overflow.
    if (round % 50 == 0) digits = "1844674407370955161" + std::to_string(rng() % 10);
    const std::string text = prefixes[rng() % 9] + digits + suffixes[rng() % 8];
    // strtoull sets errno on a range error but does not clear it on success, so an old ERANGE
    // would spoil the reference.
    errno = 0;
    char* stop = nullptr;
    const unsigned long long expected = std::strtoull(text.c_str(), &stop, 10);
    // strtoull reports missing digits by leaving stop at the start, and overflow by ERANGE;
    // scan_stoull must fold both into a false return.
    const bool expected_ok = stop != text.c_str() && errno != ERANGE;
    unsigned long long value = 0;
    size_t consumed = 0;
    ASSERT_EQ(scan_stoull(text, &value, &consumed), expected_ok) << "'" << text << "'";
    if (!expected_ok) continue;
    EXPECT_EQ(value, expected) << "'" << text << "'";
    EXPECT_EQ(consumed, static_cast<size_t>(stop - text.c_str())) << "'" << text << "'";
  }
}

TEST(ScanTest, ConversionsReportConsumedLengthAndRange) {
  unsigned long long ull = 0;
  size_t consumed = 0;
  // The consumed length covers everything up to the stop, so " +12x" counts the blank, the sign
  // and two digits, which makes 4.
  ASSERT_TRUE(scan_stoull(" +12x", &ull, &consumed));
  EXPECT_EQ(ull, 12u);
  EXPECT_EQ(consumed, 4u);
  // The length argument can be left out. A minus sign is applied modulo 2^64, so -1 gives the
  // largest value and is not an error.
  ASSERT_TRUE(scan_stoull("-1", &ull));
  EXPECT_EQ(ull, std::numeric_limits<unsigned long long>::max());
  EXPECT_TRUE(scan_stoull("18446744073709551615", &ull));
  EXPECT_FALSE(scan_stoull("18446744073709551616", &ull));
  EXPECT_FALSE(scan_stoull("", &ull));
  EXPECT_FALSE(scan_stoull("+", &ull));
  EXPECT_FALSE(scan_stoull("+-1", &ull));

  int i = 0;
  // For int the range is checked on both sides, and one step beyond either end is refused rather
  // than wrapped.
  ASSERT_TRUE(scan_stoi("2147483647", &i));
  EXPECT_EQ(i, 2147483647);
  ASSERT_TRUE(scan_stoi("-2147483648", &i));
  EXPECT_EQ(i, std::numeric_limits<int>::min());
  EXPECT_FALSE(scan_stoi("2147483648", &i));
  EXPECT_FALSE(scan_stoi("-2147483649", &i));

  double d = 0;
  ASSERT_TRUE(scan_stod(" 0.5x", &d, &consumed));
  EXPECT_EQ(d, 0.5);
  EXPECT_EQ(consumed, 4u);
  // Underflow is an error here just as overflow is, matching the ERANGE that strtod gives.
  EXPECT_FALSE(scan_stod("1e-400", &d));
  EXPECT_FALSE(scan_stod("-1e400", &d));
  EXPECT_FALSE(scan_stod("x", &d));

  // The message is built from the conversion's name, and the status is corruption, the form the
  // record parsers report.
  EXPECT_EQ(number_parse_error("stod").message, "parse error: stod");
  EXPECT_TRUE(number_parse_error("stod").is(StatusCode::corruption));
}

}  // namespace
}  // namespace velora

// Commits frame every record straight into one buffer. On random records the
// bytes must equal the per-record composition used before: the payload built
// under the bare kind, the transaction id spliced in after it, then framed.
TEST(PayloadTest, AppendedFramesMatchPerRecordComposition) {
  std::mt19937 rng(2024);
  auto text = [&rng](size_t max) {
    std::string s(std::uniform_int_distribution<size_t>(0, max)(rng), '\0');
    for (char& c : s) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    return s;
  };
  // Both strings grow over the whole run and are compared once at the end, so append_frame must
  // also keep the frames written before it.
  std::string frames;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string txid = std::to_string(std::uniform_int_distribution<uint64_t>()(rng));
    velora::Node node;
    node.id = static_cast<uint32_t>(rng());
    node.content = text(40);
    node.vector.resize(std::uniform_int_distribution<size_t>(0, 20)(rng));
    for (float& x : node.vector) x = std::normal_distribution<float>(0.0f, 10.0f)(rng);
    node.signature = rng();
    node.metadata[text(5)] = text(8);
    // A third of the nodes carry a coordinate, so both the numbers and the word none pass through.
    if (i % 3 == 0) node.lattice = velora::LatticeCoord{static_cast<int32_t>(rng()), -4, 2};
    node.created_version = rng();
    velora::Edge edge;
    edge.id = static_cast<uint32_t>(rng());
    edge.from = static_cast<uint32_t>(rng());
    edge.confidence = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    edge.metadata[text(3)] = text(3);

    std::string payload;
    // The transaction id travels inside the kind argument. The kind is written as it stands, so
    // the tab within it makes the id a field of its own ahead of the node id.
    velora::append_node_payload(&payload, node, "PUT_NODE\t" + txid);
    velora::append_frame(&frames, payload);
    // The buffer is reused and the encoder only appends, so without clearing, the edge frame would
    // also contain the node payload.
    payload.clear();
    velora::append_edge_payload(&payload, edge, "PUT_EDGE\t" + txid);
    velora::append_frame(&frames, payload);

    const std::string node_text = velora::node_payload(node, "PUT_NODE");
    // sizeof counts the literal's terminating zero, which makes 9 for PUT_NODE: its eight letters
    // plus the tab after it. The remainder therefore starts at the node id, and the transaction id
    // goes in front of it.
    expected += velora::make_frame("PUT_NODE\t" + txid + "\t" + node_text.substr(sizeof("PUT_NODE")));
    const std::string edge_text = velora::edge_payload(edge, "PUT_EDGE");
    expected += velora::make_frame("PUT_EDGE\t" + txid + "\t" + edge_text.substr(sizeof("PUT_EDGE")));
  }
  EXPECT_EQ(frames, expected);
}

namespace velora {
namespace {

// The vector decoder's fast conversion must accept, reject and round exactly
// as strtof does, on every kind of component a file can hold.
TEST(VectorComponentTest, FastConversionMatchesStrtof) {
  // The list covers forms where a hand-written reader easily differs from strtof: hexadecimal
  // floats, infinities and NaNs, unfinished exponents, trailing blanks, values around the largest
  // float and the smallest subnormal, and 16777217, which lies halfway between two floats.
  std::vector<std::string> fields = {
      "0", "-0", "1", "-1", "0.5", ".5", "-.5", "5.", "1e5", "1E5", "1e-5", "1e+5", "+1",
      " 1", "1 ", "\t1", "0x1p3", "0X10", "inf", "-inf", "INF", "infinity", "nan", "-nan",
      "nan(1)", "1e", "1e-", "e5", ".", "-", "--1", "1-", "1.2.3", "1e5e5", "", "1e39", "-1e39",
      "3.40282347e+38", "3.40282357e+38", "1e-38", "1e-45", "7e-46", "1e-46", "1e-50",
      "1.40129846e-45", "1.17549435e-38", "00001.5", "0.000000000000000000000000000001",
      "123456789012345678901234567890", "0.1", "0.2", "0.3", "16777217", "1,2"};
  std::mt19937 rng(12);
  std::uniform_int_distribution<uint32_t> any_bits;
  char buf[64];
  for (int i = 0; i < 20000; ++i) {
    // Any 32-bit pattern is used, so infinities, NaNs and subnormals are among the inputs as well.
    const float f = std::bit_cast<float>(any_bits(rng));
    std::snprintf(buf, sizeof(buf), "%.9g", static_cast<double>(f));
    fields.push_back(buf);
    // Precision runs from 1 to 12 digits. Short texts fall well away from the original float, and
    // near the largest one may round up beyond the range; long ones carry more digits than a float
    // needs.
    std::snprintf(buf, sizeof(buf), "%.*g", 1 + i % 12, static_cast<double>(f));
    fields.push_back(buf);
  }
  // The characters are those of numbers plus a blank and an x, so random strings are often almost
  // valid, which tests refusal better than arbitrary bytes would.
  const std::string alphabet = "0123456789.eE-+ x";
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(1, 8);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text.push_back(alphabet[pick(rng)]);
    fields.push_back(text);
  }
  for (const std::string& field : fields) {
    float fast = 0.0F;
    float reference = 0.0F;
    const bool fast_ok = decode_float_component(field, &fast);
    const bool reference_ok = decode_float_component_strtof(field, &reference);
    ASSERT_EQ(fast_ok, reference_ok) << "'" << field << "'";
    // The values are compared only when both readers accept, since a refused text has no result to
    // agree on.
    if (fast_ok) {
      EXPECT_EQ(bits(fast), bits(reference)) << "'" << field << "'";
    }
  }
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

// The reading of a whole vector field, checked against splitting it at each
// comma and converting every component with strtof: the same values bit for
// bit, and the same fields refused (empty components, stray characters, a
// trailing comma).
TEST(VectorComponentTest, VectorFieldMatchesComponentByComponentStrtof) {
  std::mt19937 rng(34);
  std::uniform_int_distribution<uint32_t> any_bits;
  std::uniform_int_distribution<int> kind(0, 19);
  std::uniform_int_distribution<int> count(0, 12);
  const std::string alphabet = "0123456789.eE-+ x";
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::vector<std::string> node_fields =
      split_tabs("PUT_NODE\t1\t2\t3\t4\t5\t0\t0\t0\t61\t1,2\t1,2,3\t0\t61=62");
  char buf[64];
  for (int round = 0; round < 5000; ++round) {
    std::string field;
    for (int n = count(rng); n > 0; --n) {
      // The comma goes in only once the field has text. Empty components at the start therefore
      // vanish, one in the middle shows as two commas in a row, and one at the end leaves a
      // trailing comma.
      if (!field.empty()) field.push_back(',');
      const int k = kind(rng);
      if (k == 0) continue;  // an empty component
      if (k == 1) {
        for (int m = 1 + k % 3; m > 0; --m) field.push_back(alphabet[pick(rng)]);
        continue;
      }
      const float f = std::bit_cast<float>(any_bits(rng));
      std::snprintf(buf, sizeof(buf), "%.9g", static_cast<double>(f));
      field += buf;
    }
    if (round % 7 == 0) field.push_back(',');

    bool expected_ok = true;
    std::vector<float> expected;
    // Stopping when pos reaches the size gives the trailing comma rule. For "1," the next pos is
    // 2, the size, so nothing more is read. For "1,," pos 2 is still inside, and the empty
    // component there is refused.
    for (size_t pos = 0; pos < field.size();) {
      size_t end = field.find(',', pos);
      if (end == std::string::npos) end = field.size();
      float value = 0.0F;
      if (!decode_float_component_strtof(std::string_view(field).substr(pos, end - pos), &value)) {
        expected_ok = false;
        break;
      }
      expected.push_back(value);
      pos = end + 1;
    }

    // Only the vector field changes between rounds, so whether the record is accepted depends on
    // it alone.
    node_fields[10] = field;
    Node node;
    const Status s = parse_node_record(node_fields, &node);
    ASSERT_EQ(s.ok(), expected_ok) << "'" << field << "'";
    if (!expected_ok) {
      EXPECT_EQ(s.message, "bad vector encoding");
      continue;
    }
    ExpectSameBits(node.vector, expected, field);
  }
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

// Hashing many texts side by side gives each text's own fnv1a64, whatever
// the mix of lengths (empty ones included) and however many there are.
TEST(FrameChecksumTest, TextsHashedSideBySideMatchOneAtATime) {
  std::mt19937 rng(90);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> length(0, 600);
  // Trying every count from 0 to 40 covers a call with nothing to hash, as well as full and partly
  // filled groups, without assuming how many texts are hashed together.
  for (size_t count = 0; count <= 40; ++count) {
    std::vector<std::string> texts(count);
    for (std::string& text : texts) {
      // When the count is a multiple of 3 the texts have at most 7 bytes, otherwise up to 600.
      // Texts that end at very different points must not disturb each other's hashes.
      text.resize(count % 3 == 0 ? length(rng) % 8 : length(rng));
      for (char& c : text) c = static_cast<char>(byte(rng));
    }
    // The views are made after the texts have been filled, because resizing a string may move its
    // bytes and leave a view dangling.
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    std::vector<uint64_t> hashes(count, 0);
    fnv1a64_each(views.data(), count, hashes.data());
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(hashes[i], fnv1a64(texts[i])) << "count " << count << " text " << i;
    }
  }
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

// The hex decoding as it was first written: a digit at a time, appended.
bool ReferenceHexDecode(std::string_view text, std::string* out) {
  // Returning before the output is cleared is part of the contract: after an odd length the
  // caller's string is unchanged.
  if (text.size() % 2 != 0) return false;
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 marks a character that is no hex digit, so the caller can test for a negative value while
    // 0 stays a valid digit.
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = value(text[i]);
    const int low = value(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit is the high half: "aB" gives 10 * 16 + 11 = 171, which is 0xab. Bytes pushed
    // before a bad pair remain, which is what the comparison relies on.
    out->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

// Random texts over hex digits of both cases and every other byte value:
// the same result and the same output, including the bytes a bad digit
// leaves behind.
TEST(HexTest, DecodeMatchesDigitByDigitReading) {
  std::mt19937 rng(31);
  const std::string digits = "0123456789abcdefABCDEF";
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 40, '\0');
    for (char& c : text) {
      // About one character in 64 is an arbitrary byte. That is rare enough for many texts to
      // decode completely, and the bad digits that do occur fall at varying positions.
      c = rng() % 64 == 0 ? static_cast<char>(rng() % 256) : digits[rng() % digits.size()];
    }
    std::string expected = "stale";
    std::string got = "stale";
    const bool expected_ok = ReferenceHexDecode(text, &expected);
    ASSERT_EQ(hex_decode(text, &got), expected_ok) << text;
    ASSERT_EQ(got, expected) << text;
  }
}

// Edge confidences and bond strengths are mostly short fixed-point texts,
// read without strtod; every text, of that form or near it, must read as
// strtod reads it: the same acceptance, bits and consumed length.
TEST(ScanTest, DoubleConversionMatchesStrtod) {
  // The list gathers around the point where a double stops holding whole numbers exactly.
  // 9007199254740993 is 2^53 + 1 and has to be rounded, and texts of 15 and 16 digits lie on
  // either side of what is always exact.
  std::vector<std::string> texts = {
      "0", "-0", "0.0", "-0.000000", "1", "5.", ".5", "-.5", "-", ".", "-.", "", "+1.5", " 1.5",
      "0.425000", "1.000000", "0.1", "0.3", "0.7", "123456789012345", "1234567890123456",
      "0.000000000000001", "0.0000000000000001", "999999999999999", "9999999999999999",
      "99999999.9999999", "4503599627370497", "9007199254740993", "1.5e3", "1.5x", "1..5",
      "-1.-5", "00000000000000.5", "0.12345678901234", "0.123456789012345", "1e-400", "inf",
  };
  std::mt19937 rng(47);
  for (int round = 0; round < 20000; ++round) {
    std::string text = rng() % 3 == 0 ? "-" : "";
    // Either part may have no digits, so "", "-", "." and "-." also arise and must be refused.
    const size_t whole = rng() % 10;
    const size_t decimals = rng() % 12;
    for (size_t i = 0; i < whole; ++i) text.push_back(static_cast<char>('0' + rng() % 10));
    if (rng() % 4 != 0) text.push_back('.');
    for (size_t i = 0; i < decimals; ++i) text.push_back(static_cast<char>('0' + rng() % 10));
    // Indexing the literal picks one of its five characters: x, e, a point, a 5 or a blank. A lone
    // e must not be consumed as an exponent, and a second point ends the number.
    if (rng() % 16 == 0) text.push_back("xe.5 "[rng() % 5]);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    errno = 0;
    char* stop = nullptr;
    const double expected = std::strtod(text.c_str(), &stop);
    const bool expected_ok = stop != text.c_str() && errno != ERANGE;
    double value = 0.0;
    size_t consumed = 0;
    ASSERT_EQ(scan_stod(text, &value, &consumed), expected_ok) << "'" << text << "'";
    if (!expected_ok) continue;
    // Comparing the bits separates -0.0 from 0.0 and shows an error of one unit in the last place.
    EXPECT_EQ(std::bit_cast<uint64_t>(value), std::bit_cast<uint64_t>(expected)) << "'" << text << "'";
    EXPECT_EQ(consumed, static_cast<size_t>(stop - text.c_str())) << "'" << text << "'";
  }
}

// The widest unsigned values take a shortcut of their own.
TEST(ScanTest, TwentyDigitValues) {
  // Overflow depends on the value, not on the number of digits: 21 characters with leading zeros
  // read as 1 and are all consumed, while 184467440737095516150 is refused. Among 20-digit texts
  // the last digit can decide.
  const struct {
    const char* text;
    bool ok;
    unsigned long long value;
    size_t consumed;
  } cases[] = {
      {"18446744073709551615", true, 18446744073709551615ULL, 20},
      {"18446744073709551615\t", true, 18446744073709551615ULL, 20},
      {"18446744073709551616", false, 0, 0},
      {"18446744073709551619x", false, 0, 0},
      {"19999999999999999999", false, 0, 0},
      {"99999999999999999999", false, 0, 0},
      {"10000000000000000000", true, 10000000000000000000ULL, 20},
      {"00000000000000000001", true, 1, 20},
      {"000000000000000000001", true, 1, 21},
      {"184467440737095516150", false, 0, 0},
  };
  for (const auto& c : cases) {
    unsigned long long value = 0;
    size_t consumed = 0;
    ASSERT_EQ(scan_stoull(c.text, &value, &consumed), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(consumed, c.consumed) << c.text;
  }
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

// Components written without an exponent (the form of every component from
// 1e-5 up to 1e9, and of hand-written vectors) take a shortcut of their own;
// it must agree with strtof bit for bit, most of all where rounding is close:
// values exactly halfway between two floats, and values a hair either side.
TEST(VectorComponentTest, ComponentsWithoutExponentMatchStrtof) {
  // From 2^23 floats are 1 apart, so 8388608.5 is a tie that goes to the even neighbour 8388608,
  // and 8388609.5 goes to 8388610. The long texts catch double rounding, where digits lost on the
  // way to a double would turn a near tie into an exact one.
  std::vector<std::string> texts = {
      "8388608.5", "8388609.5", "-8388609.5", "4194304.25", "4194304.75", "16777217", "16777219",
      "-16777217", "33554434", "33554438", "9007199254740992", "9007199254740993",
      "0.0000000000000000000001", "0.00000000000000000000001", "1234567890123456789",
      "12345678901234567890", "-0", "-0.0", "0.", "-.0", "000000000000000000000.5",
      "0.1000000000000000055511151231257827", "16777216.9999999999", "8388608.49999999999"};
  std::mt19937 rng(58);
  char buf[96];
  for (int round = 0; round < 20000; ++round) {
    // Floats from 1e-6 to 1e10 in magnitude, printed in several precisions.
    const int exponent = static_cast<int>(rng() % 57) - 20;
    // A random 23-bit number divided by 2^23 and added to 1 reaches any float from 1 up to 2, and
    // ldexp then scales it by a power of two from -20 to 36 without rounding.
    const float f = std::ldexp(1.0F + static_cast<float>(rng() % (1U << 23)) / (1U << 23), exponent) *
                    (rng() % 2 == 0 ? 1.0F : -1.0F);
    std::snprintf(buf, sizeof(buf), "%.9g", static_cast<double>(f));
    texts.push_back(buf);
    std::snprintf(buf, sizeof(buf), "%.*f", static_cast<int>(rng() % 18), static_cast<double>(f));
    texts.push_back(buf);
    // Exactly halfway between two floats with few bits after the point
    // (their decimal form is exact), and the closest texts either side.
    const int fraction_bits = static_cast<int>(rng() % 7);
    // A whole number of 24 bits scaled by a power of two is exactly a float, and its neighbour
    // lies 2^-fraction_bits higher. Half that step gives the tie: with no fraction bits, 8388608
    // leads to 8388608.5.
    const double low = std::ldexp(static_cast<double>((1U << 23) + rng() % (1U << 23)), -fraction_bits);
    const double halfway = low + std::ldexp(1.0, -fraction_bits - 1);
    // Halving adds one decimal digit each time, so fraction_bits + 1 decimals write the halfway
    // value with no rounding.
    std::snprintf(buf, sizeof(buf), "%.*f", fraction_bits + 1, halfway);
    texts.push_back(buf);
    std::string above = buf;
    // Digits appended to an exact tie put the text just above it: 8388608.5 becomes
    // 8388608.5000001, which must round up to 8388609.
    above += "000001";
    texts.push_back(above);
    // The text below the tie is exact as well, because its extra binary places need the same
    // number of decimals. For 8388608.5 it is 8388608.4921875, which must round down.
    std::snprintf(buf, sizeof(buf), "%.*f", fraction_bits + 7, halfway - std::ldexp(1.0, -fraction_bits - 7));
    texts.push_back(buf);
  }
  for (const std::string& text : texts) {
    float fast = 0.0F;
    float reference = 0.0F;
    const bool fast_ok = decode_float_component(text, &fast);
    const bool reference_ok = decode_float_component_strtof(text, &reference);
    ASSERT_EQ(fast_ok, reference_ok) << "'" << text << "'";
    if (fast_ok) {
      EXPECT_EQ(bits(fast), bits(reference)) << "'" << text << "'";
    }
  }
  // Whole fields of such components read as component by component.
  std::vector<std::string> node_fields =
      split_tabs("PUT_NODE\t1\t2\t3\t4\t5\t0\t0\t0\t61\t1,2\t1,2,3\t0\t61=62");
  // Components are joined in groups of eight, and fewer than eight left over at the end are not
  // used. This also tests where the shortcut stops, since a comma follows the component instead of
  // the end of the text.
  for (size_t start = 0; start + 8 <= texts.size(); start += 8) {
    std::string field;
    std::vector<float> expected;
    for (size_t i = start; i < start + 8; ++i) {
      if (!field.empty()) field.push_back(',');
      field += texts[i];
      float value = 0.0F;
      // Each text above is a finite number in plain form, so the reference must accept it; a
      // refusal would mean the test data is wrong.
      ASSERT_TRUE(decode_float_component_strtof(texts[i], &value)) << texts[i];
      expected.push_back(value);
    }
    node_fields[10] = field;
    Node node;
    ASSERT_TRUE(parse_node_record(node_fields, &node).ok()) << field;
    ExpectSameBits(node.vector, expected, field);
  }
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

// Numbers of only digits are read by a shortcut; on every text (digit runs
// of every length up to past 64 bits, with and without the odd forms the
// general readers accept) a record field and a frame header must read as
// the general readers read them.
TEST(RecordTest, NumberFieldsMatchTheGeneralReaders) {
  std::mt19937 rng(71);
  const std::string prefixes[] = {"", "", "", "", " ", "+", "-", "0"};
  const std::string suffixes[] = {"", "", "", "", "x", " ", ".5"};
  std::vector<std::string> node_fields =
      split_tabs("PUT_NODE\t1\t2\t3\t4\t5\t0\t0\t0\t61\t1,2\t1,2,3\t0\t61=62");
  for (int round = 0; round < 20000; ++round) {
    std::string digits;
    const int length = 1 + static_cast<int>(rng() % 22);
    for (int i = 0; i < length; ++i) digits.push_back(static_cast<char>('0' + rng() % 10));
    // 2^32 has low 32 bits of zero, which exposes an id that is capped instead of cut down, and
    // 2^31 is the first value too large for an int.
    if (round % 40 == 0) digits = round % 80 == 0 ? "4294967296" : "2147483648";
    if (round % 40 == 20) digits = "1844674407370955161" + std::to_string(round % 10);
    // These lie just under the 64-bit limit, where a shortcut's overflow check could wrongly
    // refuse a valid number.
    if (round % 40 == 30) digits = std::to_string(std::numeric_limits<uint64_t>::max() - rng() % 1000000);
    const std::string text = prefixes[rng() % 8] + digits + suffixes[rng() % 7];

    unsigned long as_ul = 0;
    unsigned long long as_ull = 0;
    int as_int = 0;
    // The three readers are asked separately because the same text can fit one type and not
    // another: 2147483648 is a valid id but is refused as a defect type.
    const bool ul_ok = scan_stoul(text, &as_ul);
    const bool ull_ok = scan_stoull(text, &as_ull);
    const bool int_ok = scan_stoi(text, &as_int);

    std::vector<std::string> fields = node_fields;
    fields[1] = text;  // id: low 32 bits
    Node node;
    ASSERT_EQ(parse_node_record(fields, &node).ok(), ul_ok) << "'" << text << "'";
    if (ul_ok) {
      EXPECT_EQ(node.id, static_cast<uint32_t>(as_ul)) << "'" << text << "'";
    }
    // The record is restored before the next field is changed, otherwise a bad id would still be
    // there and hide how the signature is read.
    fields = node_fields;
    fields[4] = text;  // signature: all 64 bits
    ASSERT_EQ(parse_node_record(fields, &node).ok(), ull_ok) << "'" << text << "'";
    if (ull_ok) {
      EXPECT_EQ(node.signature, as_ull) << "'" << text << "'";
    }
    fields = node_fields;
    fields[12] = text;  // defect type: an int, low 8 bits
    ASSERT_EQ(parse_node_record(fields, &node).ok(), int_ok) << "'" << text << "'";
    if (int_ok) {
      // The int is cut to 8 bits before it becomes an enumerator, so 300 gives 44; the comparison
      // has to take the same step.
      EXPECT_EQ(node.defect_type, static_cast<DefectType>(static_cast<uint8_t>(as_int))) << "'" << text << "'";
    }

    // A frame header whose length field is the text.
    const std::string payload(static_cast<size_t>(rng() % 40), 'p');
    const std::string line = text + "|" + std::to_string(fnv1a64(payload)) + "|" + payload;
    std::string_view parsed;
    uint64_t checksum = 0;
    // The checksum in the line is right for the payload, so acceptance turns on the length alone:
    // it must be readable and equal to the payload size. Most rounds are refusals, and a match
    // needs a small number such as 7 before seven bytes.
    const bool frame_expected = ull_ok && as_ull == payload.size();
    ASSERT_EQ(parse_frame_header(line, &parsed, &checksum), frame_expected) << "'" << line << "'";
    if (frame_expected) {
      EXPECT_EQ(checksum, fnv1a64(payload));
    }
  }
}

}  // namespace
}  // namespace velora

// The strict JSON reader against its earlier form with a tree of std::map
// members (json_document_reference.h): generated documents, every prefix of
// them, and single-byte changes and insertions. Both must agree on success,
// on the tree (kinds, texts, key order, elements), and on the exact message
// with its byte offset; the corpus must reach every message.

#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/json_document.h"
#include "server/request_fields.h"
#include "tests/json_document_reference.h"

namespace velora::server {
namespace {

using reference::ReferenceJsonParser;
using reference::ReferenceJsonValue;

bool same_tree(const JsonDocumentValue& ours, const ReferenceJsonValue& earlier) {
  if (ours.kind != earlier.kind || ours.bool_value != earlier.bool_value) return false;
  if (ours.text_value() != earlier.text_value) return false;
  const JsonMembers members = ours.members();
  if (members.size() != earlier.members.size() || ours.elements().size() != earlier.elements.size()) return false;
  auto other = earlier.members.begin();
  for (const auto& [key, value] : members) {
    if (key != other->first || !same_tree(value, other->second)) return false;
    ++other;
  }
  for (size_t i = 0; i < earlier.elements.size(); ++i) {
    if (!same_tree(ours.elements()[i], earlier.elements[i])) return false;
  }
  return true;
}

// Deterministic across standard libraries: only the engine's raw output is used.
struct Generator {
  std::mt19937 engine{20261217};
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(engine() % n); }

  std::string string_literal() {
    static const char* const pieces[] = {
        "a",      "key",    "node-17", " ",      "\\\"",     "\\\\",          "\\/",      "\\b",
        "\\f",    "\\n",    "\\r",     "\\t",    "\\u0041",  "\\u00e9",       "\\u20AC",  "\\u0000",
        "\\uD83D\\uDE00",   "\xC3\xA9", "\xFF",  "long text of more than eight bytes ", "0123456"};
    std::string out = "\"";
    const uint32_t count = below(6);
    for (uint32_t i = 0; i < count; ++i) out += pieces[below(sizeof(pieces) / sizeof(pieces[0]))];
    return out + "\"";
  }

  std::string number() {
    static const char* const numbers[] = {"0",   "-0",   "7",      "-12",   "3.25", "-0.50e+3",
                                          "1e9", "2E-2", "123456", "0.001", "1.5E+10"};
    return numbers[below(sizeof(numbers) / sizeof(numbers[0]))];
  }

  std::string space() {
    static const char* const spaces[] = {"", "", "", " ", "\n", "\t", " \r\n", "\v\f"};
    return spaces[below(sizeof(spaces) / sizeof(spaces[0]))];
  }

  // Few distinct keys, so duplicates occur; some are spelled with escapes,
  // some share a first byte, one is empty.
  std::string key(uint32_t distinct) {
    static const char* const spelled[] = {"\"\\u006b0\"", "\"k\\u0031\"", "\"\"", "\"\xC3\xA9\""};
    const uint32_t pick = below(distinct + 4);
    if (pick >= distinct) return spelled[pick - distinct];
    return "\"k" + std::to_string(pick) + "\"";
  }

  // An object long enough to find duplicates by hash: distinct keys in a
  // shuffled order, some spelled with an escape, and in one object of three
  // a single duplicate at a random place. Its values are scalars.
  std::string wide_object() {
    const uint32_t count = 17 + below(24);
    std::vector<uint32_t> names(count);
    for (uint32_t i = 0; i < count; ++i) names[i] = i;
    for (uint32_t i = count - 1; i > 0; --i) std::swap(names[i], names[below(i + 1)]);
    if (below(3) == 0) names[1 + below(count - 1)] = names[below(count - 1)];
    std::string out = "{";
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) out += ",";
      out += (below(4) == 0 ? "\"\\u0077" : "\"w") + std::to_string(names[i]) + "\":" + value(18);
    }
    return out + "}";
  }

  std::string value(int depth) {
    const uint32_t pick = depth >= 18 ? below(4) : below(8);
    switch (pick) {
      case 0: return string_literal();
      case 1:
      case 3: return number();
      case 2: {
        static const char* const literals[] = {"true", "false", "null"};
        return literals[below(3)];
      }
      case 4:
      case 5: {
        std::string out = "{" + space();
        const uint32_t count = below(4);
        for (uint32_t i = 0; i < count; ++i) {
          if (i > 0) out += "," + space();
          out += key(4) + space() + ":" + space() + value(depth + 1) + space();
        }
        return out + "}";
      }
      case 6: return depth <= 1 ? wide_object() : number();
      default: {
        std::string out = "[" + space();
        const uint32_t count = below(5);
        for (uint32_t i = 0; i < count; ++i) {
          if (i > 0) out += "," + space();
          out += value(depth + 1) + space();
        }
        return out + "]";
      }
    }
  }
};

std::string message_kind(const std::string& error) {
  const size_t at = error.find(" at byte ");
  return at == std::string::npos ? error : error.substr(0, at);
}

std::vector<std::string> corpus() {
  Generator generator;
  std::vector<std::string> documents;
  while (documents.size() < 200) {
    // Small documents: each is read again at every prefix.
    std::string document = generator.space() + generator.value(0) + generator.space();
    if (document.size() <= 1500) documents.push_back(std::move(document));
  }
  // Nesting around the bound, in arrays and objects.
  for (int depth = 15; depth <= 18; ++depth) {
    documents.push_back(std::string(depth, '[') + "1" + std::string(depth, ']'));
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    documents.push_back(objects + "[]" + std::string(depth, '}'));
  }
  // A stop byte at every offset of a long string, so that each position of
  // an eight-byte step meets each kind of stop.
  for (const char* stop : {"\"", "\\n", "\x01", "\x1f", "\\u00e9", "\x7f", "\x80"}) {
    for (size_t at = 0; at < 20; ++at) {
      documents.push_back("{\"s\":\"" + std::string(at, 'x') + stop + std::string(19 - at, 'y') + "\"}");
    }
  }
  // Escapes and shapes the generator does not build.
  for (const char* text : {"\"\\q\"", "\"\\u12g4\"", "\"\\uDE00\"", "\"\\uD83Dx\"", "\"\\uD83D\\u0041\"", "\"a\x01\"",
                           "{\"a\" 1}", "{\"a\":1 \"b\":2}", "[1 2]", "tru", "-", "1.", "1e+", "01", "{\"a\":1,\"a\":[}"}) {
    documents.push_back(text);
  }
  return documents;
}

std::vector<std::string> inputs_from(const std::vector<std::string>& documents) {
  Generator generator;
  const std::string mutations = "\"\\{}[]:,-+.0159eEtfnu \x01\xC3";
  std::vector<std::string> inputs;
  for (const std::string& document : documents) {
    // Every prefix of a short document, about sixty of a long one.
    const size_t step = document.size() / 60 + 1;
    for (size_t cut = 0; cut <= document.size(); cut += step) inputs.push_back(document.substr(0, cut));
    for (int i = 0; i < 6 && !document.empty(); ++i) {
      std::string changed = document;
      changed[generator.below(static_cast<uint32_t>(changed.size()))] =
          mutations[generator.below(static_cast<uint32_t>(mutations.size()))];
      inputs.push_back(changed);
      std::string inserted = document;
      inserted.insert(generator.below(static_cast<uint32_t>(inserted.size() + 1)), 1,
                      mutations[generator.below(static_cast<uint32_t>(mutations.size()))]);
      inputs.push_back(inserted);
    }
  }
  return inputs;
}

TEST(ServerJsonDocumentDifferential, AgreesWithTheEarlierReaderOnEveryByte) {
  const std::vector<std::string> inputs = inputs_from(corpus());
  std::set<std::string> messages;
  size_t parsed = 0;
  size_t wide_objects = 0;
  for (const std::string& input : inputs) {
    // One value with nothing around it checked, as the parser's own callers read.
    JsonDocument document;
    std::string error;
    JsonDocumentParser parser(input, &document, &error);
    const bool ok = parser.parse_value(&document, 0);
    ReferenceJsonValue earlier;
    std::string earlier_error;
    ReferenceJsonParser earlier_parser(input, &earlier_error);
    const bool earlier_ok = earlier_parser.parse_value(&earlier, 0);
    ASSERT_EQ(ok, earlier_ok) << input;
    ASSERT_EQ(error, earlier_error) << input;
    ASSERT_EQ(parser.pos, earlier_parser.pos) << input;
    if (ok) {
      ++parsed;
      ASSERT_TRUE(same_tree(document, earlier)) << input;
      wide_objects += document.members().size() > 16;
    } else {
      messages.insert(message_kind(error));
    }

    // The whole-body frame: trailing data and the object check included,
    // into a document that held an earlier body.
    JsonDocument body;
    ASSERT_TRUE(parse_json_object("{\"left\":[\"over\"]}", &body, &error));
    ReferenceJsonValue earlier_body;
    error.clear();
    earlier_error.clear();
    const bool body_ok = parse_json_object(input, &body, &error);
    ASSERT_EQ(body_ok, reference::reference_parse_json_object(input, &earlier_body, &earlier_error)) << input;
    ASSERT_EQ(error, earlier_error) << input;
    if (body_ok) {
      ASSERT_TRUE(same_tree(body, earlier_body)) << input;
    } else {
      messages.insert(message_kind(error));
    }
  }
  EXPECT_GT(parsed, inputs.size() / 20);
  EXPECT_GT(wide_objects, 10u);

  const std::set<std::string> every_message = {"JSON nesting is too deep",
                                               "unexpected end of JSON",
                                               "invalid JSON value",
                                               "expected JSON string",
                                               "expected ':' after object key",
                                               "duplicate object key",
                                               "expected ',' or '}' in object",
                                               "expected ',' or ']' in array",
                                               "invalid JSON number",
                                               "invalid JSON fraction",
                                               "invalid JSON exponent",
                                               "unterminated JSON string",
                                               "unescaped control character in string",
                                               "truncated string escape",
                                               "invalid string escape",
                                               "truncated unicode escape",
                                               "invalid unicode escape",
                                               "low surrogate without high surrogate",
                                               "high surrogate without low surrogate",
                                               "invalid low surrogate",
                                               "unexpected trailing JSON data",
                                               "request body must be a JSON object"};
  EXPECT_EQ(messages, every_message);
}

// parse_object and parse_array called on a value that already holds members
// or elements add to them, as the earlier reader did, duplicates included.
TEST(ServerJsonDocumentDifferential, DirectCallsOnAFilledValueAgree) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"b\":1,\"d\":2}", "{\"c\":3,\"a\":4}"}, {"{\"b\":1}", "{\"b\":2}"},
      {"[1,2]", "[3,[4]]"},                        {"[1]", "[2,x"},
      {"{\"a\":1}", "{}"},                         {"[]", "[true]"}};
  for (const auto& [first, second] : cases) {
    JsonDocument document;
    std::string error;
    ASSERT_TRUE(parse_json_object("{\"v\":" + first + "}", &document, &error)) << error;
    JsonDocumentValue value = document.members().at("v");
    ReferenceJsonValue earlier_document;
    ASSERT_TRUE(reference::reference_parse_json_object("{\"v\":" + first + "}", &earlier_document, &error));
    ReferenceJsonValue earlier = earlier_document.members.at("v");

    std::string earlier_error;
    JsonDocumentParser parser(second, &document, &error);
    ReferenceJsonParser earlier_parser(second, &earlier_error);
    const bool object = second[0] == '{';
    const bool ok = object ? parser.parse_object(&value, 1) : parser.parse_array(&value, 1);
    const bool earlier_ok = object ? earlier_parser.parse_object(&earlier, 1) : earlier_parser.parse_array(&earlier, 1);
    ASSERT_EQ(ok, earlier_ok) << first << " then " << second;
    EXPECT_EQ(error, earlier_error) << first << " then " << second;
    if (ok) {
      EXPECT_TRUE(same_tree(value, earlier)) << first << " then " << second;
    }
  }
}

// Values view their document's storage: moving the document keeps them, and
// a body read into a document that held another leaves nothing of it.
TEST(ServerJsonDocument, ValuesLiveAsLongAsTheirDocument) {
  std::string body = "{\"text\":\"";
  for (int i = 0; i < 20000; ++i) body += "word ";
  body += "\",\"list\":[1,2,3],\"nested\":{\"k\":\"\\u00e9\"}}";
  JsonDocument first;
  std::string error;
  ASSERT_TRUE(parse_json_object(body, &first, &error)) << error;
  const JsonDocumentValue nested = first.members().at("nested");
  const JsonDocument moved = std::move(first);
  body.assign(body.size(), '#');  // the values must not view the body
  EXPECT_EQ(moved.members().at("text").text_value().size(), 100000u);
  EXPECT_EQ(moved.members().at("list").elements()[2].text_value(), "3");
  EXPECT_EQ(nested.members().at("k").text_value(), "\xC3\xA9");

  // A document moved from keeps nothing of its blocks: what is read into it
  // afterwards outlives the document it was moved to.
  {
    JsonDocument source;
    ASSERT_TRUE(parse_json_object("{\"a\":\"first\"}", &source, &error)) << error;
    const std::string again = "{\"again\":\"a string longer than the first\"}";
    {
      const JsonDocument taken = std::move(source);
      JsonDocumentParser parser(again, &source, &error);
      ASSERT_TRUE(parser.parse_value(&source, 0)) << error;
    }
    EXPECT_EQ(source.members().at("again").text_value(), "a string longer than the first");
  }

  JsonDocument reused;
  ASSERT_TRUE(parse_json_object("{\"a\":[1]}", &reused, &error));
  ASSERT_TRUE(parse_json_object("{\"b\":true}", &reused, &error));
  ASSERT_EQ(reused.members().size(), 1u);
  EXPECT_EQ(reused.members().begin()->first, "b");
  EXPECT_FALSE(parse_json_object("[1]", &reused, &error));
  EXPECT_EQ(error, "request body must be a JSON object");
}

// A value of one kind answers empty for the views of the others, even when
// a caller relabels its kind.
TEST(ServerJsonDocument, ViewsFollowWhatWasRead) {
  JsonDocument document;
  std::string error;
  ASSERT_TRUE(parse_json_object("{\"s\":\"text\",\"a\":[1],\"o\":{\"k\":1}}", &document, &error)) << error;
  JsonDocumentValue text = document.members().at("s");
  text.kind = JsonKind::json_object;
  EXPECT_TRUE(text.members().empty());
  EXPECT_TRUE(text.elements().empty());
  EXPECT_EQ(text.text_value(), "text");
  JsonDocumentValue list = document.members().at("a");
  list.kind = JsonKind::json_string;
  EXPECT_TRUE(list.text_value().empty());
  EXPECT_EQ(list.elements().size(), 1u);
  const JsonDocumentValue object = document.members().at("o");
  EXPECT_TRUE(object.elements().empty());
  EXPECT_EQ(object.members().count("k"), 1u);
  EXPECT_EQ(object.members().count("x"), 0u);
  EXPECT_THROW(object.members().at("x"), std::out_of_range);
}

}  // namespace
}  // namespace velora::server

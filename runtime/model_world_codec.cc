// Writing and reading the MWV1 lines of model-world records.
#include "runtime/model_world_codec.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velora::model_world_codec {
namespace {

// to_chars ignores the global locale, so no digit grouping can creep in.
void append_number(uint64_t value, std::string* out) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out->append(buffer, result.ptr);
}

// A line feed or carriage return written as is would end the record early
// and let the rest of the text pass for a record of its own.
void append_quoted(std::string_view text, std::string* out) {
  out->push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      default:
        out->push_back(c);
    }
  }
  out->push_back('"');
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

Status corrupt(const char* message) { return Status::Error(StatusCode::corruption, message); }

// Hands out the tokens of one line from left to right. Each read consumes at
// least one byte or fails, so reading a list can take no more steps than the
// line has bytes, whatever count the line claims.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : rest_(line) {}

  // The next blank-delimited word; empty at the end of the line.
  std::string_view word() {
    skip_blanks();
    size_t end = 0;
    while (end < rest_.size() && !is_blank(rest_[end])) ++end;
    const std::string_view result = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return result;
  }

  // A plain unsigned decimal that fits `Unsigned`; no sign, nothing else.
  template <typename Unsigned>
  bool number(Unsigned* value) {
    const std::string_view text = word();
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, *value);
    return result.ec == std::errc() && result.ptr == end;
  }

  // A signed decimal reduced to its low eight bits.
  bool low_byte(uint8_t* value) {
    int wide = 0;
    if (!number(&wide)) return false;
    *value = static_cast<uint8_t>(wide);
    return true;
  }

  // A quoted string with its escapes undone, or a bare word when the token
  // does not start with a double quote.
  bool quoted(std::string* value) {
    skip_blanks();
    if (rest_.empty()) return false;
    if (rest_.front() != '"') {
      *value = std::string(word());
      return true;
    }
    rest_.remove_prefix(1);
    std::string text;
    while (!rest_.empty()) {
      char c = take();
      if (c == '"') {
        *value = std::move(text);
        return true;
      }
      if (c == '\\') {
        if (rest_.empty()) return false;
        c = take();
        if (c == 'n') c = '\n';
        if (c == 'r') c = '\r';
      }
      text.push_back(c);
    }
    return false;  // no closing quote
  }

 private:
  void skip_blanks() {
    while (!rest_.empty() && is_blank(rest_.front())) rest_.remove_prefix(1);
  }

  char take() {
    const char c = rest_.front();
    rest_.remove_prefix(1);
    return c;
  }

  std::string_view rest_;
};

Status decode_node(LineReader* in, ModelWorldNode* node) {
  uint8_t kind = 0;
  uint8_t status = 0;
  uint8_t origin = 0;
  uint64_t edge_count = 0;
  if (!in->number(&node->id) || !in->low_byte(&kind) || !in->low_byte(&status) ||
      !in->low_byte(&origin) || !in->quoted(&node->statement) || !in->number(&edge_count)) {
    return corrupt("invalid model-world node record");
  }
  node->kind = static_cast<ModelWorldNodeKind>(kind);
  node->status = static_cast<ModelWorldStatus>(status);
  node->origin = static_cast<EdgeOrigin>(origin);

  for (uint64_t i = 0; i < edge_count; ++i) {
    uint32_t edge = 0;
    if (!in->number(&edge)) return corrupt("invalid evidence edge");
    node->evidence_edges.push_back(edge);
  }

  uint64_t related_count = 0;
  if (!in->number(&related_count)) return corrupt("invalid related-node count");
  for (uint64_t i = 0; i < related_count; ++i) {
    uint64_t related = 0;
    if (!in->number(&related)) return corrupt("invalid related node");
    node->related_nodes.push_back(related);
  }

  uint64_t metadata_count = 0;
  if (!in->number(&metadata_count)) return corrupt("invalid metadata count");
  for (uint64_t i = 0; i < metadata_count; ++i) {
    std::string key;
    std::string value;
    if (!in->quoted(&key) || !in->quoted(&value)) return corrupt("invalid metadata");
    node->metadata.insert_or_assign(std::move(key), std::move(value));
  }
  return Status::Ok();
}

Status decode_event(LineReader* in, ModelWorldEvent* event) {
  if (!in->number(&event->sequence) || !in->number(&event->node_id) ||
      !in->quoted(&event->action) || !in->low_byte(&event->from_status) ||
      !in->low_byte(&event->to_status) || !in->quoted(&event->reason) ||
      !in->number(&event->checksum)) {
    return corrupt("invalid model-world event record");
  }
  return Status::Ok();
}

}  // namespace

void append_node_line(const ModelWorldNode& node, std::string* out) {
  out->append("NODE ");
  append_number(node.id, out);
  out->push_back(' ');
  append_number(static_cast<uint8_t>(node.kind), out);
  out->push_back(' ');
  append_number(static_cast<uint8_t>(node.status), out);
  out->push_back(' ');
  append_number(static_cast<uint8_t>(node.origin), out);
  out->push_back(' ');
  append_quoted(node.statement, out);

  out->push_back(' ');
  append_number(node.evidence_edges.size(), out);
  for (const uint32_t edge : node.evidence_edges) {
    out->push_back(' ');
    append_number(edge, out);
  }
  out->push_back(' ');
  append_number(node.related_nodes.size(), out);
  for (const uint64_t related : node.related_nodes) {
    out->push_back(' ');
    append_number(related, out);
  }
  out->push_back(' ');
  append_number(node.metadata.size(), out);
  for (const auto& [key, value] : node.metadata) {
    out->push_back(' ');
    append_quoted(key, out);
    out->push_back(' ');
    append_quoted(value, out);
  }
  out->push_back('\n');
}

void append_event_line(const ModelWorldEvent& event, std::string* out) {
  out->append("EVENT ");
  append_number(event.sequence, out);
  out->push_back(' ');
  append_number(event.node_id, out);
  out->push_back(' ');
  append_quoted(event.action, out);
  out->push_back(' ');
  append_number(event.from_status, out);
  out->push_back(' ');
  append_number(event.to_status, out);
  out->push_back(' ');
  append_quoted(event.reason, out);
  out->push_back(' ');
  append_number(event.checksum, out);
  out->push_back('\n');
}

Status decode_line(std::string_view line, Record* record) {
  LineReader in(line);
  const std::string_view tag = in.word();
  if (tag == "NODE") {
    ModelWorldNode node;
    Status status = decode_node(&in, &node);
    if (!status.ok()) return status;
    *record = std::move(node);
    return Status::Ok();
  }
  if (tag == "EVENT") {
    ModelWorldEvent event;
    Status status = decode_event(&in, &event);
    if (!status.ok()) return status;
    *record = std::move(event);
    return Status::Ok();
  }
  return corrupt("unknown model-world record");
}

}  // namespace velora::model_world_codec

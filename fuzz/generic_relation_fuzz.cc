// Fuzz target for the generic relation reader in all four line formats: any
// text must parse without a crash, every data line must give exactly one
// record or one error, and the records must obey each format's grammar.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ingest/generic_relation.h"

namespace {

bool has_byte(const std::string& s, char c) { return s.find(c) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint64_t lines = 0;
  for (char c : text) lines += c == '\n';
  lines += 1;

  for (const char* format : {"tsv", "pipe", "rdf", "token"}) {
    const velora::GenericRelationParseResult r =
        velora::parse_generic_relations(text, format, "fuzz");
    if (r.records.size() + r.errors.size() > lines) std::abort();
    for (const std::string& e : r.errors) {
      if (e.rfind("line ", 0) != 0) std::abort();
      if (e.size() < 16 || e.substr(e.size() - 9) != " relation") std::abort();
    }
    const std::string f = format;
    for (const velora::GenericRelationRecord& rec : r.records) {
      if (rec.source != "fuzz" || rec.confidence != 0.85) std::abort();
      if (!rec.valid_from.empty() || !rec.valid_until.empty()) std::abort();
      const char separator = f == "tsv" ? '\t' : '|';
      if (f == "tsv" || f == "pipe") {
        for (const std::string* field : {&rec.subject, &rec.relation, &rec.object,
                                         &rec.subject_type, &rec.object_type}) {
          if (has_byte(*field, separator) || has_byte(*field, '\n')) std::abort();
        }
      } else {
        if (!rec.subject_type.empty() || !rec.object_type.empty()) std::abort();
        for (const std::string* field : {&rec.subject, &rec.relation, &rec.object}) {
          if (has_byte(*field, ' ') || has_byte(*field, '\n') || has_byte(*field, '\t')) {
            std::abort();
          }
        }
        if (f == "token" && (rec.subject.empty() || rec.relation.empty() || rec.object.empty())) {
          std::abort();
        }
      }
    }
  }
  return 0;
}

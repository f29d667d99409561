// The 64-bit hash of a fiber bundle. Hashes are stored and compared across
// rounds and runs, so the token stream below must never change: one FNV-1a
// pass over tokens written back to back without separators.
#include <charconv>
#include <cstdint>
#include <string_view>

#include "reasoning/fiber_bundle.h"
#include "storage/hash.h"
#include "storage/numeric.h"

namespace velora {

namespace {

class TokenHasher {
 public:
  void text(std::string_view bytes) { hash_ = fnv1a64(bytes, hash_); }

  // Unsigned base-10 digits, no padding.
  void decimal(uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    text(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
  }

  // Six digits after the point, rounded to nearest, as printf's "%f" in the
  // classic locale. to_chars never consults the process locale, so an
  // application that switches LC_NUMERIC cannot change a stored hash.
  void fixed(double value) { text(numeric::fixed6(value)); }

  void flag(std::string_view tag, bool value) {
    text(tag);
    text(value ? "1" : "0");
  }

  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = kFnv1a64Start;
};

void hash_path(const FiberPath& path, TokenHasher* h) {
  h->text("p");
  h->decimal(path.fingerprint);
  h->text("r");
  h->decimal(static_cast<uint8_t>(path.role));
  h->text("q");
  h->fixed(path.query_relevance);
  h->text("t");
  h->fixed(path.target_relevance);
  h->text("c");
  h->fixed(path.critical_path_completeness);
  h->text("p");
  h->fixed(path.provenance);
  h->text("v");
  h->decimal(static_cast<uint8_t>(path.semantic_verification));
  h->text("vv");
  h->text(path.verifier_version);
  h->text("es");
  h->text(path.evidence_state_signature);
  // Note the inversion: "eo0" marks non-operative evidence.
  h->text(path.non_operative_evidence ? "eo0" : "eo1");
  for (const std::string& finding : path.verifier_findings) {
    h->text("vf");
    h->text(finding);
  }
  h->flag("gc", path.validity.chain_valid);
  h->flag("rt", path.validity.rooted_at_target);
  h->flag("jr", path.validity.joint_requirements_complete);
  h->flag("ev", path.validity.critical_edges_sourced);
  h->flag("tw", path.validity.temporal_window_valid);
  h->text("ec");
  h->fixed(path.validity.evidence_coverage);
}

}  // namespace

uint64_t FiberBundleBuilder::hash(const FiberBundle& bundle) {
  TokenHasher h;
  h.decimal(bundle.format_version);
  h.decimal(bundle.snapshot_version);
  h.text(bundle.truncated ? "1" : "0");
  for (const TargetFiber& fiber : bundle.targets) {
    h.text("t");
    h.decimal(fiber.target);
    h.text("i");
    h.decimal(fiber.independent_families);
    h.text("n");
    h.decimal(fiber.noise_path_count);
    h.text("x");
    h.decimal(fiber.inoperative_path_count);
    for (const FiberPath& path : fiber.paths) hash_path(path, &h);
    for (const EvidenceCorrelationGroup& group : fiber.correlation_groups) {
      h.text("g");
      h.decimal(group.id);
    }
  }
  for (const std::string& warning : bundle.warnings) {
    h.text("w");
    h.text(warning);
  }
  return h.value();
}

}  // namespace velora

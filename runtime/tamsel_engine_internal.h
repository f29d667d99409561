// The step of the hypothesis engine that turns a finished dialectic run into
// proposals. Not part of the public interface: only runtime/tamsel_engine*.cc
// and the tests include this file. The tests drive it with hand-made runs to
// reach bundles that a live run over a consistent store never yields (a root
// whose node is no longer visible at the bundle's snapshot).
#pragma once

#include <cstdint>

#include "reasoning/dialectic.h"
#include "runtime/tamsel.h"
#include "storage/db.h"

namespace velora {
namespace tamsel_engine {

// Builds the hypothesis set of `run`: proposals from the causal roots of its
// final bundle (the reopened one when a re-expansion ran), or from the
// bundle's semantic candidates when no root gave one, reading node contents
// from `db` at the bundle's snapshot. `max_hypotheses` is bounded to
// 1..kMaxHypotheses.
HypothesisSet hypotheses_from_run(const VeloraDB& db, const DialecticResult& run,
                                  uint64_t max_hypotheses);

}  // namespace tamsel_engine
}  // namespace velora

// The evidence lists that epistemic events quote, and appending an event to
// the receipt's append-only list.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/tamsel_runtime_internal.h"

namespace velora {
namespace governed_run {

namespace {

// Sorting comes first because std::unique drops only adjacent repeats: {7, 3, 7} becomes {3, 7,
// 7}, then {3, 7}. An empty list stays empty.
template <typename T>
void sort_unique_values(std::vector<T>* values) {
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
}

// Needs an ascending list, since a binary search can miss values in an unsorted one; the callers
// below sort their copy of the node list first.
bool contains(const std::vector<uint32_t>& sorted, uint32_t value) {
  return std::binary_search(sorted.begin(), sorted.end(), value);
}

}  // namespace

std::vector<uint32_t> hypothesis_nodes(const FiberBundle& bundle) {
  std::vector<uint32_t> nodes;
  nodes.reserve(bundle.targets.size());
  for (const TargetFiber& fiber : bundle.targets) nodes.push_back(fiber.target);
  sort_unique_values(&nodes);
  return nodes;
}

// Takes edges from all paths of a matching fiber, whether or not an answer selected them. With
// nodes {9} and a fiber for 9 whose paths hold {12, 5} and {5, 8}, the result is {5, 8, 12}. Nodes
// without a fiber add nothing, and an empty node list gives an empty result.
std::vector<uint32_t> evidence_edges_for_nodes(const FiberBundle& bundle,
                                               const std::vector<uint32_t>& nodes) {
  // Works on a copy because the caller's list is const and may arrive unsorted.
  std::vector<uint32_t> wanted = nodes;
  sort_unique_values(&wanted);
  std::vector<uint32_t> edges;
  for (const TargetFiber& fiber : bundle.targets) {
    if (!contains(wanted, fiber.target)) continue;
    for (const FiberPath& path : fiber.paths) {
      edges.insert(edges.end(), path.edges.begin(), path.edges.end());
    }
  }
  sort_unique_values(&edges);
  return edges;
}

std::vector<std::string> evidence_families_for_nodes(const FiberBundle& bundle,
                                                     const std::vector<uint32_t>& nodes) {
  std::vector<uint32_t> wanted = nodes;
  sort_unique_values(&wanted);
  std::vector<std::string> families;
  for (const TargetFiber& fiber : bundle.targets) {
    // The same fiber filter as for edges, so both lists describe the same paths when given the
    // same nodes.
    if (!contains(wanted, fiber.target)) continue;
    for (const FiberPath& path : fiber.paths) {
      families.insert(families.end(), path.evidence_families.begin(), path.evidence_families.end());
    }
  }
  sort_unique_values(&families);
  return families;
}

std::vector<uint32_t> all_evidence_edges(const ConvergedAnswer& answer) {
  std::vector<uint32_t> edges = answer.evidence_edges;
  sort_unique_values(&edges);
  return edges;
}

// A path_index counts within one fiber's paths, so the bundle must be the one the answer was built
// from; with another bundle an index could land on an unrelated path.
std::vector<std::string> selected_evidence_families(const FiberBundle& bundle,
                                                    const ConvergedAnswer& answer) {
  std::vector<std::string> families;
  for (const PathReference& reference : answer.selected_paths) {
    const auto fiber = std::find_if(
        bundle.targets.begin(), bundle.targets.end(),
        [&reference](const TargetFiber& f) { return f.target == reference.root_node; });
    // The end check must stay on the left, because it keeps the missing fiber from being
    // dereferenced. With two paths, index 2 is already out of range and is skipped.
    if (fiber == bundle.targets.end() || reference.path_index >= fiber->paths.size()) continue;
    const FiberPath& path = fiber->paths[reference.path_index];
    families.insert(families.end(), path.evidence_families.begin(), path.evidence_families.end());
  }
  sort_unique_values(&families);
  return families;
}

// Leaves sequence at 0, as the number is known only on appending.
NativeEpistemicEvent answer_event(uint32_t round, EpistemicEventSource source,
                                  EpistemicEventType type, uint32_t from_node, uint32_t to_node,
                                  const FiberBundle& bundle, const ConvergedAnswer& answer,
                                  std::string status, std::string detail) {
  NativeEpistemicEvent event;
  event.round = round;
  event.source = source;
  event.type = type;
  event.from_node = from_node;
  event.to_node = to_node;
  event.hypothesis_nodes = hypothesis_nodes(bundle);
  event.evidence_edges = all_evidence_edges(answer);
  event.evidence_families = selected_evidence_families(bundle, answer);
  event.status = std::move(status);
  event.detail = std::move(detail);
  return event;
}

void append_epistemic_event(ReasoningReceipt* receipt, NativeEpistemicEvent event) {
  // Taken from the size before the push, so the first event gets 1 and any number set by the
  // caller is overwritten. Removing entries from the list would make later numbers repeat.
  event.sequence = static_cast<uint32_t>(receipt->events.size() + 1);
  // Events can also be filled in without answer_event, so the order is enforced here; sorting an
  // already clean list again changes nothing.
  sort_unique_values(&event.hypothesis_nodes);
  sort_unique_values(&event.focus_nodes);
  sort_unique_values(&event.evidence_edges);
  sort_unique_values(&event.evidence_families);
  receipt->events.push_back(std::move(event));
}

}  // namespace governed_run
}  // namespace velora

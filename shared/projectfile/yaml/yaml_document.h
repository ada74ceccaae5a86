// Composes the first document of a YAML stream into a graph of nodes. Aliases are resolved
// here: an alias becomes another reference to the node its anchor named, so the graph is
// acyclic and every reader of it sees plain scalars, sequences and mappings.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "shared/projectfile/yaml/yaml_events.h"
#include "shared/error.h"

namespace tessra::projectfile::yaml {

inline constexpr int kMaxDepth = 10000;
// libyaml spends time in proportion to the flow nesting depth on every token, so a long run of
// content deep inside flow collections costs depth times length. Summed over all events, the
// flow depth may reach this (twice what the deepest allowed nesting alone costs).
inline constexpr uint64_t kMaxFlowDepthWork = 100'000'000;

enum class NodeKind { kScalar, kSequence, kMapping };

struct Node {
  NodeKind kind;
  int line;         // 1-based
  std::string tag;  // explicit tag as the parser expanded it; empty when none was written
  ScalarStyle style = ScalarStyle::kPlain;
  std::string value;                  // scalars only
  std::vector<const Node*> children;  // sequence items, or mapping keys and values alternating
};

struct Document {
  std::deque<Node> nodes;      // owns every node; a deque keeps their addresses stable
  const Node* root = nullptr;  // null when the stream holds no document
};

// Fails with the parser's syntax error, "found incompatible YAML document" for a version
// directive other than 1.1, "exceeded max depth of 10000", "too much content nested too
// deeply" past kMaxFlowDepthWork, or an alias that names no earlier anchor or the node that is
// still being read.
Result<Document> ComposeFirstDocument(std::string_view input);

}  // namespace tessra::projectfile::yaml

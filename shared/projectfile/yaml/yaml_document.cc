/*
 * Builds a Document from the events that EventReader produces. ComposeFirstDocument checks the
 * stream and document framing and the version directive, then feeds each event of the root node to
 * a Composer until it reports that the root is complete. Composer keeps a stack of collections
 * that are still open, and each finished node is appended to the innermost one or becomes the root
 * when the stack is empty. Anchors map names to nodes already stored in the Document's deque, so
 * an alias only adds another pointer to a node that already exists.
 */
#include "shared/projectfile/yaml/yaml_document.h"

#include <fmt/core.h>

#include <unordered_map>
#include <unordered_set>

namespace tessra::projectfile::yaml {
namespace {

class Composer {
 public:
  explicit Composer(Document& doc) : doc_(doc) {}

  // Reads the events of one document's root node; true once the root is complete.
  Result<bool> Add(const Event& e) {
    // The charge is made before this event changes the depth, so each event costs the number of
    // flow collections around it; a scalar three flow levels deep adds 3.
    flow_depth_work_ += flow_depth_;
    if (flow_depth_work_ > kMaxFlowDepthWork) {
      return std::unexpected(YamlErrorAt(e.line, "too much content nested too deeply"));
    }
    switch (e.kind) {
      case EventKind::kScalar: {
        Node& n = doc_.nodes.emplace_back(Node{.kind = NodeKind::kScalar,
                                               .line = e.line,
                                               .tag = e.tag,
                                               .style = e.style,
                                               .value = e.value});
        Define(e.anchor, n);
        return Attach(n);
      }
      case EventKind::kSequenceStart:
      case EventKind::kMappingStart: {
        if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
          return std::unexpected(
              YamlErrorAt(e.line, fmt::format("exceeded max depth of {}", kMaxDepth)));
        }
        const NodeKind kind =
            e.kind == EventKind::kMappingStart ? NodeKind::kMapping : NodeKind::kSequence;
        Node& n = doc_.nodes.emplace_back(Node{.kind = kind, .line = e.line, .tag = e.tag});
        Define(e.anchor, n);
        // The collection goes onto the stack before its children arrive, and it is attached to its
        // own parent only when its end event closes it.
        open_.push_back({&n, e.flow});
        flow_depth_ += e.flow;
        open_set_.insert(&n);
        return false;
      }
      case EventKind::kSequenceEnd:
      case EventKind::kMappingEnd: {
        const Open closed = open_.back();
        open_.pop_back();
        open_set_.erase(closed.node);
        flow_depth_ -= closed.flow;
        return Attach(*closed.node);
      }
      case EventKind::kAlias: {
        auto it = anchors_.find(e.anchor);
        if (it == anchors_.end()) {
          return std::unexpected(
              YamlError(fmt::format("unknown anchor '{}' referenced", e.anchor)));
        }
        // A node still on the stack is an ancestor of this alias, so pointing to it would make the
        // graph cyclic.
        if (open_set_.contains(it->second)) {
          return std::unexpected(
              YamlError(fmt::format("anchor '{}' value contains itself", e.anchor)));
        }
        return Attach(*it->second);
      }
      default: return std::unexpected(YamlError("unexpected event inside a document"));
    }
  }

 private:
  void Define(const std::string& anchor, const Node& n) {
    // A repeated anchor name replaces the earlier entry, so later aliases refer to the most recent
    // node.
    if (!anchor.empty()) anchors_[anchor] = &n;
  }

  // Hands a finished node to its parent; true when it was the root.
  bool Attach(const Node& n) {
    if (open_.empty()) {
      doc_.root = &n;
      return true;
    }
    open_.back().node->children.push_back(&n);
    return false;
  }

  struct Open {
    Node* node;
    bool flow;
  };

  Document& doc_;
  std::vector<Open> open_;
  uint64_t flow_depth_ = 0;
  uint64_t flow_depth_work_ = 0;
  std::unordered_set<const Node*> open_set_;
  std::unordered_map<std::string, const Node*> anchors_;
};

}  // namespace

Result<Document> ComposeFirstDocument(std::string_view input) {
  EventReader reader(input);
  Document doc;
  TRY_ASSIGN(Event start, reader.Next());
  if (start.kind != EventKind::kStreamStart) {
    return std::unexpected(YamlError("expected the start of a stream"));
  }
  TRY_ASSIGN(Event first, reader.Next());
  // An empty stream yields a Document whose root stays null.
  if (first.kind == EventKind::kStreamEnd) return doc;
  // A document with no directive, or with %YAML 1.1, is accepted.
  if (first.version && !(first.version->major == 1 && first.version->minor == 1)) {
    return std::unexpected(YamlErrorAt(first.line, "found incompatible YAML document"));
  }
  Composer composer(doc);
  for (bool done = false; !done;) {
    TRY_ASSIGN(Event e, reader.Next());
    TRY_ASSIGN(done, composer.Add(e));
  }
  // The rest of the document must still be well-formed; later documents are never read.
  TRY_ASSIGN(Event end, reader.Next());
  if (end.kind != EventKind::kDocumentEnd) {
    return std::unexpected(YamlErrorAt(end.line, "expected the end of the document"));
  }
  return doc;
}

}  // namespace tessra::projectfile::yaml

// Decoding of a composed YAML document into a ProjectConfig: which keys count, how scalars
// become strings, merge keys, repeated keys, and the collected type errors.
#include <fmt/core.h>

#include <functional>
#include <set>
#include <unordered_map>

#include "shared/projectfile/yaml/base64.h"
#include "shared/projectfile/project_config.h"
#include "shared/projectfile/yaml/yaml_document.h"
#include "shared/projectfile/yaml/yaml_scalar.h"
#include "shared/quote.h"

namespace tessra::projectfile {
namespace {

using yaml::Node;
using yaml::NodeKind;
using yaml::YamlError;

// How the three decoding targets are named in type errors.
constexpr std::string_view kRecordName = "ProjectConfig";
constexpr std::string_view kMapName = "map<string, string>";
constexpr std::string_view kStringName = "string";

// Past this many type errors the rest are only counted.
constexpr size_t kMaxTypeErrors = 100;

// A scalar's meaning for a string target.
struct Scalar {
  bool null = false;
  std::string text;  // the string it stands for
  std::string tag;   // short form, for messages
};

Result<Scalar> ResolveScalar(const Node& n) {
  const bool tagged = !n.tag.empty() && n.tag != "!";
  if (!tagged) {
    if (n.style != yaml::ScalarStyle::kPlain || !n.tag.empty()) {
      return Scalar{.text = n.value, .tag = std::string(yaml::kStrTag)};
    }
    const std::string_view tag = yaml::ResolvePlainTag(n.value);
    return Scalar{.null = tag == yaml::kNullTag, .text = n.value, .tag = std::string(tag)};
  }
  const std::string tag = yaml::ShortTag(n.tag);
  if (tag == yaml::kBinaryTag) {
    std::optional<std::string> bytes = DecodeBase64(n.value);
    if (!bytes) return std::unexpected(YamlError("!!binary value contains invalid base64 data"));
    return Scalar{.text = std::move(*bytes), .tag = tag};
  }
  const bool checked = tag == yaml::kNullTag || tag == yaml::kBoolTag || tag == yaml::kIntTag ||
                       tag == yaml::kFloatTag || tag == yaml::kTimestampTag;
  if (checked) {
    const std::string_view actual = yaml::ResolvePlainTag(n.value);
    const bool fits = actual == tag || (tag == yaml::kFloatTag && actual == yaml::kIntTag);
    if (!fits) {
      return std::unexpected(
          YamlError(fmt::format("cannot decode {} `{}` as a {}", actual,
                                shared::EscapeControls(n.value), tag)));
    }
  }
  return Scalar{.null = tag == yaml::kNullTag, .text = n.value, .tag = tag};
}

bool IsMergeKey(const Node& n) {
  if (n.kind != NodeKind::kScalar || n.value != "<<") return false;
  if (n.tag.empty()) return n.style == yaml::ScalarStyle::kPlain;
  return yaml::ShortTag(n.tag) == yaml::kMergeTag;
}

class Decoder {
 public:
  // Decoding reaches a node once per path to it, so aliases can multiply the work; past
  // `budget` units (nodes visited, bytes copied) the document counts as an alias bomb.
  explicit Decoder(size_t budget) : budget_(budget) {}

  Result<ProjectConfig> Decode(const Node* root) {
    ProjectConfig config;
    if (root != nullptr) TRY(DecodeRecord(*root, config));
    if (!errors_.empty()) {
      std::string text = "unmarshal errors:";
      for (const std::string& e : errors_) text += "\n  " + e;
      if (omitted_ > 0) text += fmt::format("\n  and {} more", omitted_);
      return std::unexpected(YamlError(text));
    }
    return config;
  }

 private:
  using EntryFn = std::function<Result<void>(const Node& key, const Node& value)>;

  Result<void> Charge(size_t units) {
    work_ += units;
    if (work_ > budget_) return std::unexpected(YamlError("document contains excessive aliasing"));
    return {};
  }

  Result<void> TypeError(std::string message) {
    if (errors_.size() >= kMaxTypeErrors) {
      ++omitted_;
      return {};
    }
    TRY(Charge(message.size()));
    errors_.push_back(std::move(message));
    return {};
  }

  // "cannot unmarshal !!str `value` into target", the value cut to seven bytes past ten.
  Result<void> CannotUnmarshal(const Node& n, std::string_view tag, std::string_view target) {
    std::string shown;
    if (n.kind == NodeKind::kScalar) {
      shown = n.value.size() > 10 ? n.value.substr(0, 7) + "..." : n.value;
      shown = " `" + shared::EscapeControls(shown) + "`";
    }
    return TypeError(
        fmt::format("line {}: cannot unmarshal {}{} into {}", n.line, tag, shown, target));
  }

  // The tag of a collection for messages: its explicit tag, or !!seq / !!map.
  static std::string CollectionTag(const Node& n) {
    if (!n.tag.empty() && n.tag != "!") return yaml::ShortTag(n.tag);
    return std::string(n.kind == NodeKind::kMapping ? yaml::kMapTag : yaml::kSeqTag);
  }

  Result<void> DecodeRecord(const Node& root, ProjectConfig& config) {
    if (root.kind == NodeKind::kSequence) {
      return CannotUnmarshal(root, CollectionTag(root), kRecordName);
    }
    if (root.kind == NodeKind::kScalar) {
      TRY_ASSIGN(Scalar s, ResolveScalar(root));
      if (s.null) return {};
      return CannotUnmarshal(root, s.tag, kRecordName);
    }
    std::set<std::string> given;
    return WalkMapping(root, [&](const Node& key, const Node& value) -> Result<void> {
      if (key.kind != NodeKind::kScalar) return {};
      TRY_ASSIGN(Scalar name, ResolveScalar(key));
      if (name.null || !given.insert(name.text).second) return {};
      if (name.text == "project") return DecodeString(value, config.Project);
      if (name.text == "apiUrl") return DecodeString(value, config.APIURL);
      if (name.text == "setupKey") return DecodeString(value, config.SetupKey);
      if (name.text == "secrets") return DecodeSecrets(value, config.Secrets);
      return {};
    });
  }

  Result<void> DecodeSecrets(const Node& n, std::map<std::string, std::string>& secrets) {
    if (n.kind == NodeKind::kSequence) return CannotUnmarshal(n, CollectionTag(n), kMapName);
    if (n.kind == NodeKind::kScalar) {
      TRY_ASSIGN(Scalar s, ResolveScalar(n));
      if (s.null) return {};
      return CannotUnmarshal(n, s.tag, kMapName);
    }
    return WalkMapping(n, [&](const Node& key, const Node& value) -> Result<void> {
      if (key.kind != NodeKind::kScalar)
        return CannotUnmarshal(key, CollectionTag(key), kStringName);
      TRY_ASSIGN(Scalar s, ResolveScalar(key));
      if (s.null || secrets.contains(s.text)) return {};
      TRY(Charge(s.text.size()));
      std::string secret;
      TRY_ASSIGN(bool ok, DecodeStringInto(value, secret));
      if (ok) secrets.emplace(std::move(s.text), std::move(secret));
      return {};
    });
  }

  Result<void> DecodeString(const Node& n, std::string& out) {
    TRY(DecodeStringInto(n, out));
    return {};
  }

  // A scalar into `out` (a null leaves it as it is); false after a type error.
  Result<bool> DecodeStringInto(const Node& n, std::string& out) {
    if (n.kind != NodeKind::kScalar) {
      TRY(CannotUnmarshal(n, CollectionTag(n), kStringName));
      return false;
    }
    TRY_ASSIGN(Scalar s, ResolveScalar(n));
    TRY(Charge(s.text.size()));
    if (!s.null) out = std::move(s.text);
    return true;
  }

  // Calls `on_entry` for each entry of `map` and then for those of the mappings it merges in
  // ("<<"), depth first, so that explicit entries come before merged ones and earlier merged
  // mappings before later ones; `on_entry` keeps the first value of each key. A mapping with
  // a repeated key is reported and not decoded any further.
  Result<void> WalkMapping(const Node& map, const EntryFn& on_entry) {
    std::vector<const Node*> pending{&map};
    while (!pending.empty()) {
      const Node& m = *pending.back();
      pending.pop_back();
      TRY(Charge(m.children.size() + 1));
      TRY_ASSIGN(bool repeated, ReportRepeatedKeys(m));
      if (repeated) continue;
      std::vector<const Node*> sources;
      for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
        const Node& key = *m.children[i];
        const Node& value = *m.children[i + 1];
        if (IsMergeKey(key)) {
          TRY(AddMergeSources(value, sources));
        } else {
          TRY(on_entry(key, value));
        }
      }
      pending.insert(pending.end(), sources.rbegin(), sources.rend());
    }
    return {};
  }

  Result<void> AddMergeSources(const Node& value, std::vector<const Node*>& sources) {
    const Error wrong = YamlError("map merge requires map or sequence of maps as the value");
    if (value.kind == NodeKind::kMapping) {
      sources.push_back(&value);
      return {};
    }
    if (value.kind != NodeKind::kSequence) return std::unexpected(wrong);
    TRY(Charge(value.children.size()));
    for (const Node* item : value.children) {
      if (item->kind != NodeKind::kMapping) return std::unexpected(wrong);
      sources.push_back(item);
    }
    return {};
  }

  // One message per pair of equal keys, in the order of the earlier key and then the later.
  // Keys are equal when both are scalars with the same text, or the same node (one alias used
  // twice). True when any key repeats.
  Result<bool> ReportRepeatedKeys(const Node& m) {
    std::vector<const Node*> keys;
    for (size_t i = 0; i < m.children.size(); i += 2) keys.push_back(m.children[i]);
    std::unordered_map<std::string_view, std::vector<size_t>> by_text;
    std::unordered_map<const Node*, std::vector<size_t>> by_node;
    std::vector<size_t> rank(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      std::vector<size_t>& group =
          keys[i]->kind == NodeKind::kScalar ? by_text[keys[i]->value] : by_node[keys[i]];
      rank[i] = group.size();
      group.push_back(i);
    }
    bool repeated = false;
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::vector<size_t>& group =
          keys[i]->kind == NodeKind::kScalar ? by_text[keys[i]->value] : by_node[keys[i]];
      for (size_t r = rank[i] + 1; r < group.size(); ++r) {
        repeated = true;
        if (errors_.size() >= kMaxTypeErrors) {
          omitted_ += group.size() - r;
          break;
        }
        const Node& earlier = *keys[i];
        const Node& later = *keys[group[r]];
        const std::string_view text = earlier.kind == NodeKind::kScalar
                                          ? std::string_view(earlier.value)
                                          : std::string_view();
        TRY(TypeError(fmt::format("line {}: mapping key {} already defined at line {}", later.line,
                                  shared::Quote(text), earlier.line)));
      }
    }
    return repeated;
  }

  size_t budget_;
  size_t work_ = 0;
  std::vector<std::string> errors_;
  size_t omitted_ = 0;
};

}  // namespace

Result<ProjectConfig> DecodeProjectConfig(std::string_view bytes) {
  TRY_ASSIGN(yaml::Document doc, yaml::ComposeFirstDocument(bytes));
  // Generous for any hand-written file: without aliases the work stays near the input size.
  Decoder decoder((1 << 20) + 16 * bytes.size());
  return decoder.Decode(doc.root);
}

}  // namespace tessra::projectfile

// The one place that talks to libyaml: turns a byte string into a stream of parse events.
// Everything above it (composing nodes, decoding records) works on these plain structs and
// can be tested without the library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tessra::projectfile::yaml {

enum class EventKind {
  kStreamStart,
  kStreamEnd,
  kDocumentStart,
  kDocumentEnd,
  kAlias,
  kScalar,
  kSequenceStart,
  kSequenceEnd,
  kMappingStart,
  kMappingEnd,
};

enum class ScalarStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

struct VersionDirective {
  int major;
  int minor;
};

struct Event {
  EventKind kind;
  int line;            // 1-based line where the event starts
  std::string anchor;  // anchor defined on a node, or the name an alias refers to
  std::string tag;     // explicit tag, fully expanded ("tag:yaml.org,2002:str"); empty if none
  std::string value;   // scalar text after unquoting and unescaping
  ScalarStyle style = ScalarStyle::kPlain;
  bool flow = false;  // on kSequenceStart and kMappingStart: written in flow style ([...], {...})
  std::optional<VersionDirective> version;  // on kDocumentStart, when a %YAML directive is present
};

// Reads events one at a time. The input may be UTF-8 (with or without a byte-order mark) or
// UTF-16 in either byte order when it starts with the matching byte-order mark.
// A syntax error ends the stream: Next() returns it as "yaml: line N: <problem>" (the line part
// left out on the first line) and keeps returning it.
class EventReader {
 public:
  // `input` must outlive the reader.
  explicit EventReader(std::string_view input);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  Result<Event> Next();

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

// The common form of every YAML error: "yaml: " and the description.
Error YamlError(std::string_view description);
// A syntax error at a 1-based line: the line is named unless it is the first.
Error YamlErrorAt(int line, std::string_view description);

}  // namespace tessra::projectfile::yaml

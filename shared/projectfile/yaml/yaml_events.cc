/*
 * Wraps a libyaml parser behind EventReader and converts each libyaml event into the
 * library-independent Event struct. The parser lives in a heap-allocated Parser. Its ready flag
 * records whether initialization succeeded, which decides both whether Next can parse and whether
 * the destructor must release the parser. Next parses one event, copies what it needs through
 * Convert, and then frees the libyaml event. Errors take a common form through YamlError and
 * YamlErrorAt, and Describe merges two tab-related messages into one.
 */
#include "shared/projectfile/yaml/yaml_events.h"

#include <fmt/core.h>
#include <yaml.h>

namespace tessra::projectfile::yaml {

struct EventReader::Parser {
  yaml_parser_t parser;
  bool ready = false;
};

Error YamlError(std::string_view description) {
  return Error(fmt::format("yaml: {}", description));
}

Error YamlErrorAt(int line, std::string_view description) {
  if (line <= 1) return YamlError(description);
  return Error(fmt::format("yaml: line {}: {}", line, description));
}

EventReader::EventReader(std::string_view input) : parser_(std::make_unique<Parser>()) {
  // On failure ready stays false, so Next reports out of memory and the destructor skips
  // yaml_parser_delete.
  if (yaml_parser_initialize(&parser_->parser) == 0) return;
  parser_->ready = true;
  yaml_parser_set_input_string(&parser_->parser,
                               reinterpret_cast<const unsigned char*>(input.data()), input.size());
}

EventReader::~EventReader() {
  if (parser_->ready) yaml_parser_delete(&parser_->parser);
}

namespace {

std::string Text(const yaml_char_t* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// libyaml marks count lines from 0.
int LineOf(const yaml_mark_t& mark) { return static_cast<int>(mark.line) + 1; }

ScalarStyle StyleOf(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::kFolded;
    default: return ScalarStyle::kPlain;
  }
}

Event Convert(const yaml_event_t& e) {
  // Any field the switch does not set keeps its default: empty strings, plain style, no flow and
  // no version.
  Event out{.kind = EventKind::kStreamStart, .line = LineOf(e.start_mark)};
  switch (e.type) {
    case YAML_STREAM_START_EVENT: out.kind = EventKind::kStreamStart; break;
    case YAML_NO_EVENT:  // only after the end of the stream
    case YAML_STREAM_END_EVENT: out.kind = EventKind::kStreamEnd; break;
    case YAML_DOCUMENT_START_EVENT:
      out.kind = EventKind::kDocumentStart;
      if (const yaml_version_directive_t* v = e.data.document_start.version_directive) {
        out.version = VersionDirective{v->major, v->minor};
      }
      break;
    case YAML_DOCUMENT_END_EVENT: out.kind = EventKind::kDocumentEnd; break;
    case YAML_ALIAS_EVENT:
      out.kind = EventKind::kAlias;
      out.anchor = Text(e.data.alias.anchor);
      break;
    case YAML_SCALAR_EVENT:
      out.kind = EventKind::kScalar;
      out.anchor = Text(e.data.scalar.anchor);
      out.tag = Text(e.data.scalar.tag);
      // The value may hold NUL bytes (from "\0" escapes): take it by length.
      out.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
      out.style = StyleOf(e.data.scalar.style);
      break;
    case YAML_SEQUENCE_START_EVENT:
      out.kind = EventKind::kSequenceStart;
      out.anchor = Text(e.data.sequence_start.anchor);
      out.tag = Text(e.data.sequence_start.tag);
      out.flow = e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
      break;
    case YAML_SEQUENCE_END_EVENT: out.kind = EventKind::kSequenceEnd; break;
    case YAML_MAPPING_START_EVENT:
      out.kind = EventKind::kMappingStart;
      out.anchor = Text(e.data.mapping_start.anchor);
      out.tag = Text(e.data.mapping_start.tag);
      out.flow = e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
      break;
    case YAML_MAPPING_END_EVENT: out.kind = EventKind::kMappingEnd; break;
  }
  return out;
}

// A tab used as indentation is one fault, whatever libyaml calls it where it finds one.
const char* Describe(const char* problem) {
  // Compared by content, so only these two exact messages are rewritten; any other problem passes
  // through unchanged.
  const std::string_view text = problem;
  if (text == "found a tab character that violates indentation" ||
      text == "found a tab character where an indentation space is expected") {
    return "found character that cannot start any token";
  }
  return problem;
}

}  // namespace

Result<Event> EventReader::Next() {
  if (!parser_->ready) return std::unexpected(YamlError("out of memory"));
  yaml_parser_t& p = parser_->parser;
  yaml_event_t event;
  // After a failure libyaml hands out empty events; keep reporting the failure instead.
  if (p.error != YAML_NO_ERROR || yaml_parser_parse(&p, &event) == 0) {
    const char* problem = p.problem != nullptr ? p.problem : "out of memory";
    // Reader errors (bad encoding, control characters) carry an offset instead of a mark.
    if (p.error == YAML_READER_ERROR) return std::unexpected(YamlError(problem));
    return std::unexpected(YamlErrorAt(LineOf(p.problem_mark), Describe(problem)));
  }
  // Convert copies the anchor, tag and value into std::string values, so the libyaml event can be
  // freed right after.
  Event out = Convert(event);
  yaml_event_delete(&event);
  return out;
}

}  // namespace tessra::projectfile::yaml

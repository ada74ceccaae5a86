// How single values and keys are written in a block-style YAML mapping, in the plainest form
// that reads back as the same string: plain, single-quoted, double-quoted, literal block, or
// base64 under !!binary for bytes that are not UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tessra::projectfile::yaml {

// Appends one mapping entry, "key: value", at `indent` spaces, ending with a line feed. A value
// written as a block scalar continues on the following lines, four spaces deeper.
void AppendEntry(std::string& out, int indent, std::string_view key, std::string_view value);

// Appends "key:" and a line feed, for an entry whose value is a nested block mapping.
void AppendMappingKey(std::string& out, int indent, std::string_view key);

// The value as it stands after "key: ". A block scalar spans lines, its content indented
// `indent` spaces, and has no final line feed.
std::string EncodeValue(std::string_view value, int indent);

}  // namespace tessra::projectfile::yaml

// What a plain (unquoted, untagged) scalar means to a YAML reader: the reader uses it to name
// the type of a value in messages and to check explicit tags, the writer to know when a value
// must be quoted to read back as the same string.
#pragma once

#include <string>
#include <string_view>

namespace tessra::projectfile::yaml {

inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kTimestampTag = "!!timestamp";
inline constexpr std::string_view kBinaryTag = "!!binary";
inline constexpr std::string_view kMergeTag = "!!merge";
inline constexpr std::string_view kSeqTag = "!!seq";
inline constexpr std::string_view kMapTag = "!!map";

// "tag:yaml.org,2002:int" -> "!!int"; any other tag as it is.
std::string ShortTag(std::string_view tag);

// The tag of a plain scalar: !!null, !!bool (true/false in three casings), !!int, !!float,
// !!timestamp, otherwise !!str.
std::string_view ResolvePlainTag(std::string_view text);

// Texts that a YAML 1.1 reader takes as booleans (yes, off, Y, ...) or base-60 numbers
// (1:30). Plain they read back as strings here, but other readers of the file would not.
bool IsLegacyNonString(std::string_view text);

}  // namespace tessra::projectfile::yaml

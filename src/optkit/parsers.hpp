// Value parsers and completers for the generic option value types.
//
// Every parser takes the option's text exactly as typed and either returns the
// value or throws toolbin::ValueError with the message the user sees.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace optkit {

// A whole signed decimal integer: optional sign, digits, "_" between digits
// ignored. Nothing when the text is anything else or overflows 64 bits.
std::optional<int64_t> parseWholeInt(std::string_view text) noexcept;

// The decimal integer a text begins with (same form), or nothing.
std::optional<int64_t> parseLeadingInt(std::string_view text) noexcept;

// "uint16": "+", digits, runs of "_" after a digit skipped. Values above 65535
// are refused rather than wrapped, since a wrapped port is another port.
uint16_t parseUInt16(std::string_view text);

// "bool": empty gives true; y/yes/true/1/on and n/no/false/0/off, ignoring case and "_".
bool parseBool(std::string_view text);

// "float64": a finite decimal number (sign, digits with "_" between, fraction,
// exponent). NaN and infinities are refused: they would reach peers and RPC.
double parseFloat64(std::string_view text);

// Enumerations: the position of the first name that equals the text
// style-insensitively; "invalid enum value: " + text otherwise.
size_t parseEnumIndex(std::span<const std::string_view> names, std::string_view text);

// The names that start with the prefix style-insensitively, in order.
std::vector<std::string> completeEnum(std::span<const std::string_view> names, std::string_view prefix);

// A completer that offers nothing.
std::vector<std::string> completeNothing(std::string_view prefix);

// The non-empty pieces of a comma-separated list.
std::vector<std::string> splitCommaList(std::string_view text);

}  // namespace optkit

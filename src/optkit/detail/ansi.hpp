// The terminal sequences of help, hints and error reports; written whether or
// not the stream is a terminal.
#pragma once

#include <string_view>

namespace optkit::detail {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBright = "\x1b[1m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBlue = "\x1b[34m";
constexpr std::string_view kCyan = "\x1b[36m";

}  // namespace optkit::detail

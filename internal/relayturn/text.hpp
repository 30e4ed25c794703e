#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace relayturn {

/// Removes leading and trailing Unicode white space (blank, tab, CR, LF, VT, FF, NEL, NBSP and
/// the other Unicode space characters) from UTF-8 text. Bytes that are not valid UTF-8 are
/// never white space.
std::string_view TrimSpace(std::string_view text);

/// Why an integer text did not parse.
enum class IntError { Syntax, Range };

/// Parses a signed 64-bit integer: an optional leading '+' or '-', then digits. With base 10
/// only decimal digits are allowed. With base 0 the prefix chooses the base ("0x" hexadecimal,
/// "0o" or a lone leading "0" octal, "0b" binary, otherwise decimal) and single underscores may
/// separate digits. Nothing else is accepted: no blanks, no empty digits.
/// Error: IntError::Syntax for malformed text, IntError::Range for a value outside int64.
std::expected<std::int64_t, IntError> ParseInt(std::string_view text, int base);

}  // namespace relayturn

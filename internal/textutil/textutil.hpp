#pragma once

// Text helpers every module shares: trimming, integer parsing, hexadecimal digits and quoting
// for log and error lines. No I/O, no allocation beyond the strings returned.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace textutil {

/// Removes leading and trailing Unicode white space (blank, tab, CR, LF, VT, FF, NEL, NBSP and
/// the other Unicode space characters) from UTF-8 text. Bytes that are not valid UTF-8 are
/// never white space.
std::string_view trimSpace(std::string_view text);

/// Removes leading and trailing blanks and tabs only, as HTTP header values and comma lists
/// are trimmed.
std::string_view trimBlanks(std::string_view text);

/// Removes leading and trailing ASCII white space (blank, tab, CR, LF, VT, FF).
std::string_view trimAscii(std::string_view text);

/// The text with ASCII capitals lowered; every other byte as it is.
std::string lowerAscii(std::string_view text);

/// Whether `c` is an ASCII decimal digit.
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// Why an integer text did not parse.
enum class IntError { Syntax, Range };

/// Parses a signed 64-bit integer: an optional leading '+' or '-', then digits. With base 10
/// only decimal digits are allowed. With base 0 the prefix chooses the base ("0x" hexadecimal,
/// "0o" or a lone leading "0" octal, "0b" binary, otherwise decimal) and single underscores may
/// separate digits. Nothing else is accepted: no blanks, no empty digits.
/// Error: IntError::Syntax for malformed text, IntError::Range for a value outside int64.
std::expected<std::int64_t, IntError> parseInt(std::string_view text, int base);

/// The value of a hexadecimal digit (either case), or -1 for any other character.
int hexValue(char c);

/// The bytes as lowercase hexadecimal, two digits each.
std::string toHex(std::span<const std::uint8_t> bytes);

/// Decodes one UTF-8 character at the front of `s` (which must not be empty). Returns the code
/// point and its length, or length 1 with code point -1 for a byte that does not start a valid,
/// shortest-form encoding of a Unicode scalar value.
std::pair<long, std::size_t> decodeUtf8(std::string_view s);

/// The text in double quotes, byte by byte: `"` and `\` escaped, every control byte (below 0x20,
/// and 0x7f) as \xNN, every other byte as it is. For texts that are ASCII by nature, such as
/// URLs.
std::string quoteBytes(std::string_view text);

/// The text in double quotes with Go's %q escapes: `"` and `\` escaped, \a \b \f \n \r \t \v by
/// name, other control and invisible characters as \xNN, \uNNNN or \UNNNNNNNN, bytes that are
/// not UTF-8 as \xNN; printable characters, non-ASCII ones included, as themselves. The result
/// is one line, whatever the input.
std::string quote(std::string_view text);

/// The text as one log line may hold it: every character that could end, rewrite or hide part
/// of a line escaped as quote() escapes it (control characters such as \n and \x1b, invisible
/// and format characters, the tag characters U+E0000..U+E007F, bytes that are not UTF-8), `\`
/// as `\\` so that no literal text reads like an escape, every other character as it is, `"`
/// included, and no quotes around it. Printable text without a backslash comes back unchanged.
std::string printable(std::string_view text);

/// Appends printable(text) to `out`.
void appendPrintable(std::string& out, std::string_view text);

}  // namespace textutil

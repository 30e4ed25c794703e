/*
 * Trims text, parses integers and escapes text for logs and errors, all over string_views with no
 * shared state. Trimming matches each end against ASCII white space and a table of complete UTF-8
 * space encodings, one character per step. parseInt strips the sign and any base prefix, builds
 * the magnitude in uint64 with overflow checks, checks underscore placement afterwards, and
 * applies the sign limit last. quote() and printable() share appendEscaped, which walks the text
 * one decodeUtf8 result at a time; printable() returns plain ASCII without a backslash unescaped.
 */
#include "internal/textutil/textutil.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace textutil {
namespace {

// UTF-8 encodings of the white space characters beyond ASCII: U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white space character at the front of `text`, or 0. Every multi-byte
// encoding above is a complete, valid UTF-8 sequence, so a byte match is a character match.
std::size_t spaceAtFront(std::string_view text) {
  if (!text.empty() && isAsciiSpace(text.front())) {
    return 1;
  }
  // Every entry is a whole valid UTF-8 sequence, so a byte-prefix match cannot cut a character in
  // two; a stray lead byte such as "\xC2" alone never matches.
  for (std::string_view s : kWideSpaces) {
    if (text.starts_with(s)) {
      return s.size();
    }
  }
  return 0;
}

std::size_t spaceAtBack(std::string_view text) {
  if (!text.empty() && isAsciiSpace(text.back())) {
    return 1;
  }
  for (std::string_view s : kWideSpaces) {
    if (text.ends_with(s)) {
      return s.size();
    }
  }
  return 0;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  // Setting bit 0x20 lowers ASCII capitals, so 'F' and 'f' both give 15; letters run up to 35
  // ('z'), and the caller rejects any digit not below its base.
  const char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'z') {
    return lower - 'a' + 10;
  }
  return -1;
}

// Underscores may only stand between digits (a base prefix counts as a digit), never first
// or last and never two in a row.
bool underscoresOk(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    s.remove_prefix(1);
  }
  // Tracks the last class seen: an underscore is allowed only right after a digit or prefix, and a
  // non-digit right after an underscore fails. Examples: "_1" fails at the start, "1__0" fails on
  // its second underscore, and "1_" fails at the final check.
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  bool hex = false;
  // After "0x", "0o" or "0b" the state is '0', so "0x_ff" is accepted; hex letters count as digits
  // only after "0x".
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  return saw != '_';
}

// Whether a character beyond ASCII prints as itself in quoted text. Controls, spaces other
// than the ASCII blank, format characters, private-use and non-characters do not.
bool printsAsItself(long cp) {
  return !((cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x34F || cp == 0x61C || cp == 0x1680 ||
           cp == 0x180E || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
           (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || (cp >= 0xE000 && cp <= 0xF8FF) ||
           cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF ||
           (cp >= 0xE0000 && cp <= 0xE007F) || cp >= 0xF0000);
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  // Each pass removes one character from the front, and only then from the back. All-space text is
  // emptied by the first loop, so the second never runs.
  while (std::size_t n = spaceAtFront(text)) {
    text.remove_prefix(n);
  }
  while (std::size_t n = spaceAtBack(text)) {
    text.remove_suffix(n);
  }
  return text;
}

std::expected<std::int64_t, IntError> parseInt(std::string_view text, int base) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::unexpected(IntError::Syntax);
  }
  const bool prefixed = base == 0;
  if (prefixed) {
    base = 10;
    if (s[0] == '0') {
      // A prefix letter is read only when at least one character follows it. So "0x" (size 2)
      // falls to the octal branch, leaves "x", and fails as Syntax rather than parsing as an empty
      // hex number.
      const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
      if (p == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (p == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (p == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A lone leading zero means octal: "017" gives 15, and "0" or "00" leave zero or one octal
        // digit, both of which yield 0.
        base = 8;
        s.remove_prefix(1);
      }
    }
  }

  // Accumulate the magnitude as unsigned; the sign decides the limit afterwards.
  constexpr std::uint64_t kMaxMagnitude = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t b = static_cast<std::uint64_t>(base);
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    // Underscores are only skipped when a prefix may be present; in base 10, "1_000" reaches
    // digitValue, gets -1, and fails as Syntax.
    if (c == '_' && prefixed) {
      underscores = true;
      continue;
    }
    const int d = digitValue(c);
    if (d < 0 || d >= base) {
      return std::unexpected(IntError::Syntax);
    }
    // Checks before multiplying and before adding so that n never wraps; in base 10 any n above
    // 1844674407370955161 is out of range on the next digit.
    if (n > kMaxMagnitude / b) {
      return std::unexpected(IntError::Range);
    }
    n *= b;
    if (n > kMaxMagnitude - static_cast<std::uint64_t>(d)) {
      return std::unexpected(IntError::Range);
    }
    n += static_cast<std::uint64_t>(d);
  }
  // Runs on the original text, sign included, since underscoresOk removes the sign itself.
  if (underscores && !underscoresOk(text)) {
    return std::unexpected(IntError::Syntax);
  }

  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (n > kLimit) {
      return std::unexpected(IntError::Range);
    }
    // A magnitude of exactly 2^63 is only valid when negative, and negating it as int64 is not
    // representable, so the minimum is returned directly. Example: "-9223372036854775808".
    return n == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  }
  if (n >= kLimit) {
    return std::unexpected(IntError::Range);
  }
  return static_cast<std::int64_t>(n);
}


std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view trimAscii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = text.find_first_not_of(kSpace);
  // npos means the text is empty or all white space, and the result is empty.
  if (b == std::string_view::npos) {
    return {};
  }
  const auto e = text.find_last_not_of(kSpace);
  return text.substr(b, e - b + 1);
}

std::string lowerAscii(std::string_view text) {
  // Only A..Z change, so bytes of multi-byte UTF-8 sequences pass through untouched.
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string quoteBytes(std::string_view text) {
  std::string out = "\"";
  // Bytes from 0x80 up are copied without UTF-8 checks. Only '"', '\\', bytes below 0x20 and 0x7f
  // change; for example "\r" becomes \x0d.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    // The high nibble comes first: 0xa5 gives 'a' then '5'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::pair<long, std::size_t> decodeUtf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  std::size_t len = 0;
  long cp = 0;
  long min = 0;
  // The lead bytes 0xC0, 0xC1 and 0xF5..0xFF are rejected here, because they could only start
  // overlong forms or values above U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A truncated sequence at the end of the text is treated as one bad byte.
  if (s.size() < len) {
    return {-1, 1};
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      return {-1, 1};
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The min check rejects overlong three- and four-byte forms, and surrogates are rejected as
  // well. "\xED\xA0\x80" decodes to 0xD800 and fails, so each of its three bytes is escaped on its
  // own.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {-1, 1};
  }
  return {cp, len};
}

namespace {

// The escapes of quote(), appended to `out`; `quotes` also escapes `"`. The backslash is
// always escaped: a literal `\` and `n` must never read like an escaped line break.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!text.empty()) {
    // On failure len is 1, so the walk resumes at the next byte and each stray byte gets its own
    // \xNN.
    const auto [cp, len] = decodeUtf8(text);
    if (cp < 0) {
      const auto b = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else if (cp == '\\' || (quotes && cp == '"')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp == '\a') {
      out += "\\a";
    } else if (cp == '\b') {
      out += "\\b";
    } else if (cp == '\f') {
      out += "\\f";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\v') {
      out += "\\v";
    } else if (cp < 0x80) {
      out += "\\x";
      out += kHex[cp >> 4];
      out += kHex[cp & 0x0F];
    } else if (printsAsItself(cp)) {
      // The original bytes are copied, which is the same as the character's encoding, since
      // decodeUtf8 accepts only shortest forms.
      out.append(text.substr(0, len));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
    text.remove_prefix(len);
  }
}

// True when no byte of `text` is a control byte, a backslash or beyond ASCII, so it prints as
// it is.
bool plainAscii(std::string_view text) {
  for (unsigned char c : text) {
    // A backslash sends the text to appendEscaped so that it is doubled. The character '"' is not
    // excluded and stays as it is in both paths.
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  appendEscaped(out, text, true);
  out += '"';
  return out;
}

void appendPrintable(std::string& out, std::string_view text) {
  if (plainAscii(text)) {
    out.append(text);
    return;
  }
  appendEscaped(out, text, false);
}

std::string printable(std::string_view text) {
  std::string out;
  appendPrintable(out, text);
  return out;
}

}  // namespace textutil

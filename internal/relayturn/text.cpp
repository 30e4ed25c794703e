#include "internal/relayturn/text.hpp"

#include <array>
#include <limits>

namespace relayturn {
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
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  bool hex = false;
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

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (std::size_t n = spaceAtFront(text)) {
    text.remove_prefix(n);
  }
  while (std::size_t n = spaceAtBack(text)) {
    text.remove_suffix(n);
  }
  return text;
}

std::expected<std::int64_t, IntError> ParseInt(std::string_view text, int base) {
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
    if (c == '_' && prefixed) {
      underscores = true;
      continue;
    }
    const int d = digitValue(c);
    if (d < 0 || d >= base) {
      return std::unexpected(IntError::Syntax);
    }
    if (n > kMaxMagnitude / b) {
      return std::unexpected(IntError::Range);
    }
    n *= b;
    if (n > kMaxMagnitude - static_cast<std::uint64_t>(d)) {
      return std::unexpected(IntError::Range);
    }
    n += static_cast<std::uint64_t>(d);
  }
  if (underscores && !underscoresOk(text)) {
    return std::unexpected(IntError::Syntax);
  }

  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (n > kLimit) {
      return std::unexpected(IntError::Range);
    }
    return n == kLimit ? std::numeric_limits<std::int64_t>::min()
                       : -static_cast<std::int64_t>(n);
  }
  if (n >= kLimit) {
    return std::unexpected(IntError::Range);
  }
  return static_cast<std::int64_t>(n);
}

}  // namespace relayturn

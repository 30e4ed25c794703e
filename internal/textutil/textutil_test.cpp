#include <limits>
#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "internal/textutil/textutil.hpp"

namespace {

using textutil::IntError;

// ASCII and Unicode white space goes from both ends; inner blanks and non-space bytes stay.
TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\fabc \t\r\n", "abc"},
      {"a b", "a b"},
      {"\xC2\xA0x\xC2\x85", "x"},                      // NBSP, NEL
      {"\xE3\x80\x80x\xE2\x80\x8A\xE2\x80\xA9", "x"},  // ideographic space, hair space, U+2029
      {"\xE1\x9A\x80\xE2\x81\x9Fx\xE2\x80\xAF", "x"},  // U+1680, U+205F, U+202F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // zero-width space is not white space
      {"\xA0x\xC2", "\xA0x\xC2"},                      // stray bytes are not white space
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textutil::trimSpace(c.in), c.want) << c.in;
  }
}

struct IntCase {
  std::string in;
  std::optional<std::int64_t> want;  // nothing: the parse fails with `err`
  IntError err = IntError::Syntax;
};

void expectParses(std::span<const IntCase> cases, int base) {
  for (const auto& c : cases) {
    auto got = textutil::parseInt(c.in, base);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), c.err) << c.in;
    }
  }
}

// Decimal parsing takes a sign and leading zeros and nothing else.
TEST(ParseInt, DecimalOnly) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const IntCase cases[] = {
      {"0", 0},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt, IntError::Range},
      {"-9223372036854775809", std::nullopt, IntError::Range},
      {"99999999999999999999999", std::nullopt, IntError::Range},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"12a", std::nullopt},
  };
  expectParses(cases, 10);
}

// With base 0 a prefix picks the base and underscores may separate digits.
TEST(ParseInt, BasePrefixesAndUnderscores) {
  const IntCase cases[] = {
      {"0x10", 16},
      {"0X1f", 31},
      {"-0x10", -16},
      {"+0x10", 16},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0", 0},
      {"00", 0},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"0x7fff_ffff_ffff_ffff", std::numeric_limits<std::int64_t>::max()},
      {"0x8000000000000000", std::nullopt, IntError::Range},
      {"-0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
      {"0x", std::nullopt},
      {"0b", std::nullopt},
      {"0b2", std::nullopt},
      {"08", std::nullopt},
      {"0o8", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"0x_", std::nullopt},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
  };
  expectParses(cases, 0);
}

// Quoting escapes like the usage and error lines need it.
TEST(Quote, EscapesSpecialCharacters) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\xA0\xC2\x85\xE2\x80\x8B\xEF\xBB\xBF", "\"\\u00a0\\u0085\\u200b\\ufeff\""},
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      {"\xff\xC3(\xED\xA0\x80\xC0\xAF", "\"\\xff\\xc3(\\xed\\xa0\\x80\\xc0\\xaf\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textutil::quote(c.in), c.want) << c.in;
  }
}

// Blanks and tabs go from both ends; other white space stays.
TEST(TrimBlanks, RemovesBlanksAndTabsOnly) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {{"", ""}, {" \t a b \t", "a b"}, {"\na\r", "\na\r"}, {" \xC2\xA0x", "\xC2\xA0x"}};
  for (const auto& c : cases) {
    EXPECT_EQ(textutil::trimBlanks(c.in), c.want) << c.in;
  }
}

// Every byte value has its digit pair, and only hexadecimal digits have a value.
TEST(Hex, EncodesAndReadsDigits) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0x10, 0xa5, 0xff};
  EXPECT_EQ(textutil::toHex(bytes), "000f10a5ff");
  EXPECT_EQ(textutil::toHex({}), "");
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    int want = -1;
    if (ch >= '0' && ch <= '9') {
      want = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      want = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
      want = ch - 'A' + 10;
    }
    EXPECT_EQ(textutil::hexValue(ch), want) << c;
  }
}

// Outside text in a log line stays on that line and shows what it hides: controls, invisible
// and tag characters and stray bytes are escaped as quote() escapes them, a backslash is
// doubled so that no literal text reads like an escape, and printable text, quotes included, is
// left as it is.
TEST(Printable, EscapesWhatCouldForgeOrHideALine) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"v1|1700000000|alice \"x\" C/dir", "v1|1700000000|alice \"x\" C/dir"},
      {"C:\\dir", "C:\\\\dir"},
      // A literal backslash and n, beside a real line break: the two must log differently.
      {"a\\nb", "a\\\\nb"},
      {"a\nb", "a\\nb"},
      {"\\", "\\\\"},
      // Tag characters U+E0000, U+E0041, U+E007F hide text; U+E0080 beyond them does not.
      {"x\xF3\xA0\x80\x80\xF3\xA0\x81\x81\xF3\xA0\x81\xBFy",
       "x\\U000e0000\\U000e0041\\U000e007fy"},
      {"\xF3\xA0\x82\x80", "\xF3\xA0\x82\x80"},
      {"bob\nturn ERROR: 2024/01/01 00:00:00 forged",
       "bob\\nturn ERROR: 2024/01/01 00:00:00 forged"},
      {"\x1b[2J\r\t", "\\x1b[2J\\r\\t"},
      {std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"\xC2\x85\xE2\x80\xA8\xE2\x80\xAE", "\\u0085\\u2028\\u202e"},
      {"\xff\xC3(", "\\xff\\xc3("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textutil::printable(c.in), c.want) << textutil::quote(c.in);
    std::string out = "prefix ";
    textutil::appendPrintable(out, c.in);
    EXPECT_EQ(out, "prefix " + c.want);
  }
}

// Error texts quote a value on one line: quotes and backslashes escaped, controls as \xNN.
TEST(QuoteBytes, EscapesWhatWouldBreakTheLine) {
  EXPECT_EQ(textutil::quoteBytes("plain"), "\"plain\"");
  EXPECT_EQ(textutil::quoteBytes("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(textutil::quoteBytes(std::string("\r\n\t\x7f\0", 5)), "\"\\x0d\\x0a\\x09\\x7f\\x00\"");
  EXPECT_EQ(textutil::quoteBytes("\xc3\xa9"), "\"\xc3\xa9\"");
}

}  // namespace

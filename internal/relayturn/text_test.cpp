/*
 * Checks TrimSpace and ParseInt with table-driven cases. Each row gives an input and either the
 * wanted value or, when want is empty, the expected IntError. The TrimSpace rows cover ASCII and
 * multi-byte Unicode spaces, plus bytes that must survive trimming. The ParseInt rows run once
 * with base 10, where prefixes and underscores are syntax errors, and once with base 0, where both
 * are accepted.
 */
#include "internal/relayturn/text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace {

using relayturn::IntError;
using relayturn::ParseInt;
using relayturn::TrimSpace;

// ASCII and Unicode white space goes from both ends; inner blanks and non-space bytes stay.
TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // The fields are std::string so the row built as std::string("\0x", 2) keeps its embedded NUL; a
  // const char* would end the input at that byte.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\fabc \t\r\n", "abc"},
      {"a b", "a b"},
      {"\xC2\xA0x\xC2\x85", "x"},                    // NBSP, NEL
      {"\xE3\x80\x80x\xE2\x80\x8A\xE2\x80\xA9", "x"},  // ideographic space, hair space, U+2029
      {"\xE1\x9A\x80\xE2\x81\x9Fx\xE2\x80\xAF", "x"},  // U+1680, U+205F, U+202F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},            // zero-width space is not white space
      {"\xA0x\xC2", "\xA0x\xC2"},                    // stray bytes are not white space
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

// Decimal parsing takes a sign and leading zeros and nothing else.
TEST(ParseInt, DecimalOnly) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;
    // Defaults to Syntax, so only the out-of-range rows need to name IntError::Range.
    IntError err = IntError::Syntax;
  } cases[] = {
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
  for (const auto& c : cases) {
    auto got = ParseInt(c.in, 10);
    if (c.want) {
      // ASSERT ends the test at the first row that fails to parse, before *got is read from an
      // error result.
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), c.err) << c.in;
    }
  }
}

// With base 0 a prefix picks the base and underscores may separate digits.
TEST(ParseInt, BasePrefixesAndUnderscores) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;
    IntError err = IntError::Syntax;
  } cases[] = {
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
  // Worked rows: "0_7" has a leading 0 with no b, o or x, so it is octal; the underscore is
  // skipped and the value is 7. "0x" is only two bytes, so it is read as octal and 'x' fails as a
  // digit. "-0x8000000000000000" gives a magnitude of exactly 2^63, which only the negative side
  // accepts.
  for (const auto& c : cases) {
    auto got = ParseInt(c.in, 0);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), c.err) << c.in;
    }
  }
}

}  // namespace

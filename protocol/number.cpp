#include "protocol/number.h"

#include <charconv>
#include <system_error>

namespace {

// Whether the literal's decimal magnitude is below 1. Only asked about literals
// that are out of range, which are either far below 1 or far above it.
bool isBelowOne(std::string_view literal) {
  size_t i = literal.front() == '-' ? 1 : 0;
  long long magnitude = 0;  // decimal exponent of the leading significant digit, plus one
  bool significant = false;
  for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
    significant = significant || literal[i] != '0';
    if (significant) ++magnitude;
  }
  if (!significant && i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && literal[i] == '0'; ++i) --magnitude;
  }
  size_t e = literal.find_first_of("eE");
  if (e != std::string_view::npos) {
    size_t j = e + 1;
    bool negative = literal[j] == '-';
    if (literal[j] == '+' || literal[j] == '-') ++j;
    long long exponent = 0;
    // Saturates: any exponent this large decides the outcome alone.
    for (; j < literal.size() && exponent < 1'000'000'000; ++j) {
      exponent = exponent * 10 + (literal[j] - '0');
    }
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude <= 0;
}

}  // namespace

bool isSurelyInRange(std::string_view literal) {
  constexpr long long kLargestPower = 308;  // 1e308 < the largest double < 1e309
  size_t i = literal.front() == '-' ? 1 : 0;
  long long integerDigits = 0;  // JSON allows no leading zero, so a "0" is the whole part
  if (literal[i] != '0') {
    for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) ++integerDigits;
  }
  size_t e = literal.find_first_of("eE", i);
  if (e == std::string_view::npos) return integerDigits <= kLargestPower;
  size_t j = e + 1;
  bool negative = literal[j] == '-';
  if (literal[j] == '+' || literal[j] == '-') ++j;
  long long exponent = 0;
  // Saturates far beyond any digit count a request can hold, so the sum below stays exact enough.
  for (; j < literal.size() && exponent < 1'000'000'000'000; ++j) {
    exponent = exponent * 10 + (literal[j] - '0');
  }
  // The literal is below 10^(integerDigits + exponent), or 10^exponent with no integer digits.
  return integerDigits + (negative ? -exponent : exponent) <= kLargestPower;
}

std::optional<double> numberValue(std::string_view literal) {
  double value = 0;
  auto result = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (result.ec == std::errc{}) return value;
  if (isBelowOne(literal)) return literal.front() == '-' ? -0.0 : 0.0;
  return std::nullopt;
}

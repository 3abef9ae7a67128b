#include "protocol/number.h"

#include <charconv>
#include <system_error>

namespace {

// 2^1024 - 2^970: halfway between the largest double and 2^1024. A size at or
// above it rounds beyond the largest double (the tie goes to the even side, up).
constexpr std::string_view kLimitDigits =
    "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490"
    "1797758720709633028641669288791094655554785194040263065748867150582068190890200070838367"
    "6273854845817711531764475730270069855571366959622842914819860834936475292719074168444365"
    "510704342711559699508093042880177904174497792";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The exponent after the "e" or "E", saturated far beyond any digit count a
// request can hold.
long long exponentOf(std::string_view text) {
  size_t j = 0;
  bool negative = text[j] == '-';
  if (text[j] == '+' || text[j] == '-') ++j;
  long long exponent = 0;
  for (; j < text.size() && exponent < 1'000'000'000'000; ++j) {
    exponent = exponent * 10 + (text[j] - '0');
  }
  return negative ? -exponent : exponent;
}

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

bool isBeyondRange(std::string_view literal) {
  // The literal is 0.d1d2d3... x 10^power with d1 its first nonzero digit; its
  // digits are compared with the limit's, so no conversion is needed.
  constexpr long long kLimitPower = static_cast<long long>(kLimitDigits.size());
  size_t i = literal.front() == '-' ? 1 : 0;
  long long power = 0;
  size_t matched = 0;  // leading significant digits equal to the limit's so far
  int order = 0;       // how the digits compared after those: -1 below, 1 above
  bool significant = false;
  auto take = [&](char c) {
    significant = significant || c != '0';
    if (!significant) return false;
    if (order == 0) {
      if (matched == kLimitDigits.size()) {
        order = c == '0' ? 0 : 1;
      } else if (c != kLimitDigits[matched]) {
        order = c < kLimitDigits[matched] ? -1 : 1;
      } else {
        ++matched;
      }
    }
    return true;
  };
  for (; i < literal.size() && isDigit(literal[i]); ++i) {
    if (take(literal[i])) ++power;
  }
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && isDigit(literal[i]); ++i) {
      if (!take(literal[i])) --power;
    }
  }
  if (!significant) return false;  // a zero of any exponent
  if (i < literal.size()) power += exponentOf(literal.substr(i + 1));
  if (power != kLimitPower) return power > kLimitPower;
  // Digits that ran out before the limit's are followed by zeros: below it, since it ends in 2.
  return order > 0 || (order == 0 && matched == kLimitDigits.size());
}

std::optional<double> numberValue(std::string_view literal) {
  double value = 0;
  auto result = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (result.ec == std::errc{}) return value;
  if (isBelowOne(literal)) return literal.front() == '-' ? -0.0 : 0.0;
  return std::nullopt;
}

#pragma once
// Converts a JSON number literal (already checked against the grammar) to the
// nearest double. A literal too small to represent becomes a zero of its sign;
// one whose size is beyond the largest finite double gives nullopt.

#include <optional>
#include <string_view>

std::optional<double> numberValue(std::string_view literal);

// Whether the literal is below 1e308 in size, seen from its digit count and
// exponent alone: no conversion, so a walk that only looks for literals beyond
// range stays cheap. False says nothing; numberValue then decides.
bool isSurelyInRange(std::string_view literal);

#pragma once
// Converts a JSON number literal (already checked against the grammar) to the
// nearest double. A literal too small to represent becomes a zero of its sign;
// one whose size is beyond the largest finite double gives nullopt.

#include <optional>
#include <string_view>

std::optional<double> numberValue(std::string_view literal);

// Whether numberValue would give nullopt, from the literal's digits alone: no
// conversion, so a walk that only looks for literals beyond range stays cheap.
bool isBeyondRange(std::string_view literal);

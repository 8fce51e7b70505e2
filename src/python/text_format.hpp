// The number formats of the classes' text forms.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvanum::python {

// Fixed notation with exactly four decimals of the exact value, ties to even; "NaN", "inf", "-inf".
void append_four_decimals(std::string& out, double value);

// The shortest digits that read back as the same double: decimal notation for magnitudes in
// [1e-4, 1e16), exponential ("1e-5", "1.5e17") otherwise; "0.0", "-0.0", "NaN", "inf", "-inf".
void append_shortest(std::string& out, double value);

// "[a, b, c]" with each element in the shortest form.
void append_list(std::string& out, std::span<const double> values);

void append_integer(std::string& out, std::uint64_t value);

}  // namespace orvanum::python

// The number formats of the classes' text forms, built on the correctly rounded std::to_chars.
#include "python/text_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orvanum::python {

namespace {

// True when a non-finite value was written.
bool append_special(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "inf" : "-inf";
        return true;
    }
    return false;
}

}  // namespace

void append_four_decimals(std::string& out, double value) {
    if (append_special(out, value)) return;
    // The largest double has 309 integral digits.
    char buffer[400];
    // Room for the sign, the 309 digits, the point and four decimals, so the conversion cannot run
    // out of space.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 4);
    out.append(buffer, result.ptr);
}

void append_shortest(std::string& out, double value) {
    if (append_special(out, value)) return;
    // Zero lies outside [1e-4, 1e16) and would otherwise take the exponential form.
    if (value == 0.0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits in the form "-d.ddde+XX"; split into digits and decimal exponent.
    char buffer[64];
    // The magnitude is converted so the text holds no sign; the sign is written separately from
    // signbit.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const std::string text(buffer, result.ptr);
    const std::size_t e = text.find('e');
    std::string digits;
    for (std::size_t i = 0; i < e; ++i) {
        if (text[i] != '.') digits += text[i];
    }
    // atoi reads the signed exponent after 'e', such as "+03" or "-05".
    const int exponent = std::atoi(text.c_str() + e + 1);

    if (std::signbit(value)) out += '-';
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e-4 && magnitude < 1e16) {
        const int point = exponent + 1;  // digits before the decimal point
        const auto count = static_cast<int>(digits.size());
        // 0.00123 gives digits "123" and exponent -3, so point is -2: "0.00123".
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= count) {
            out += digits;
            out.append(static_cast<std::size_t>(point - count), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(point));
            out += '.';
            out.append(digits, static_cast<std::size_t>(point));
        }
        return;
    }
    // 1.5e17 gives "1.5e17"; to_string writes no plus sign and no leading zeros, so 1e-5 becomes
    // "1e-5".
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
}

void append_list(std::string& out, std::span<const double> values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The separator goes only between elements, so an empty span gives "[]".
        if (i != 0) out += ", ";
        append_shortest(out, values[i]);
    }
    out += ']';
}

void append_integer(std::string& out, std::uint64_t value) { out += std::to_string(value); }

}  // namespace orvanum::python

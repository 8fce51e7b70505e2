// Parsing of the option strings into their kinds.
#include "python/options.hpp"

#include <span>
#include <string>
#include <type_traits>

#include "python/binding.hpp"

namespace orvanum::python {

namespace {

// ASCII lower-casing accepts exactly what full Unicode lower-casing would for these texts: the only
// non-ASCII character whose lowercase is ASCII is the Kelvin sign, and no option text holds a k.
std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// The message echoes the text exactly as passed, embedded NULs included, and lists the valid texts
// in table order.
[[noreturn]] void raise_unknown(const char* what, std::string_view text, std::span<const std::string_view> names) {
    std::string message = std::string("Unknown ") + what + " '" + std::string(text) + "'. Valid options: ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) message += ", ";
        message += names[i];
    }
    Ref str = check(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    PyErr_SetObject(PyExc_ValueError, str.get());
    throw PythonError{};
}

// The kind of the row whose text matches; the rows follow the kinds' values, so the position is the value.
template <const auto& Table>
auto parse_kind(const char* what, std::string_view text) {
    using Kind = std::remove_const_t<decltype(std::tuple_element_t<0, TableType<Table>>::kind)>;
    const std::string lowered = lower_ascii(text);
    for (std::size_t i = 0; i < kNames<Table>.size(); ++i) {
        if (lowered == kNames<Table>[i]) return static_cast<Kind>(i);
    }
    raise_unknown(what, text, kNames<Table>);
}

}  // namespace

DistanceKind parse_distance(std::string_view text) { return parse_kind<kDistances>("distance", text); }

FeatureKind parse_feature(std::string_view text) { return parse_kind<kFeatures>("feature", text); }

}  // namespace orvanum::python

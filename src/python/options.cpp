// Parsing of the option strings into their kinds.
#include "python/options.hpp"

#include <string>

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

template <std::size_t N>
std::size_t find_option(std::string_view text, const std::string_view (&names)[N]) {
    const std::string lowered = lower_ascii(text);
    for (std::size_t i = 0; i < N; ++i) {
        if (lowered == names[i]) return i;
    }
    return N;
}

// The message echoes the text exactly as passed, embedded NULs included.
[[noreturn]] void raise_unknown(const char* what, std::string_view text, const char* valid) {
    const std::string message = std::string("Unknown ") + what + " '" + std::string(text) + "'. Valid options: " + valid;
    Ref str = check(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    PyErr_SetObject(PyExc_ValueError, str.get());
    throw PythonError{};
}

}  // namespace

DistanceKind parse_distance(std::string_view text) {
    const std::size_t index = find_option(text, kDistanceNames);
    if (index == std::size(kDistanceNames)) {
        raise_unknown("distance", text,
                      "euclidean, manhattan, avgintercluster, avgintracluster, varianceincrease, radius");
    }
    return static_cast<DistanceKind>(index);
}

FeatureKind parse_feature(std::string_view text) {
    const std::size_t index = find_option(text, kFeatureNames);
    if (index == std::size(kFeatureNames)) raise_unknown("feature", text, "vii, vvi, vvv");
    return static_cast<FeatureKind>(index);
}

}  // namespace orvanum::python

// The engine's one fault type and the checked accesses that raise it.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace orvanum {

// A broken internal invariant. The engine has no error codes: a fault ends the call with this
// exception, whose what() is the fault's exact text.
class InternalFault : public std::exception {
public:
    explicit InternalFault(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

[[noreturn]] inline void internal_fault(std::string text) { throw InternalFault(std::move(text)); }

[[noreturn]] inline void index_fault(std::uint64_t index, std::uint64_t len) {
    internal_fault("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                   std::to_string(index));
}

// Index-checked element access for any contiguous container (vector, span).
template <class V>
decltype(auto) checked_at(V& v, std::uint64_t i) {
    if (i >= static_cast<std::uint64_t>(v.size())) index_fault(i, v.size());
    return v[static_cast<std::size_t>(i)];
}

// Raises a fault unless v holds at least `needed` values; used before reading a range.
template <class V>
void check_len(const V& v, std::uint64_t needed) {
    if (static_cast<std::uint64_t>(v.size()) < needed) {
        internal_fault("range end index " + std::to_string(needed) + " out of range for slice of length " +
                       std::to_string(v.size()));
    }
}

// A reservation whose byte size cannot be represented is refused like any failed allocation,
// rather than surfacing as a length error.
template <class T>
void checked_reserve(std::vector<T>& v, std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(v.max_size())) throw std::bad_alloc();
    v.reserve(static_cast<std::size_t>(n));
}

// A vector of n value-initialised elements, refused like a failed allocation when n is unrepresentable.
template <class T>
std::vector<T> checked_vector(std::uint64_t n) {
    std::vector<T> v;
    if (n > static_cast<std::uint64_t>(v.max_size())) throw std::bad_alloc();
    v.resize(static_cast<std::size_t>(n));
    return v;
}

}  // namespace orvanum

// The engine's one fault type, the fixed texts of its faults, and the checked accesses that raise them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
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

// The wording of every fault text is fixed: callers and tests match these texts exactly, so they are
// kept here, in one place, and never reworded.
namespace fault_text {
inline constexpr std::string_view kIndexOutOfBounds = "index out of bounds: the len is ";
inline constexpr std::string_view kIndexOutOfBoundsIndex = " but the index is ";
inline constexpr std::string_view kRangeEnd = "range end index ";
inline constexpr std::string_view kRangeEndSlice = " out of range for slice of length ";
inline constexpr std::string_view kCopyLengths = "copy between slices of different lengths";
inline constexpr std::string_view kEmptyOverflowPath =
    "internal error: entered unreachable code: path should never be empty during node overflow handling";
inline constexpr std::string_view kRebuildGrew = "assertion failed: self.leaf_entries.len() <= n_entries";
inline constexpr std::string_view kUnlistedChild =
    "internal error: entered unreachable code: a split node should always be listed by its parent";
inline constexpr std::string_view kMissingPoint =
    "internal error: entered unreachable code: a new entry should always come with the point it was made from";
}  // namespace fault_text

// Fault paths are cold and out of line, so that the inline checks on hot paths stay one comparison
// and a branch, and build no message unless they fail.
[[noreturn, gnu::cold, gnu::noinline]] inline void internal_fault(std::string_view text) {
    throw InternalFault(std::string(text));
}

[[noreturn, gnu::cold, gnu::noinline]] inline void index_fault(std::uint64_t index, std::uint64_t len) {
    std::string text(fault_text::kIndexOutOfBounds);
    text += std::to_string(len);
    text += fault_text::kIndexOutOfBoundsIndex;
    text += std::to_string(index);
    throw InternalFault(std::move(text));
}

[[noreturn, gnu::cold, gnu::noinline]] inline void slice_fault(std::uint64_t needed, std::uint64_t len) {
    std::string text(fault_text::kRangeEnd);
    text += std::to_string(needed);
    text += fault_text::kRangeEndSlice;
    text += std::to_string(len);
    throw InternalFault(std::move(text));
}

// Raises a fault unless i is a position of v, any contiguous container (vector, span).
template <class V>
[[gnu::always_inline]] inline void check_index(const V& v, std::uint64_t i) {
    if (i >= static_cast<std::uint64_t>(v.size())) [[unlikely]] index_fault(i, v.size());
}

// Index-checked element access.
template <class V>
[[gnu::always_inline]] inline decltype(auto) checked_at(V& v, std::uint64_t i) {
    check_index(v, i);
    return v[static_cast<std::size_t>(i)];
}

// Raises a fault unless v holds at least `needed` values; used before reading a range.
template <class V>
[[gnu::always_inline]] inline void check_len(const V& v, std::uint64_t needed) {
    if (static_cast<std::uint64_t>(v.size()) < needed) [[unlikely]] slice_fault(needed, v.size());
}

// A failed allocation of a known size: a std::bad_alloc, so every handler of failed allocations takes
// it, whose what() says how many bytes could not be had and, when given, for what. The text is made
// in the exception itself: memory may be short, and nothing else is allocated for it.
class AllocationFailure : public std::bad_alloc {
public:
    // `count` elements of `element_size` bytes; `what_for`, when not null, is a fixed phrase such as
    // "a node's child list".
    AllocationFailure(std::uint64_t count, std::uint64_t element_size, const char* what_for) noexcept {
        const bool representable = element_size == 0 || count <= UINT64_MAX / element_size;
        std::snprintf(text_, sizeof text_, "could not allocate %s%llu bytes%s%s", representable ? "" : "more than ",
                      static_cast<unsigned long long>(representable ? count * element_size : UINT64_MAX),
                      what_for != nullptr ? " for " : "", what_for != nullptr ? what_for : "");
    }
    const char* what() const noexcept override { return text_; }

private:
    char text_[160];
};

// Cold and out of line like the fault paths: the checks that call it sit on hot paths too.
[[noreturn, gnu::cold, gnu::noinline]] inline void allocation_failure(std::uint64_t count, std::uint64_t element_size,
                                                                     const char* what_for) {
    throw AllocationFailure(count, element_size, what_for);
}

// Room for n elements, or AllocationFailure: also for a size that cannot be represented, which would
// otherwise surface as a length error.
template <class T, class Alloc>
void checked_reserve(std::vector<T, Alloc>& v, std::uint64_t n, const char* what_for = nullptr) {
    if (n > static_cast<std::uint64_t>(v.max_size())) allocation_failure(n, sizeof(T), what_for);
    try {
        v.reserve(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        allocation_failure(n, sizeof(T), what_for);
    }
}

// Room for n elements, grown geometrically as push_back would grow it, or AllocationFailure: for a
// vector that grows one element at a time and must say what could not be had when it cannot.
template <class T, class Alloc>
void checked_grow(std::vector<T, Alloc>& v, std::uint64_t n, const char* what_for) {
    if (n <= static_cast<std::uint64_t>(v.capacity())) [[likely]] return;
    const std::uint64_t doubled = 2 * static_cast<std::uint64_t>(v.capacity());
    checked_reserve(v, n > doubled || doubled > static_cast<std::uint64_t>(v.max_size()) ? n : doubled, what_for);
}

// A vector of n value-initialised elements, or AllocationFailure as checked_reserve.
template <class T>
std::vector<T> checked_vector(std::uint64_t n, const char* what_for = nullptr) {
    std::vector<T> v;
    checked_reserve(v, n, what_for);
    v.resize(static_cast<std::size_t>(n));
    return v;
}

// A copy of `values`, or AllocationFailure as checked_reserve.
template <class T, class Source>
std::vector<T> checked_copy(const Source& values, const char* what_for) {
    std::vector<T> copy;
    checked_reserve(copy, values.size(), what_for);
    copy.assign(values.begin(), values.end());
    return copy;
}

// An allocator that default-initialises: a vector's resize leaves new doubles unwritten. For a buffer
// whose every element is written before it is read, where a zero-fill would be work for nothing, and
// work without stop points (a split's pair values and a copy of the input reach gigabytes).
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::construct_at(p, std::forward<Args>(args)...);
    }
};
template <class T>
using UnfilledVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace orvanum

// The process-wide registry of array borrows, shared with other extensions through a capsule on NumPy's module.
#pragma once

#include <cstdint>

#include "python/numpy_bridge.hpp"

namespace orvanum::python {

// The versioned table of the shared array-borrow registry, published as the capsule
// `_SHARED_BORROW_TABLE` on NumPy's multiarray module and shared with every extension that uses it.
// Borrows are keyed by the memory of the array's base buffer, so views of one buffer conflict. That
// memory is measured once, when the borrow is taken; a borrow is released through the array object
// that took it, and releases exactly the memory it took, however the array has changed meanwhile.
// A later version only appends fields.
struct SharedBorrowApi {
    std::uint64_t version;
    void* state;
    // 0: taken; -1: refused, the memory is held exclusively; -2: failed with a Python exception set.
    int (*acquire_shared)(void* state, PyObject* array);
    void (*release_shared)(void* state, PyObject* array);
    // 0: taken; -1: refused, the memory is held by any other borrow; -2: failed with a Python exception set.
    int (*acquire_exclusive)(void* state, PyObject* array);
    void (*release_exclusive)(void* state, PyObject* array);
};

inline constexpr const char* kSharedBorrowCapsule = "_SHARED_BORROW_TABLE";
inline constexpr std::uint64_t kSharedBorrowApiVersion = 1;

// The table in use in this process: the one published first, by this module or another; this module
// publishes its own when none is. Obtains NumPy's C API table first. A failure raises RuntimeError
// "Interal borrow checking API error: ..." naming the underlying error.
const SharedBorrowApi* shared_borrow_api();

}  // namespace orvanum::python

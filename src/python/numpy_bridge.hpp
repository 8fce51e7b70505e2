// NumPy's C API, reached lazily through its capsule, and the copying of input arrays.
#pragma once

#include "python/binding.hpp"

// One translation unit (numpy_bridge.cpp) owns the table pointer; every other one refers to it.
#define PY_ARRAY_UNIQUE_SYMBOL orvanum_ARRAY_API
#ifndef ORVANUM_NUMPY_TABLE_OWNER
#define NO_IMPORT_ARRAY
#endif
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
// The oldest NumPy whose C API this module may run against.
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace orvanum::python {

// Makes NumPy's C API table usable, obtaining it on the first call of the process. A failure raises
// ImportError "Failed to access NumPy array API capsule: ..." naming the underlying error.
void ensure_numpy();

// The name of the multiarray module of the running NumPy. Requires ensure_numpy().
const char* numpy_multiarray_module();

// A copy's values, left unwritten when the buffer is made: the copy then writes every one.
using ValueBuffer = UnfilledVector<double>;

// The values of an input array in logical row-major order, element (r, c) at r * cols + c, and its
// shape; an array of one dimension is one row.
struct ArrayValues {
    ValueBuffer values;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

// Copies obj when it is an ndarray (or subclass) with `ndim` (1 or 2) dimensions and a dtype equivalent
// to float64; nothing when it is not. The copy is made under a shared borrow in the registry, from one
// reading of the array's layout taken after the borrow, so a concurrent change of the array cannot size
// the copy differently from the memory it reads. An empty array gives no values; otherwise an array
// that is neither C- nor F-contiguous, or is misaligned, raises TypeError. A copy that cannot be
// allocated raises MemoryError naming `what_for`. A large copy runs the handlers of signals that
// arrived between its blocks of at most 2^22 values, whatever the shape; one that raises ends the copy
// with PythonError, and one that changes the array's memory, shape, strides, contiguity, alignment or
// descriptor, or the memory of the array it views, ends it with TypeError "The given array changed
// while it was being read.". A handler that writes into the array leaves the blocks copied before it
// with the old values. The array is held for the copy's duration, and so is an export of the buffer
// of the object its memory belongs to, where the chain of arrays it views ends in a buffer exporter:
// a handler that closes, resizes or releases that object then raises BufferError, which ends the copy
// unless the handler catches it.
// Obtains NumPy's C API table first.
std::optional<ArrayValues> copy_float64_array(PyObject* obj, int ndim, const char* what_for);

// The outermost array of the chain of views that `array` starts (`array` itself when it views none):
// the one whose memory its own lies in. The chain is fixed when each view is made.
PyArrayObject* outermost_array(PyArrayObject* array);

// A new C-ordered float64 array of the given shape, uninitialised. Requires ensure_numpy(). It is a
// result the binding cannot do without: a failure to make it is an internal fault (made).
Ref new_float64_array(int ndim, npy_intp* dims);

}  // namespace orvanum::python

// Lazy access to NumPy's C API table, and the copying of input arrays under a borrow in the shared registry.
#define ORVANUM_NUMPY_TABLE_OWNER
#include "python/numpy_bridge.hpp"

#include <algorithm>
#include <cstring>

#include "python/borrow_registry.hpp"

namespace orvanum::python {

namespace {

// Built on first use, not by a static initialiser: those run when the library is loaded, before the
// entry point has checked that the processor can run the code they were compiled for.
OnceCache& numpy_cache() {
    static OnceCache cache;
    return cache;
}
long numpy_major = 0;

// Written out rather than taken from NumPy's import_array(): that macro is made for a module's
// initialisation, imports the module it chooses itself, and on failure returns NULL from its caller
// with NumPy's own message in place of the error. Here the table is obtained on first need, once per
// process, from the multiarray module that the running NumPy's major version names, and it must be
// exactly a capsule; a failure is reported as "Failed to access NumPy array API capsule" with the
// underlying error, and the next call tries again.
void load_numpy_table() {
    Ref numpy = check(PyImport_ImportModule("numpy"));
    Ref version = check(PyObject_GetAttrString(numpy.get(), "__version__"));
    Ref lib = check(PyImport_ImportModule("numpy.lib"));
    Ref version_type = check(PyObject_GetAttrString(lib.get(), "NumpyVersion"));
    Ref parsed = check(PyObject_CallOneArg(version_type.get(), version.get()));
    Ref major = check(PyObject_GetAttrString(parsed.get(), "major"));
    const long major_value = PyLong_AsLong(major.get());
    if (major_value == -1 && PyErr_Occurred()) throw PythonError{};

    Ref multiarray =
        check(PyImport_ImportModule(major_value >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
    Ref capsule = check(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!PyCapsule_CheckExact(capsule.get())) raise_type_mismatch(capsule.get(), "PyCapsule");
    // NumPy's table is an unnamed capsule. A named one holds some other API, and the version checks
    // below would already call into it as if it were the table.
    if (const char* name = PyCapsule_GetName(capsule.get()); name != nullptr) {
        raise(PyExc_TypeError, std::string("_ARRAY_API is a capsule named '") + name +
                                   "', not NumPy's unnamed array API capsule");
    }
    void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (table == nullptr) throw PythonError{};

    PyArray_API = static_cast<void**>(table);
    // The table must not be newer in its ABI than these headers, nor older in its features than the
    // oldest NumPy this module was built to run against.
    if (PyArray_GetNDArrayCVersion() > NPY_ABI_VERSION) {
        PyArray_API = nullptr;
        raise(PyExc_RuntimeError, "the running NumPy has an incompatible ABI version");
    }
    const auto features = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    if (features < NPY_FEATURE_VERSION) {
        PyArray_API = nullptr;
        raise(PyExc_RuntimeError, "the running NumPy is older than the oldest C API version this module supports");
    }
    PyArray_RUNTIME_VERSION = features;
    numpy_major = major_value;
}

}  // namespace

void ensure_numpy() {
    numpy_cache().ensure([] {
        try {
            load_numpy_table();
        } catch (const PythonError&) {
            raise_wrapping(PyExc_ImportError, "Failed to access NumPy array API capsule");
        }
    });
}

const char* numpy_multiarray_module() { return numpy_major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"; }

namespace {

// The values copied between two checks for signals: 32 MB, some milliseconds of copying.
constexpr std::uint64_t kCopyBlockValues = std::uint64_t{1} << 22;

// The array's descriptor, held, when it is equivalent to float64; empty otherwise. Holding it keeps
// the tested descriptor alive even if another thread gives the array a new one.
Ref float64_descr(PyArrayObject* array) {
    Ref own = Ref::borrow(reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
    Ref float64 = check(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
    auto* tested = reinterpret_cast<PyArray_Descr*>(own.get());
    auto* wanted = reinterpret_cast<PyArray_Descr*>(float64.get());
    if (tested == wanted || PyArray_EquivTypes(tested, wanted)) return own;
    return {};
}

// What the copy reads an array through: its memory, descriptor, shape, strides and the flags the copy
// relies on, and the memory of the outermost array it is a view of, which a resize of that array frees
// without changing anything of the view. Python code run during the copy may change any of them; the
// descriptor the copy started from is held, so no other one can take its address.
struct ArrayLayout {
    const void* data = nullptr;
    const PyObject* descr = nullptr;
    int ndim = 0;
    int flags = 0;
    npy_intp dims[2] = {0, 0};
    npy_intp strides[2] = {0, 0};
    const void* base_data = nullptr;
    npy_intp base_bytes = 0;
    bool operator==(const ArrayLayout&) const = default;
};

ArrayLayout read_layout(PyArrayObject* array) {
    ArrayLayout layout;
    PyArrayObject* base = outermost_array(array);
    layout.base_data = PyArray_DATA(base);
    layout.base_bytes = PyArray_NBYTES(base);
    layout.data = PyArray_DATA(array);
    layout.descr = reinterpret_cast<const PyObject*>(PyArray_DESCR(array));
    layout.ndim = PyArray_NDIM(array);
    layout.flags = PyArray_FLAGS(array) & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS | NPY_ARRAY_ALIGNED);
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    for (int d = 0; d < std::min(layout.ndim, 2); ++d) {
        layout.dims[d] = dims[d];
        layout.strides[d] = strides[d];
    }
    return layout;
}

[[noreturn, gnu::cold, gnu::noinline]] void raise_changed() {
    raise(PyExc_TypeError, "The given array changed while it was being read.");
}

// A shared borrow of an input array in the registry, held while its values are copied.
class ArrayReadBorrow {
public:
    explicit ArrayReadBorrow(PyObject* array) : api_(shared_borrow_api()), array_(array) {
        const int status = api_->acquire_shared(api_->state, array_);
        if (status == -2) throw PythonError{};
        if (status != 0) raise(PyExc_RuntimeError, "The given array is already borrowed exclusively by another user");
    }
    ~ArrayReadBorrow() { api_->release_shared(api_->state, array_); }
    ArrayReadBorrow(const ArrayReadBorrow&) = delete;
    ArrayReadBorrow& operator=(const ArrayReadBorrow&) = delete;

private:
    const SharedBorrowApi* api_;
    PyObject* array_;
};

// An export of the buffer of the object that holds an array's memory, held while the array is read:
// the last link of its chain of views when that is no array but an exporter of the buffer protocol (a
// bytearray, an mmap, a memoryview, bytes). NumPy keeps such an object as the array's base without an
// export of its own, so the object would let Python code close, resize or release it, freeing the
// memory under the array; with this export held it refuses with BufferError. An array whose chain
// ends in an array, or in an object without the buffer protocol, holds nothing.
class BaseBufferExport {
public:
    explicit BaseBufferExport(PyArrayObject* array) {
        PyObject* owner = PyArray_BASE(outermost_array(array));
        if (owner == nullptr || !PyObject_CheckBuffer(owner)) return;
        // The request every exporter can meet: any layout, read only.
        check_status(PyObject_GetBuffer(owner, &view_, PyBUF_FULL_RO));
        held_ = true;
    }
    ~BaseBufferExport() {
        if (held_) PyBuffer_Release(&view_);
    }
    BaseBufferExport(const BaseBufferExport&) = delete;
    BaseBufferExport& operator=(const BaseBufferExport&) = delete;

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace

std::optional<ArrayValues> copy_float64_array(PyObject* obj, int ndim, const char* what_for) {
    ensure_numpy();
    if (!PyArray_Check(obj)) return std::nullopt;
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(array) != ndim) return std::nullopt;
    const Ref descr = float64_descr(array);
    if (!descr) return std::nullopt;

    // Held by the copy itself, whatever reference its caller has: Python code runs between the blocks,
    // and the borrow is released through the array's address.
    const Ref held = Ref::borrow(obj);
    ArrayReadBorrow borrow(obj);
    // Taken before the layout is read: exporting may run Python code.
    const BaseBufferExport exported(array);
    // The layout is read once, now that the array is borrowed; the copy is sized and made from these
    // values alone. With the interpreter's lock, another thread runs only while Python code runs
    // between blocks, and a change it makes then is refused like a handler's. Without that lock (a
    // free-threaded build) a thread that resizes the array in the middle of a block is not seen, and the
    // copy then reads freed memory: NumPy offers nothing that keeps an array's memory while it is read.
    const ArrayLayout layout = read_layout(array);
    const npy_intp itemsize = PyDataType_ELSIZE(reinterpret_cast<PyArray_Descr*>(descr.get()));
    if (layout.ndim != ndim || layout.descr != descr.get() || itemsize != static_cast<npy_intp>(sizeof(double))) {
        raise_changed();
    }

    ArrayValues out;
    // One dimension is one row.
    out.rows = ndim == 1 ? 1 : static_cast<std::uint64_t>(layout.dims[0]);
    out.cols = static_cast<std::uint64_t>(layout.dims[ndim - 1]);
    const std::uint64_t count = out.rows * out.cols;
    if (count == 0) return out;
    const bool c_order = (layout.flags & NPY_ARRAY_C_CONTIGUOUS) != 0;
    const bool f_order = (layout.flags & NPY_ARRAY_F_CONTIGUOUS) != 0;
    if ((layout.flags & NPY_ARRAY_ALIGNED) == 0 || !(c_order || f_order) || layout.data == nullptr) {
        raise(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
    }
    checked_reserve(out.values, count, what_for);
    out.values.resize(static_cast<std::size_t>(count));
    const auto* source = static_cast<const double*>(layout.data);
    double* target = out.values.data();
    // In blocks of at most kCopyBlockValues values, between which the handlers of signals that arrived
    // run: a large copy takes a while, and Ctrl-C does not wait for its end, whatever the shape. A handler
    // (or a finalizer the interpreter runs there) may resize the array or the array it views, freeing the
    // memory being read, or change how it is laid out; the copy goes on only while the layout, read
    // through the chain of arrays the input views, is the one it started from. That is all it sees of the
    // memory besides the export held above: memory freed where no array of the chain shows it (an array
    // resized under a view whose chain leaves NumPy's arrays, an object that frees a buffer it lent) is
    // read all the same, as NumPy's own reads would read it: stale values, or the end of the process where
    // the memory was unmapped. A handler that writes into the array is not undone: the blocks copied
    // before it keep the old values. The copy stays one buffer with the same bytes.
    const auto between_blocks = [&] {
        if (PyErr_CheckSignals() < 0) throw PythonError{};
        if (read_layout(array) != layout) raise_changed();
    };
    if (c_order) {
        for (std::uint64_t first = 0; first < count; first += kCopyBlockValues) {
            if (first != 0) between_blocks();
            const std::uint64_t n = std::min(kCopyBlockValues, count - first);
            std::memcpy(target + first, source + first, n * sizeof(double));
        }
        return out;
    }
    // Only F-contiguous: the columns lie one after the other. A block is a rectangle: whole rows, or
    // part of one row when a row alone holds more than a block.
    const std::uint64_t block_cols = std::min(out.cols, kCopyBlockValues);
    const std::uint64_t block_rows = kCopyBlockValues / block_cols;  // at least 1
    for (std::uint64_t first_row = 0; first_row < out.rows; first_row += block_rows) {
        const std::uint64_t end_row = std::min(out.rows, first_row + block_rows);
        for (std::uint64_t first_col = 0; first_col < out.cols; first_col += block_cols) {
            if (first_row != 0 || first_col != 0) between_blocks();
            const std::uint64_t end_col = std::min(out.cols, first_col + block_cols);
            for (std::uint64_t c = first_col; c < end_col; ++c) {
                for (std::uint64_t r = first_row; r < end_row; ++r) target[r * out.cols + c] = source[c * out.rows + r];
            }
        }
    }
    return out;
}

PyArrayObject* outermost_array(PyArrayObject* array) {
    PyArrayObject* root = array;
    for (PyObject* base = PyArray_BASE(root); base != nullptr && PyArray_Check(base); base = PyArray_BASE(root)) {
        root = reinterpret_cast<PyArrayObject*>(base);
    }
    return root;
}

Ref new_float64_array(int ndim, npy_intp* dims) {
    return made(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_DOUBLE), ndim, dims, nullptr, nullptr,
                                     0, nullptr));
}

}  // namespace orvanum::python

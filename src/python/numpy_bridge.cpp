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

}  // namespace

std::optional<ArrayValues> copy_float64_array(PyObject* obj, int ndim, const char* what_for) {
    ensure_numpy();
    if (!PyArray_Check(obj)) return std::nullopt;
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(array) != ndim) return std::nullopt;
    const Ref descr = float64_descr(array);
    if (!descr) return std::nullopt;

    ArrayReadBorrow borrow(obj);
    // The layout is read once, now that the array is borrowed; the copy is sized and made from these
    // values alone. Another thread may still change the array, but then the copy is refused rather than
    // made from a dimension of one layout and the memory of another.
    const int current_ndim = PyArray_NDIM(array);
    const PyArray_Descr* current_descr = PyArray_DESCR(array);
    npy_intp dims[2] = {1, 1};  // one dimension is one row
    if (current_ndim == ndim) {
        const npy_intp* live = PyArray_DIMS(array);
        for (int d = 0; d < ndim; ++d) dims[2 - ndim + d] = live[d];
    }
    const int flags = PyArray_FLAGS(array);
    const void* data = PyArray_DATA(array);
    const npy_intp itemsize = PyDataType_ELSIZE(reinterpret_cast<PyArray_Descr*>(descr.get()));
    if (current_ndim != ndim || reinterpret_cast<const PyObject*>(current_descr) != descr.get() ||
        itemsize != static_cast<npy_intp>(sizeof(double))) {
        raise(PyExc_TypeError, "The given array changed while it was being read.");
    }

    ArrayValues out;
    out.rows = static_cast<std::uint64_t>(dims[0]);
    out.cols = static_cast<std::uint64_t>(dims[1]);
    const std::uint64_t count = out.rows * out.cols;
    if (count == 0) return out;
    const bool c_order = (flags & NPY_ARRAY_C_CONTIGUOUS) != 0;
    const bool f_order = (flags & NPY_ARRAY_F_CONTIGUOUS) != 0;
    if ((flags & NPY_ARRAY_ALIGNED) == 0 || !(c_order || f_order) || data == nullptr) {
        raise(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
    }
    checked_reserve(out.values, count, what_for);
    out.values.resize(static_cast<std::size_t>(count));
    const auto* source = static_cast<const double*>(data);
    double* target = out.values.data();
    // In blocks of rows, between which the handlers of signals that arrived run: a large copy takes a
    // while, and Ctrl-C does not wait for its end. The copy stays one buffer with the same bytes.
    const std::uint64_t block_rows = std::max<std::uint64_t>(1, kCopyBlockValues / out.cols);
    for (std::uint64_t first = 0; first < out.rows; first += block_rows) {
        if (first != 0 && PyErr_CheckSignals() < 0) throw PythonError{};
        const std::uint64_t end = std::min(out.rows, first + block_rows);
        if (c_order) {
            std::memcpy(target + first * out.cols, source + first * out.cols, (end - first) * out.cols * sizeof(double));
        } else {
            // Only F-contiguous: the columns lie one after the other.
            for (std::uint64_t c = 0; c < out.cols; ++c) {
                for (std::uint64_t r = first; r < end; ++r) target[r * out.cols + c] = source[c * out.rows + r];
            }
        }
    }
    return out;
}

Ref new_float64_array(int ndim, npy_intp* dims) {
    return made(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_DOUBLE), ndim, dims, nullptr, nullptr,
                                     0, nullptr));
}

}  // namespace orvanum::python

// Lazy access to NumPy's C API table and the shared array-borrow registry published on NumPy's module.
#define ORVANUM_NUMPY_TABLE_OWNER
#include "python/numpy_bridge.hpp"

#include <cstring>
#include <mutex>

namespace orvanum::python {

namespace {

// The caches are built on first use, not by static initialisers: those run when the library is loaded,
// before the entry point has checked that the processor can run the code they were compiled to.
OnceCache& numpy_cache() {
    static OnceCache cache;
    return cache;
}
long numpy_major = 0;

// Replaces the pending exception by `type` "{prefix}: {type of the first}: {its text}", caused by the first.
[[noreturn]] void raise_wrapping(PyObject* type, const char* prefix) {
    Ref first = fetch_error();
    std::string message = prefix;
    if (first) message += ": " + type_qualname(first.get()) + ": " + describe(first.get());
    PyErr_SetString(type, message.c_str());
    if (first) {
        Ref wrapped = fetch_error();
        PyException_SetCause(wrapped.get(), first.release());
        restore_error(std::move(wrapped));
    }
    throw PythonError{};
}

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
    void* table = PyCapsule_GetPointer(capsule.get(), PyCapsule_GetName(capsule.get()));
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

// ---- the registry ---------------------------------------------------------------------------------

struct Extent {
    std::uintptr_t lo;
    std::uintptr_t hi;
};

// The memory of the array's base buffer: the outermost array that the view chain leads to. Two borrows
// whose base buffers overlap refer to the same memory.
Extent base_extent(PyArrayObject* array) {
    PyArrayObject* root = array;
    for (PyObject* base = PyArray_BASE(root); base != nullptr && PyArray_Check(base); base = PyArray_BASE(root)) {
        root = reinterpret_cast<PyArrayObject*>(base);
    }
    const auto start = reinterpret_cast<std::uintptr_t>(PyArray_BYTES(root));
    std::uintptr_t lo = start;
    std::uintptr_t hi = start + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(root));
    const int nd = PyArray_NDIM(root);
    const npy_intp* dims = PyArray_DIMS(root);
    const npy_intp* strides = PyArray_STRIDES(root);
    for (int d = 0; d < nd; ++d) {
        if (dims[d] == 0) return {start, start};
        const npy_intp reach = (dims[d] - 1) * strides[d];
        if (reach < 0) {
            lo -= static_cast<std::uintptr_t>(-reach);
        } else {
            hi += static_cast<std::uintptr_t>(reach);
        }
    }
    return {lo, hi};
}

// Every borrow taken and not yet released, each with the memory it covers and the array object that
// took it. A release finds its borrow by that object, so it frees exactly the memory that was taken.
class BorrowRegistry {
public:
    int acquire(const void* holder, Extent e, bool exclusive) {
        std::lock_guard lock(mutex_);
        for (const Entry& entry : entries_) {
            if (!overlaps(entry.extent, e)) continue;
            if (exclusive || entry.exclusive) return -1;
        }
        entries_.push_back({holder, e, exclusive});
        return 0;
    }

    void release(const void* holder, bool exclusive) {
        std::lock_guard lock(mutex_);
        // The holder's latest borrow of this kind: borrows of one object are released in reverse.
        for (std::size_t i = entries_.size(); i-- > 0;) {
            if (entries_[i].holder != holder || entries_[i].exclusive != exclusive) continue;
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }

private:
    struct Entry {
        const void* holder;
        Extent extent;
        bool exclusive;
    };
    // Memory without bytes cannot be raced on, so it overlaps nothing.
    static bool overlaps(Extent a, Extent b) { return a.lo < a.hi && b.lo < b.hi && a.lo < b.hi && b.lo < a.hi; }

    std::mutex mutex_;
    std::vector<Entry> entries_;
};

int acquire_with(void* state, PyObject* array, bool exclusive) {
    if (!PyArray_Check(array)) {
        PyErr_SetString(PyExc_TypeError, "only NumPy arrays can be borrowed");
        return -2;
    }
    const Extent extent = base_extent(reinterpret_cast<PyArrayObject*>(array));
    try {
        return static_cast<BorrowRegistry*>(state)->acquire(array, extent, exclusive);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -2;
    }
}

// Reads nothing of the array: its current layout may differ from the one the borrow measured.
void release_with(void* state, PyObject* array, bool exclusive) {
    static_cast<BorrowRegistry*>(state)->release(array, exclusive);
}

int acquire_shared(void* state, PyObject* array) { return acquire_with(state, array, false); }
void release_shared(void* state, PyObject* array) { release_with(state, array, false); }
int acquire_exclusive(void* state, PyObject* array) { return acquire_with(state, array, true); }
void release_exclusive(void* state, PyObject* array) { release_with(state, array, true); }

OnceCache& registry_cache() {
    static OnceCache cache;
    return cache;
}
const SharedBorrowApi* registry_api = nullptr;

void publish_registry() {
    // Both live for the rest of the process: other extensions may hold the table's address.
    static SharedBorrowApi* own = new SharedBorrowApi{kSharedBorrowApiVersion, new BorrowRegistry(), acquire_shared,
                                                      release_shared, acquire_exclusive, release_exclusive};
    Ref module =
        check(PyImport_ImportModule(numpy_major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
    PyObject* dict = PyModule_GetDict(module.get());
    Ref candidate = check(PyCapsule_New(own, kSharedBorrowCapsule, nullptr));
    Ref key = check(PyUnicode_FromString(kSharedBorrowCapsule));
    // The first module to publish wins; everyone after it, in any thread, uses the same table.
    Ref published;
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* result = nullptr;
    check_status(PyDict_SetDefaultRef(dict, key.get(), candidate.get(), &result));
    published = Ref::steal(result);
#else
    published = Ref::borrow(PyDict_SetDefault(dict, key.get(), candidate.get()));
    if (!published) throw PythonError{};
#endif
    if (!PyCapsule_CheckExact(published.get()) || !PyCapsule_IsValid(published.get(), kSharedBorrowCapsule)) {
        raise(PyExc_TypeError, "the published table is not a capsule named _SHARED_BORROW_TABLE");
    }
    auto* api = static_cast<const SharedBorrowApi*>(PyCapsule_GetPointer(published.get(), kSharedBorrowCapsule));
    if (api == nullptr) throw PythonError{};
    if (api->version < kSharedBorrowApiVersion) raise(PyExc_TypeError, "the published table has an unknown version");
    // The capsule keeps the table alive for as long as anyone may call it.
    published.release();
    registry_api = api;
}

const SharedBorrowApi* shared_borrow_api() {
    ensure_numpy();
    registry_cache().ensure([] {
        try {
            publish_registry();
        } catch (const PythonError&) {
            raise_wrapping(PyExc_RuntimeError, "Interal borrow checking API error");
        }
    });
    return registry_api;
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

namespace {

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

std::optional<ArrayValues> copy_float64_array(PyObject* obj, int ndim) {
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
    out.values = checked_vector<double>(count);
    const auto* source = static_cast<const double*>(data);
    if (c_order) {
        std::memcpy(out.values.data(), source, count * sizeof(double));
    } else {
        // Only F-contiguous: the columns lie one after the other.
        for (std::uint64_t c = 0; c < out.cols; ++c) {
            for (std::uint64_t r = 0; r < out.rows; ++r) out.values[r * out.cols + c] = source[c * out.rows + r];
        }
    }
    return out;
}

PyObject* new_float64_array(int ndim, npy_intp* dims) {
    return PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_DOUBLE), ndim, dims, nullptr, nullptr, 0,
                                nullptr);
}

}  // namespace orvanum::python

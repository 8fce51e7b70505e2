// Lazy access to NumPy's C API table and the shared array-borrow registry published on NumPy's module.
#define ORVANUM_NUMPY_TABLE_OWNER
#include "python/numpy_bridge.hpp"

#include <mutex>

namespace orvanum::python {

namespace {

OnceCache numpy_cache;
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

class BorrowRegistry {
public:
    int acquire(Extent e, bool exclusive) {
        // Memory without bytes cannot be raced on.
        if (e.lo == e.hi) return 0;
        std::lock_guard lock(mutex_);
        for (const Entry& entry : entries_) {
            if (!overlaps(entry, e)) continue;
            if (exclusive || entry.count == -1) return -1;
        }
        if (!exclusive) {
            for (Entry& entry : entries_) {
                if (entry.lo == e.lo && entry.hi == e.hi && entry.count > 0) {
                    entry.count += 1;
                    return 0;
                }
            }
        }
        entries_.push_back({e.lo, e.hi, exclusive ? -1 : 1});
        return 0;
    }

    void release(Extent e, bool exclusive) {
        if (e.lo == e.hi) return;
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            Entry& entry = entries_[i];
            if (entry.lo != e.lo || entry.hi != e.hi || (entry.count == -1) != exclusive) continue;
            if (exclusive || --entry.count == 0) {
                entry = entries_.back();
                entries_.pop_back();
            }
            return;
        }
    }

private:
    struct Entry {
        std::uintptr_t lo;
        std::uintptr_t hi;
        std::int64_t count;  // -1 exclusive, k > 0 shared k times
    };
    static bool overlaps(const Entry& entry, Extent e) { return entry.lo < e.hi && e.lo < entry.hi; }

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
        return static_cast<BorrowRegistry*>(state)->acquire(extent, exclusive);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -2;
    }
}

void release_with(void* state, PyObject* array, bool exclusive) {
    if (!PyArray_Check(array)) return;
    static_cast<BorrowRegistry*>(state)->release(base_extent(reinterpret_cast<PyArrayObject*>(array)), exclusive);
}

int acquire_shared(void* state, PyObject* array) { return acquire_with(state, array, false); }
void release_shared(void* state, PyObject* array) { release_with(state, array, false); }
int acquire_exclusive(void* state, PyObject* array) { return acquire_with(state, array, true); }
void release_exclusive(void* state, PyObject* array) { release_with(state, array, true); }

OnceCache registry_cache;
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
    registry_cache.ensure([] {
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
    numpy_cache.ensure([] {
        try {
            load_numpy_table();
        } catch (const PythonError&) {
            raise_wrapping(PyExc_ImportError, "Failed to access NumPy array API capsule");
        }
    });
}

bool is_float64_array(PyObject* obj, int ndim) {
    if (!PyArray_Check(obj)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(array) != ndim) return false;
    PyArray_Descr* float64 = PyArray_DescrFromType(NPY_DOUBLE);
    PyArray_Descr* own = PyArray_DESCR(array);
    const bool equivalent = own == float64 || PyArray_EquivTypes(own, float64);
    Py_DECREF(float64);
    return equivalent;
}

bool is_readable_block(PyArrayObject* array) {
    return PyArray_ISALIGNED(array) && (PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array)) &&
           PyArray_DATA(array) != nullptr;
}

ArrayReadBorrow::ArrayReadBorrow(PyObject* array) : api_(shared_borrow_api()), array_(array) {
    const int status = api_->acquire_shared(api_->state, array_);
    if (status == -2) throw PythonError{};
    if (status != 0) raise(PyExc_RuntimeError, "The given array is already borrowed exclusively by another user");
}

ArrayReadBorrow::~ArrayReadBorrow() { api_->release_shared(api_->state, array_); }

PyObject* new_float64_array(int ndim, npy_intp* dims) {
    return PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_DOUBLE), ndim, dims, nullptr, nullptr, 0,
                                nullptr);
}

}  // namespace orvanum::python

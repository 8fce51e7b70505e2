// The process-wide registry of array borrows, published on NumPy's multiarray module for every extension.
#include "python/borrow_registry.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "cluster_feature/checked.hpp"

namespace orvanum::python {

namespace {

struct Extent {
    std::uintptr_t lo;
    std::uintptr_t hi;
};

// The memory of the array's base buffer: the outermost array that the view chain leads to. Two borrows
// whose base buffers overlap refer to the same memory.
Extent base_extent(PyArrayObject* array) {
    PyArrayObject* root = outermost_array(array);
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
        checked_grow(entries_, entries_.size() + 1, "an entry of the shared borrow registry");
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

// A C entry point of every extension that shares the registry, from any thread: guarded like the
// module's own, so that its failures, such as a registry that cannot grow, become Python exceptions.
int acquire_with(void* state, PyObject* array, bool exclusive) {
    int result = -2;
    const int status = guarded_status([&] {
        if (!PyArray_Check(array)) raise(PyExc_TypeError, "only NumPy arrays can be borrowed");
        const Extent extent = base_extent(reinterpret_cast<PyArrayObject*>(array));
        result = static_cast<BorrowRegistry*>(state)->acquire(array, extent, exclusive);
    });
    return status < 0 ? -2 : result;
}

// Reads nothing of the array: its current layout may differ from the one the borrow measured.
void release_with(void* state, PyObject* array, bool exclusive) {
    static_cast<BorrowRegistry*>(state)->release(array, exclusive);
}

int acquire_shared(void* state, PyObject* array) { return acquire_with(state, array, false); }
void release_shared(void* state, PyObject* array) { release_with(state, array, false); }
int acquire_exclusive(void* state, PyObject* array) { return acquire_with(state, array, true); }
void release_exclusive(void* state, PyObject* array) { release_with(state, array, true); }

// Built on first use, not by a static initialiser, which would run before the entry point's processor check.
OnceCache& registry_cache() {
    static OnceCache cache;
    return cache;
}
const SharedBorrowApi* registry_api = nullptr;

// A new T for the rest of the process, or AllocationFailure naming `what_for`.
template <class T, class... Args>
T* new_for_the_process(const char* what_for, Args&&... args) {
    T* made = new (std::nothrow) T{std::forward<Args>(args)...};
    if (made == nullptr) allocation_failure(1, sizeof(T), what_for);
    return made;
}

SharedBorrowApi* make_own_table() {
    auto* registry = new_for_the_process<BorrowRegistry>("the shared borrow registry");
    try {
        return new_for_the_process<SharedBorrowApi>("the shared borrow registry's table", kSharedBorrowApiVersion,
                                                    registry, acquire_shared, release_shared, acquire_exclusive,
                                                    release_exclusive);
    } catch (const std::bad_alloc&) {
        delete registry;
        throw;
    }
}

void publish_registry() {
    // Both live for the rest of the process: other extensions may hold the table's address. A failure
    // to make them leaves nothing behind, and the next call tries again.
    static SharedBorrowApi* own = make_own_table();
    Ref module = check(PyImport_ImportModule(numpy_multiarray_module()));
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

}  // namespace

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

}  // namespace orvanum::python

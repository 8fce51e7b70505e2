// The thin layer between CPython and the binding: references, errors, borrow flags, argument matching, conversions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cluster_feature/checked.hpp"

// The C++ runtime's own interface: abi::__forced_unwind in libstdc++, the thread's exception state.
#include <cxxabi.h>

namespace orvanum::python {

// Thrown when a Python exception is already set; the entry point returns its error value.
struct PythonError {};

// The unwinding that ends a thread (pthread_exit, which CPython before 3.14 calls in a thread that
// attaches while the interpreter finalizes). It runs the thread's destructors and must then go on: a
// handler that keeps it, or a noexcept function it reaches, ends the process. So every catch (...)
// on its way lets it pass first, and the functions it unwinds through are not noexcept. Only
// libstdc++ gives it a type; with another library nothing of this placeholder type is ever thrown.
#if defined(__GLIBCXX__)
using ThreadExit = abi::__forced_unwind;
#else
struct ThreadExit {};
#endif

// Owner of one strong reference. A raw PyObject* elsewhere in the binding is always borrowed.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(p); }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(p_);
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// Takes ownership of a new reference returned by the C API; a null result means an exception is set.
inline Ref check(PyObject* p) {
    if (p == nullptr) throw PythonError{};
    return Ref::steal(p);
}

// Takes ownership of a new reference the binding cannot do without: the host failing to make it is an
// internal fault, reported through the unraisable hook, not an ordinary exception.
// That holds for the results of the ClusterFeature properties (numbers and arrays), the list that
// to_py_list fills and the empty argument tuple of make_native: objects whose creation can fail only
// when the host is out of memory. Every other null result is an ordinary Python error: use check.
inline Ref made(PyObject* p) {
    if (p == nullptr) {
        PyErr_WriteUnraisable(nullptr);
        internal_fault("PyObject pointer is null");
    }
    return Ref::steal(p);
}

inline void check_status(int status) {
    if (status < 0) throw PythonError{};
}

[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PythonError{};
}

// The pending exception as one normalised object (null when none is set); the indicator is cleared.
inline Ref fetch_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return {};
    PyErr_NormalizeException(&type, &value, &traceback);
    // Owned from here on: the type and the traceback go with these, the value is returned.
    const Ref owned_type = Ref::steal(type);
    const Ref owned_traceback = Ref::steal(traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    return Ref::steal(value);
#endif
}

inline void restore_error(Ref exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* value = exc.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// str(obj), or a placeholder when even that fails (used only to describe another error).
inline std::string describe(PyObject* obj) {
    Ref text = Ref::steal(PyObject_Str(obj));
    if (!text) {
        PyErr_Clear();
        return "<unprintable>";
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

// The qualified name of obj's type, as the error messages show it.
inline std::string type_qualname(PyObject* obj) {
    Ref name = check(PyType_GetQualName(Py_TYPE(obj)));
    return describe(name.get());
}

// TypeError "'{type}' object is not an instance of '{expected}'" (for None: "'None' is not an instance of ...").
[[noreturn]] inline void raise_type_mismatch(PyObject* obj, const char* expected) {
    if (obj == Py_None) raise(PyExc_TypeError, std::string("'None' is not an instance of '") + expected + "'");
    std::string message = "'";
    message += type_qualname(obj);
    message += "' object is not an instance of '";
    message += expected;
    message += "'";
    raise(PyExc_TypeError, message);
}

// Replaces the pending exception by `type` "{prefix}: {type of the first}: {its text}", caused by the first.
[[noreturn]] inline void raise_wrapping(PyObject* type, const char* prefix) {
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

// ---- borrow flags ---------------------------------------------------------------------------------

// 0 free, k > 0 held by k shared borrows, -1 held exclusively. Nothing ever waits on a flag.
using BorrowFlag = std::atomic<std::int64_t>;

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag) : flag_(flag) {
        std::int64_t seen = flag_.load(std::memory_order_relaxed);
        do {
            if (seen == -1) raise(PyExc_RuntimeError, "Already mutably borrowed");
        } while (!flag_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed));
    }
    ~SharedBorrow() { flag_.fetch_sub(1, std::memory_order_release); }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
        std::int64_t expected = 0;
        if (!flag_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
            raise(PyExc_RuntimeError, "Already borrowed");
        }
    }
    ~ExclusiveBorrow() { flag_.store(0, std::memory_order_release); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

// Every instance of the three classes: the object header, the native value, then the borrow flag.
template <class T>
struct NativeObject {
    PyObject_HEAD
    T value;
    BorrowFlag borrow_flag;
};

template <class T>
NativeObject<T>* native(PyObject* obj) {
    return reinterpret_cast<NativeObject<T>*>(obj);
}

// A new instance of `type` through object's own creation slot, holding `value` and a free borrow flag.
template <class T>
Ref make_native(PyTypeObject* type, T&& value) {
    Ref obj;
    {
        Ref empty = made(PyTuple_New(0));
        obj = check(PyBaseObject_Type.tp_new(type, empty.get(), nullptr));
    }
    // Nothing between the allocation and these constructions can fail, so the release routine
    // never meets an unconstructed value.
    auto* self = native<T>(obj.get());
    new (&self->value) T(std::move(value));
    new (&self->borrow_flag) BorrowFlag(0);
    return obj;
}

// The release routine of every class: destroy the native value, free the object, drop the type.
template <class T>
void release_native(PyObject* obj) {
    auto* self = native<T>(obj);
    self->value.~T();
    self->borrow_flag.~BorrowFlag();
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

// ---- detaching from the interpreter ---------------------------------------------------------------

// Detaches the calling thread from the interpreter for the guard's scope, so that other threads run
// (and, on a free-threaded build, a stop-the-world pause is not held up). While detached, the thread
// must not touch any Python object or call the C API: no reference counts, no exceptions, no
// allocation through Python. Only C++ data that no Python code can reach may be used.
//
// Attaching again may end the thread, by ThreadExit, when the interpreter is finalizing; the
// destructor lets that pass, and an attach that ended the thread is not repeated while it unwinds.
class Detached {
public:
    Detached() : state_(PyEval_SaveThread()) {}
    ~Detached() noexcept(false) {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
    }
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

    // Attaches for as long as the handlers of signals that arrived take to run, then detaches again.
    // A handler that raised leaves its exception set, and this throws PythonError once detached.
    void check_signals() {
        PyEval_RestoreThread(std::exchange(state_, nullptr));
        const int status = PyErr_CheckSignals();
        state_ = PyEval_SaveThread();
        if (status < 0) throw PythonError{};
    }

private:
    PyThreadState* state_;
};

// ---- one-time process-wide initialisation ---------------------------------------------------------

// Runs an initialiser once per process. A thread that finds another thread initialising detaches from
// the interpreter while it waits, so neither a GIL build nor a free-threaded one can deadlock; a failed
// initialiser leaves the cache empty for the next caller to try again.
class OnceCache {
public:
    template <class Init>
    void ensure(Init&& init) {
        // Once the value is there, one load: callers on hot paths ask again and again.
        if (state_.load(std::memory_order_acquire) == kReady) [[likely]] return;
        ensure_slowly(init);
    }

private:
    template <class Init>
    [[gnu::noinline]] void ensure_slowly(Init& init) {
        for (;;) {
            int state = state_.load(std::memory_order_acquire);
            if (state == kReady) return;
            if (state == kEmpty) {
                std::unique_lock lock(mutex_);
                if (state_.load(std::memory_order_relaxed) != kEmpty) continue;
                state_.store(kBusy, std::memory_order_relaxed);
                owner_ = std::this_thread::get_id();
                lock.unlock();
                try {
                    init();
                } catch (...) {
                    // Also when the thread is ending: the cache must not stay busy for the waiters.
                    finish(kEmpty);
                    throw;
                }
                finish(kReady);
                return;
            }
            if (owner_is_me()) raise(PyExc_RuntimeError, "a process-wide cache was requested while being created");
            // The lock is released before the thread attaches again: the initialiser needs it to finish.
            Detached detached;
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return state_.load(std::memory_order_relaxed) != kBusy; });
        }
    }

    static constexpr int kEmpty = 0;
    static constexpr int kBusy = 1;
    static constexpr int kReady = 2;

    bool owner_is_me() {
        std::lock_guard lock(mutex_);
        return state_.load(std::memory_order_relaxed) == kBusy && owner_ == std::this_thread::get_id();
    }
    void finish(int state) {
        {
            std::lock_guard lock(mutex_);
            owner_ = std::thread::id();
            state_.store(state, std::memory_order_release);
        }
        ready_.notify_all();
    }

    std::atomic<int> state_{kEmpty};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::thread::id owner_;
};

// ---- argument matching ----------------------------------------------------------------------------

// The parameters of one callable: its qualified name for messages, its parameter names in positional
// order, and how many of the leading ones are required.
struct Signature {
    const char* function;
    std::span<const char* const> names;
    std::size_t required;
};

// Matches positional values and (name, value) keyword pairs, in the caller's order, to the parameters.
// out[i] stays empty for a parameter left out.
void match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     std::span<const std::pair<PyObject*, PyObject*>> keywords, std::span<Ref> out);

// For tp_new: a positional tuple and an optional keyword dict.
void match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<Ref> out);

// For METH_FASTCALL | METH_KEYWORDS: the vector, its positional count and the keyword-name tuple.
void match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<Ref> out);

// ---- conversions ----------------------------------------------------------------------------------

std::uint64_t to_u64(PyObject* obj);
double to_f64(PyObject* obj);
// The UTF-8 text of a str; the view lives as long as the object.
std::string_view to_utf8(PyObject* obj);

// Converts one declared parameter: a failure whose type is exactly TypeError is replaced by a new
// TypeError "argument '{name}': {message}" that takes over the first error's cause; others pass unchanged.
[[noreturn]] void reraise_with_argument_prefix(const char* name);

template <class Convert>
auto convert_argument(const char* name, Convert&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (const PythonError&) {
        reraise_with_argument_prefix(name);
    }
}

// ---- the boundary ---------------------------------------------------------------------------------

// Creates the internal-fault exception type; called by the module's exec step.
int init_internal_fault_type();

// The internal-fault exception type (borrowed), or null before init_internal_fault_type succeeded.
PyObject* internal_fault_type();

// Writes the fault's text to standard error, then raises the internal-fault exception carrying it.
void set_internal_fault(const char* text);

// Inside a catch block: turns the active C++ exception into the matching Python exception.
void set_error_from_current_exception() noexcept;

// Obtains, while memory is still there, the per-thread state that a first exception or a first cluster
// feature update would otherwise allocate on the spot: the C++ runtime's exception state and the
// module's own thread-local storage. For a library loaded at run time both are allocated on a thread's
// first access, and a failure to allocate them ends the process; so a thread that meets a failed
// allocation first, and reports it by throwing, would end the process instead of raising MemoryError.
// Called by the module's import and, for every other thread, at each entry point, where it costs a
// few instructions once the state is there.
void prepare_thread() noexcept;

// Runs body at a C entry point: no C++ exception crosses into CPython, only the ThreadExit that
// ends the thread. Prepares the calling thread first (prepare_thread).
template <class Body>
PyObject* guarded(Body&& body) {
    prepare_thread();
    try {
        return body();
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Runs body, which returns nothing, at a C entry point whose failure value is -1. Not noexcept, like
// guarded: a ThreadExit passes.
template <class Body>
int guarded_status(Body&& body) {
    // The pointer only tells success from failure; nothing reads or owns it.
    PyObject* done = guarded([&]() -> PyObject* {
        body();
        return Py_None;
    });
    return done == nullptr ? -1 : 0;
}

}  // namespace orvanum::python

// Argument matching, argument conversion and the translation of C++ failures into Python exceptions.
#include "python/binding.hpp"

#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

#include "cluster_feature/checked.hpp"
#include "cluster_feature/vvv.hpp"

// libstdc++ declares the thread's exception state in <cxxabi.h>; libc++abi exports the same function
// without declaring it there.
#if !defined(__GLIBCXX__)
namespace __cxxabiv1 {
struct __cxa_eh_globals;
extern "C" __cxa_eh_globals* __cxa_get_globals();
}  // namespace __cxxabiv1
#endif

namespace orvanum::python {

namespace {

constexpr const char* kKeywordArguments = "the keyword arguments";

std::string argument_count_message(const Signature& sig, Py_ssize_t given) {
    const std::string function = sig.function;
    const std::string max = std::to_string(sig.names.size());
    const std::string n = std::to_string(given);
    if (sig.required == sig.names.size()) {
        return function + " takes " + max + " positional arguments but " + n + " were given";
    }
    return function + " takes from " + std::to_string(sig.required) + " to " + max + " positional arguments but " +
           n + " were given";
}

}  // namespace

void match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     std::span<const std::pair<PyObject*, PyObject*>> keywords, std::span<Ref> out) {
    const auto count = static_cast<Py_ssize_t>(sig.names.size());
    if (nargs > count) raise(PyExc_TypeError, argument_count_message(sig, nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = Ref::borrow(args[i]);

    for (const auto& [name, value] : keywords) {
        if (!PyUnicode_Check(name)) raise(PyExc_TypeError, "keywords must be strings");
        std::size_t index = 0;
        while (index < sig.names.size() && PyUnicode_CompareWithASCIIString(name, sig.names[index]) != 0) ++index;
        if (index == sig.names.size()) {
            raise(PyExc_TypeError,
                  std::string(sig.function) + " got an unexpected keyword argument '" + describe(name) + "'");
        }
        if (out[index]) {
            raise(PyExc_TypeError,
                  std::string(sig.function) + " got multiple values for argument '" + sig.names[index] + "'");
        }
        out[index] = Ref::borrow(value);
    }

    for (std::size_t i = 0; i < sig.required; ++i) {
        if (!out[i]) {
            raise(PyExc_TypeError,
                  std::string(sig.function) + " missing 1 required positional argument: '" + sig.names[i] + "'");
        }
    }
}

void match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<Ref> out) {
    // The keyword pairs are held strongly: another thread could change a dict it shares with this call.
    std::vector<Ref> owned;
    std::vector<std::pair<PyObject*, PyObject*>> keywords;
    if (kwargs != nullptr) {
        // No exception may leave the critical section: a failure is kept and thrown after its end.
        std::optional<AllocationFailure> failure;
#ifdef Py_BEGIN_CRITICAL_SECTION
        Py_BEGIN_CRITICAL_SECTION(kwargs);
#endif
        try {
            // The dict cannot change while it is locked (or, with the GIL, while no Python code runs),
            // so the pushes below stay within this room.
            checked_reserve(owned, 2 * static_cast<std::uint64_t>(PyDict_GET_SIZE(kwargs)), kKeywordArguments);
            Py_ssize_t pos = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                owned.push_back(Ref::borrow(key));
                owned.push_back(Ref::borrow(value));
            }
        } catch (const AllocationFailure& failed) {
            failure = failed;
        }
#ifdef Py_BEGIN_CRITICAL_SECTION
        Py_END_CRITICAL_SECTION();
#endif
        if (failure) throw *failure;
        checked_reserve(keywords, owned.size() / 2, kKeywordArguments);
        for (std::size_t i = 0; i < owned.size(); i += 2) keywords.emplace_back(owned[i].get(), owned[i + 1].get());
    }
    match_arguments(sig, PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args), keywords, out);
}

void match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<Ref> out) {
    std::vector<std::pair<PyObject*, PyObject*>> keywords;
    if (kwnames != nullptr) {
        const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
        checked_reserve(keywords, static_cast<std::uint64_t>(n), kKeywordArguments);
        for (Py_ssize_t i = 0; i < n; ++i) keywords.emplace_back(PyTuple_GET_ITEM(kwnames, i), args[nargs + i]);
    }
    match_arguments(sig, args, nargs, keywords, out);
}

std::uint64_t to_u64(PyObject* obj) {
    Ref index;
    if (!PyLong_Check(obj)) {
        index = check(PyNumber_Index(obj));
        obj = index.get();
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    return static_cast<std::uint64_t>(value);
}

double to_f64(PyObject* obj) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
    return value;
}

std::string_view to_utf8(PyObject* obj) {
    if (!PyUnicode_Check(obj)) raise_type_mismatch(obj, "str");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) throw PythonError{};
    return {utf8, static_cast<std::size_t>(size)};
}

void reraise_with_argument_prefix(const char* name) {
    if (!PyErr_Occurred()) throw PythonError{};
    Ref first = fetch_error();
    // Only TypeError itself is prefixed; its subclasses and every other type pass unchanged.
    if (Py_TYPE(first.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        restore_error(std::move(first));
        throw PythonError{};
    }
    const std::string message = std::string("argument '") + name + "': " + describe(first.get());
    Ref text = check(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    Ref replacement = check(PyObject_CallOneArg(PyExc_TypeError, text.get()));
    // The first error's own cause carries over; the first error itself is not chained.
    if (PyObject* cause = PyException_GetCause(first.get())) PyException_SetCause(replacement.get(), cause);
    first = Ref();
    PyErr_SetObject(PyExc_TypeError, replacement.get());
    throw PythonError{};
}

namespace {

std::atomic<PyObject*> stored_internal_fault_type{nullptr};

}  // namespace

int init_internal_fault_type() {
    if (internal_fault_type() != nullptr) return 0;
    // Derived from BaseException, not Exception: a broken invariant is a defect of this module, not a
    // failure of the caller's input, so an `except Exception` written for ordinary errors must not
    // swallow it and carry on with a result that cannot be trusted.
    Ref created = Ref::steal(PyErr_NewExceptionWithDoc(
        "orvanum.InternalFault", "A broken internal invariant of orvanum; the call that met it was abandoned.",
        PyExc_BaseException, nullptr));
    if (!created) return -1;
    PyObject* expected = nullptr;
    // The stored type lives for the rest of the process; a thread that lost the race drops its own.
    if (stored_internal_fault_type.compare_exchange_strong(expected, created.get(), std::memory_order_acq_rel)) {
        created.release();
    }
    return 0;
}

PyObject* internal_fault_type() { return stored_internal_fault_type.load(std::memory_order_acquire); }

void set_internal_fault(const char* text) {
    PySys_FormatStderr("%s\n", text);
    PyObject* type = internal_fault_type();
    PyErr_SetString(type != nullptr ? type : PyExc_SystemError, text);
}

namespace {

// Constant-initialised, with no destructor: reading it needs no guard and registers nothing.
constinit thread_local bool thread_prepared = false;

[[gnu::cold, gnu::noinline]] void prepare_thread_first_time() noexcept {
    // libstdc++ declares the function const, so a call whose result goes unused could be left out:
    // the empty asm statement uses it.
    abi::__cxa_eh_globals* globals = abi::__cxa_get_globals();
    asm volatile("" : : "r"(globals));
    // The deviation buffer of the cluster feature updates is the module's one thread-local object
    // with a destructor: touching it registers the destructor, an allocation of the C library.
    VVV::prepare_updates(0);
    thread_prepared = true;
}

}  // namespace

// Reading the flag is the thread's first use of the module's thread-local block, which allocates it.
void prepare_thread() noexcept {
    if (!thread_prepared) [[unlikely]] prepare_thread_first_time();
}

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const AllocationFailure& failure) {
        // Still a MemoryError, now saying what could not be had.
        PyErr_SetString(PyExc_MemoryError, failure.what());
    } catch (const std::bad_alloc&) {
        // Every allocation of the module says what it was for; this one comes from elsewhere, such as
        // a library that the module's call ran. A fixed text: memory is short.
        PyErr_SetString(PyExc_MemoryError, "could not allocate memory");
    } catch (const InternalFault& fault) {
        set_internal_fault(fault.what());
    } catch (const std::exception& other) {
        set_internal_fault(other.what());
    } catch (...) {
        set_internal_fault("unknown C++ exception");
    }
}

}  // namespace orvanum::python

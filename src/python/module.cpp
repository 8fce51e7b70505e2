// The module _orvanum: its entry point, its exec step and the creation of the class types.
#include <array>
#include <atomic>
#include <iterator>
#include <string>

#include "cluster_feature/checked.hpp"
#include "distance/vector_distance.hpp"
#include "python/class_types.hpp"

namespace orvanum::python {

namespace {

std::array<std::atomic<PyObject*>, std::size(kClasses)> class_types{};

// The stored type object of a class, built from its PyType_Spec on the first request.
PyTypeObject* request_class_type(ClassId id) {
    std::atomic<PyObject*>& slot = class_types[static_cast<std::size_t>(id)];
    PyObject* stored = slot.load(std::memory_order_acquire);
    if (stored != nullptr) return reinterpret_cast<PyTypeObject*>(stored);
    Ref created = check(PyType_FromSpec(class_entry(id).spec));
    // Two first requests at once may each build a type; the one stored first serves both, and the
    // other is released here.
    if (!slot.compare_exchange_strong(stored, created.get(), std::memory_order_acq_rel)) {
        return reinterpret_cast<PyTypeObject*>(stored);
    }
    // The stored type lives for the rest of the process.
    return reinterpret_cast<PyTypeObject*>(created.release());
}

// Adds `name` to the module's __all__ (creating the list when absent), then sets the attribute.
void add_to_module(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        all = check(PyList_New(0));
        check_status(PyObject_SetAttrString(module, "__all__", all.get()));
    } else if (!PyList_Check(all.get())) {
        raise(PyExc_TypeError, "`__all__` must be a list");
    }
    Ref entry = check(PyUnicode_FromString(name));
    check_status(PyList_Append(all.get(), entry.get()));
    check_status(PyObject_SetAttrString(module, name, value));
}

int module_exec(PyObject* module) {
    return guarded_status([&] {
        // CPython always passes a module here; the check keeps the exec step safe for any other caller.
        if (!PyModule_Check(module)) raise(PyExc_TypeError, "the exec step needs a module object");
        check_status(init_internal_fault_type());
        for (const ClassEntry& c : kClasses) {
            add_to_module(module, short_name(c.id), reinterpret_cast<PyObject*>(class_type_for_exec(c.id)));
        }
        // The project version of CMakeLists.txt, passed by the build.
        Ref version = check(PyUnicode_FromString(ORVANUM_VERSION));
        add_to_module(module, "__version__", version.get());
        // Published for except clauses; __all__ stays the four names of the classes and the version.
        check_status(PyModule_AddObjectRef(module, "InternalFault", internal_fault_type()));
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, (void*)module_exec},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
#ifdef Py_mod_multiple_interpreters
    // The class types and caches are process-wide, so they cannot serve a second interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_orvanum",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyTypeObject* class_type_for_exec(ClassId id) { return request_class_type(id); }

PyTypeObject* class_type(ClassId id) {
    try {
        return request_class_type(id);
    } catch (const PythonError&) {
        PyErr_WriteUnraisable(nullptr);
        internal_fault(std::string("failed to create type object for `") + short_name(id) + "`");
    }
}

}  // namespace orvanum::python

// The kernels are chosen here, once, by what the processor has: every later build uses that choice.
PyMODINIT_FUNC PyInit__orvanum(void) {
    orvanum::choose_kernels();
    return PyModuleDef_Init(&orvanum::python::module_def);
}

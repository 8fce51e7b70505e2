// The module _orvanum: its entry point, its exec step and the creation of the class types.
#include <array>
#include <string>

#include "cluster_feature/checked.hpp"
#include "python/class_types.hpp"

namespace orvanum::python {

namespace {

const ClassDescription& description(ClassId id) {
    switch (id) {
        case ClassId::orvane: return orvane_class();
        case ClassId::cf_tree: return cf_tree_class();
        case ClassId::cluster_feature: break;
    }
    return cluster_feature_class();
}

PyObject* create_class_type(const ClassDescription& d) {
    std::array<PyType_Slot, 8> slots{};
    std::size_t n = 0;
    slots[n++] = {Py_tp_doc, const_cast<char*>(d.doc)};
    bool has_constructor = false;
    if (d.constructor != nullptr) {
        slots[n++] = {Py_tp_new, (void*)d.constructor};
        has_constructor = true;
    }
    slots[n++] = {Py_tp_repr, (void*)d.repr};
    if (d.methods != nullptr) slots[n++] = {Py_tp_methods, (void*)d.methods};
    slots[n++] = {Py_tp_getset, (void*)d.properties};
    slots[n++] = {Py_tp_base, (void*)&PyBaseObject_Type};
    slots[n++] = {Py_tp_dealloc, (void*)d.release};
    slots[n++] = {0, nullptr};

    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (!has_constructor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

    // The type may keep pointing at its name, so the name lives as long as the process.
    auto* name = new std::string(std::string("orvanum.") + d.short_name);
    PyType_Spec spec = {
        .name = name->c_str(),
        .basicsize = static_cast<int>(d.basic_size),
        .itemsize = 0,
        .flags = flags,
        .slots = slots.data(),
    };
    return PyType_FromSpec(&spec);
}

std::array<std::atomic<PyObject*>, 3> class_types{};

PyTypeObject* request_class_type(ClassId id) {
    std::atomic<PyObject*>& slot = class_types[static_cast<std::size_t>(id)];
    PyObject* stored = slot.load(std::memory_order_acquire);
    if (stored != nullptr) return reinterpret_cast<PyTypeObject*>(stored);
    PyObject* created = create_class_type(description(id));
    if (created == nullptr) return nullptr;
    // Two first requests at once may each build a type; the one stored first serves both.
    if (!slot.compare_exchange_strong(stored, created, std::memory_order_acq_rel)) {
        Py_DECREF(created);
        return reinterpret_cast<PyTypeObject*>(stored);
    }
    return reinterpret_cast<PyTypeObject*>(created);
}

// Adds `name` to the module's __all__ (creating the list when absent), then sets the attribute.
int add_to_module(PyObject* module, const char* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr) return -1;
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return -1;
        }
    } else if (!PyList_Check(all)) {
        Py_DECREF(all);
        PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
        return -1;
    }
    PyObject* entry = PyUnicode_FromString(name);
    const int appended = entry == nullptr ? -1 : PyList_Append(all, entry);
    Py_XDECREF(entry);
    Py_DECREF(all);
    if (appended < 0) return -1;
    return PyObject_SetAttrString(module, name, value);
}

int module_exec(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "the exec step needs a module object");
        return -1;
    }
    if (init_internal_fault_type() < 0) return -1;
    static constexpr std::array<std::pair<ClassId, const char*>, 3> published = {{
        {ClassId::orvane, "Orvane"},
        {ClassId::cf_tree, "CFTree"},
        {ClassId::cluster_feature, "ClusterFeature"},
    }};
    for (const auto& [id, name] : published) {
        PyTypeObject* type = class_type_for_exec(id);
        if (type == nullptr) return -1;
        if (add_to_module(module, name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
    }
    PyObject* version = PyUnicode_FromString("0.1.0");
    if (version == nullptr) return -1;
    const int added = add_to_module(module, "__version__", version);
    Py_DECREF(version);
    return added;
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
    PyTypeObject* type = request_class_type(id);
    if (type != nullptr) return type;
    PyErr_WriteUnraisable(nullptr);
    internal_fault(std::string("failed to create type object for `") + description(id).short_name + "`");
}

}  // namespace orvanum::python

#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
// The vector code needs AVX2 and FMA. The entry point asks the processor for them before anything
// compiled for them runs: it and the check are compiled for baseline x86-64 and call only functions
// outside this module. Static initialisers would run even earlier, when the library is loaded, so
// the module has none of its own.

namespace {

// The instruction sets this processor lacks of those the build needs, or null when it has them all.
[[gnu::target("no-avx")]] const char* missing_instruction_sets() {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    const bool fma = __builtin_cpu_supports("fma");
    if (avx2 && fma) return nullptr;
    if (!avx2 && !fma) return "AVX2 and FMA";
    return avx2 ? "FMA" : "AVX2";
}

}  // namespace

// PyMODINIT_FUNC spelled out, so that the target attribute can stand before the declaration.
extern "C" {
[[gnu::target("no-avx")]] Py_EXPORTED_SYMBOL PyObject* PyInit__orvanum(void) {
    if (const char* missing = missing_instruction_sets()) {
        PyErr_Format(PyExc_ImportError,
                     "this build of orvanum needs an x86-64 processor with AVX2 and FMA, and this processor "
                     "has no %s; build a portable one with: CMAKE_ARGS=-DORVANUM_PORTABLE=ON pip install .",
                     missing);
        return nullptr;
    }
    return PyModuleDef_Init(&orvanum::python::module_def);
}
}
#else
PyMODINIT_FUNC PyInit__orvanum(void) { return PyModuleDef_Init(&orvanum::python::module_def); }
#endif

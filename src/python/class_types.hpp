// The three class types: their names, their specifications, their process-wide type objects and receiver checks.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "python/binding.hpp"

namespace orvanum::python {

enum class ClassId : std::size_t { orvane = 0, cf_tree = 1, cluster_feature = 2 };

// Each class's type spec: a static slot table and PyType_Spec in the class's own file.
extern PyType_Spec orvane_spec;
extern PyType_Spec cf_tree_spec;
extern PyType_Spec cluster_feature_spec;

// Type names are the module word, a dot and the short name, so CPython reports __module__ "orvanum"
// and __name__ the short name.
inline constexpr std::string_view kModuleWord = "orvanum.";

// The classes in the order the module publishes them; row k is the class of ClassId k.
struct ClassEntry {
    ClassId id;
    const char* type_name;
    PyType_Spec* spec;
};
inline constexpr ClassEntry kClasses[] = {
    {ClassId::orvane, "orvanum.Orvane", &orvane_spec},
    {ClassId::cf_tree, "orvanum.CFTree", &cf_tree_spec},
    {ClassId::cluster_feature, "orvanum.ClusterFeature", &cluster_feature_spec},
};

constexpr bool classes_are_well_formed() {
    for (std::size_t i = 0; i < std::size(kClasses); ++i) {
        if (static_cast<std::size_t>(kClasses[i].id) != i) return false;
        if (!std::string_view(kClasses[i].type_name).starts_with(kModuleWord)) return false;
    }
    return true;
}
static_assert(classes_are_well_formed(), "row k of kClasses must be the class of ClassId k, named orvanum.<name>");

constexpr const ClassEntry& class_entry(ClassId id) { return kClasses[static_cast<std::size_t>(id)]; }
constexpr const char* type_name(ClassId id) { return class_entry(id).type_name; }
constexpr const char* short_name(ClassId id) { return type_name(id) + kModuleWord.size(); }

// The type object of a class, created on first request and kept for the process. A failure outside the
// module's exec step is an internal fault; class_type_for_exec raises the Python exception instead.
PyTypeObject* class_type(ClassId id);
PyTypeObject* class_type_for_exec(ClassId id);

// The receiver of a property, method or text form, checked to be an instance of its class.
template <class T>
NativeObject<T>* receiver(PyObject* self, ClassId id) {
    PyTypeObject* type = class_type(id);
    if (self == nullptr || !PyObject_TypeCheck(self, type)) {
        raise_type_mismatch(self == nullptr ? Py_None : self, short_name(id));
    }
    return native<T>(self);
}

}  // namespace orvanum::python

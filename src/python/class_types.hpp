// The three class types: their descriptions, their process-wide type objects and receiver checks.
#pragma once

#include "python/binding.hpp"

namespace orvanum::python {

enum class ClassId : int { orvane = 0, cf_tree = 1, cluster_feature = 2 };

// What create_class_type turns into a heap type. The tables are static and end with their sentinels.
struct ClassDescription {
    const char* short_name;
    const char* doc;
    Py_ssize_t basic_size;
    destructor release;
    newfunc constructor;  // null: the class cannot be instantiated from Python
    reprfunc repr;
    PyMethodDef* methods;  // null: no methods
    PyGetSetDef* properties;
};

// Provided by the file of each class.
const ClassDescription& orvane_class();
const ClassDescription& cf_tree_class();
const ClassDescription& cluster_feature_class();

// The type object of a class, created on first request and kept for the process. A failure outside the
// module's exec step is an internal fault; class_type_for_exec returns null with the exception set.
PyTypeObject* class_type(ClassId id);
PyTypeObject* class_type_for_exec(ClassId id);

// The receiver of a property, method or text form, checked to be an instance of its class.
template <class T>
NativeObject<T>* receiver(PyObject* self, ClassId id) {
    PyTypeObject* type = class_type(id);
    if (self == nullptr || !PyObject_TypeCheck(self, type)) {
        raise_type_mismatch(self == nullptr ? Py_None : self,
                            id == ClassId::orvane    ? "Orvane"
                            : id == ClassId::cf_tree ? "CFTree"
                                                     : "ClusterFeature");
    }
    return native<T>(self);
}

}  // namespace orvanum::python

// The class Orvane: its constructor with option parsing and dispatch, its properties and text form.
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "python/build_units.hpp"
#include "python/class_types.hpp"
#include "python/dispatch.hpp"
#include "python/numpy_bridge.hpp"
#include "python/text_format.hpp"

namespace orvanum::python {

// Two nested with_row calls turn the run-time feature and distance kinds into compile-time row
// kinds, so each pair reaches its own build_for instantiation, while absorption stays a run-time
// argument. For example, feature "vvi" (value 1) with distance "manhattan" (value 1) runs
// build_for<FeatureKind::vvi, DistanceKind::manhattan>. A value outside a table ends in
// index_fault inside with_row.
PyOrvane dispatch_build(FeatureKind feature, DistanceKind distance, DistanceKind absorption, const BuildInput& input) {
    return with_row<kFeatures>(feature, [&](const auto& f) {
        return with_row<kDistances>(distance, [&](const auto& d) {
            return build_for<kRowKind<decltype(f)>, kRowKind<decltype(d)>>(absorption, input);
        });
    });
}

namespace {

using OrvaneObject = NativeObject<PyOrvane>;

// The order of these names fixes the slots of arg below: arg[0] is data, and so on up to arg[6],
// feature.
constexpr const char* kParameterNames[] = {"data",     "capacity",   "maxleaves", "threshold",
                                           "distance", "absorption", "feature"};
constexpr Signature kSignature = {"Orvane.__new__()", kParameterNames, 1};

// Takes the arguments, converts only those that were given, copies data as a 2-D float64 array,
// checks it, parses the three option texts, builds with the thread detached, and wraps the result
// in a new object of `type`.
PyObject* orvane_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::array<Ref, 7> arg;
        match_arguments(kSignature, args, kwargs, arg);

        std::uint64_t capacity = 32;
        std::uint64_t max_leaves = 1000;
        double threshold = 0.0;
        std::string_view distance_text = "euclidean";
        std::string_view absorption_text = "euclidean";
        std::string_view feature_text = "vii";
        // An argument that was not passed leaves its default from the lines above in place.
        if (arg[1]) capacity = convert_argument("capacity", [&] { return to_u64(arg[1].get()); });
        if (arg[2]) max_leaves = convert_argument("maxleaves", [&] { return to_u64(arg[2].get()); });
        if (arg[3]) threshold = convert_argument("threshold", [&] { return to_f64(arg[3].get()); });
        if (arg[4]) distance_text = convert_argument("distance", [&] { return to_utf8(arg[4].get()); });
        if (arg[5]) absorption_text = convert_argument("absorption", [&] { return to_utf8(arg[5].get()); });
        if (arg[6]) feature_text = convert_argument("feature", [&] { return to_utf8(arg[6].get()); });

        PyObject* data = arg[0].get();
        // Returns nothing for an object that is not an ndarray, has other than two dimensions or
        // has a non-float64 dtype. Each of these cases is reported as a type mismatch against
        // "ndarray".
        std::optional<ArrayValues> copied = copy_float64_array(data, 2, "the copy of the data");
        if (!copied) raise_type_mismatch(data, "ndarray");
        ValueBuffer buffer = std::move(copied->values);
        const std::uint64_t cols = copied->cols;
        // A shape with no values, such as (0, 3) or (5, 0), gives an empty buffer, so this one
        // check covers both zero rows and zero columns.
        if (buffer.empty()) raise(PyExc_ValueError, "data must not be empty");
        // A leaf limit of 0 can never be met once a row is in.
        if (max_leaves == 0) raise(PyExc_ValueError, "maxleaves must be at least 1");

        // Parsed only after the data has been accepted, so a bad data argument is reported before
        // an unknown option text.
        const DistanceKind distance = parse_distance(distance_text);
        const DistanceKind absorption = parse_distance(absorption_text);
        const FeatureKind feature = parse_feature(feature_text);

        // Nothing of Python is held across the build: a thread that the interpreter ends when it
        // attaches again unwinds without touching a Python object.
        arg = {};
        PyOrvane result;
        std::exception_ptr failure;
        {
            // The build reads only its own buffer and tree, so other threads run meanwhile. Its
            // failures are kept until the thread is attached again.
            Detached detached;
            // ThreadExit passes through at once. Any other exception is kept and rethrown only
            // after Detached has ended, so Python errors are raised while the thread is attached
            // again.
            try {
                result = dispatch_build(feature, distance, absorption,
                                        {buffer, cols, capacity, max_leaves, threshold, detached});
            } catch (ThreadExit&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const RebuildStalled&) {
                raise_rebuild_stalled(max_leaves);
            }
        }
        // Frees the copied data before the Python object is allocated.
        buffer = {};
        return make_native(type, std::move(result)).release();
    });
}

// Checks that self is an Orvane and holds a shared borrow of its flag while `read` runs. The Ref
// it returns is handed to the caller as a new reference.
template <class Read>
PyObject* read_orvane(PyObject* self, Read&& read) {
    return guarded([&]() -> PyObject* {
        OrvaneObject* obj = receiver<PyOrvane>(self, ClassId::orvane);
        SharedBorrow borrow(obj->borrow_flag);
        return read(obj->value).release();
    });
}

PyObject* get_leaf_clusters(PyObject* self, void*) {
    // to_py_list consumes its records, so each read works on a copy: every access gives a new list
    // of new ClusterFeature objects.
    return read_orvane(self, [](const PyOrvane& o) { return to_py_list(copy_records(o.leaf_clusters)); });
}

PyObject* get_num_clusters(PyObject* self, void*) {
    return read_orvane(self, [](const PyOrvane& o) {
        return check(PyLong_FromUnsignedLongLong(o.leaf_clusters.size()));
    });
}

PyObject* get_rebuild_count(PyObject* self, void*) {
    return read_orvane(self, [](const PyOrvane& o) { return check(PyLong_FromUnsignedLongLong(o.rebuild_count)); });
}

PyObject* get_overall_variance(PyObject* self, void*) {
    return read_orvane(self, [](const PyOrvane& o) { return check(PyFloat_FromDouble(o.overall_variance)); });
}

PyObject* repr(PyObject* self) {
    return read_orvane(self, [](const PyOrvane& o) {
        std::string text = "Orvane(clusters=";
        append_integer(text, o.leaf_clusters.size());
        text += ", rebuilds=";
        append_integer(text, o.rebuild_count);
        text += ", variance=";
        append_four_decimals(text, o.overall_variance);
        text += ')';
        return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

// No setter is given, so assigning to any of these properties raises AttributeError.
PyGetSetDef properties[] = {
    {"leaf_clusters", get_leaf_clusters, nullptr, "", nullptr},
    {"num_clusters", get_num_clusters, nullptr, "", nullptr},
    {"rebuild_count", get_rebuild_count, nullptr, "", nullptr},
    {"overall_variance", get_overall_variance, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The doc's first line, followed by "--" and an empty line, is the form from which CPython derives
// __text_signature__.
PyType_Slot slots[] = {
    {Py_tp_doc, (void*)"Orvane(data, capacity=32, maxleaves=1000, threshold=0.0, distance=\"euclidean\", "
                       "absorption=\"euclidean\", feature=\"vii\")\n"
                       "--\n"
                       "\n"
                       "High-level ORVANE clustering wrapper."},
    {Py_tp_new, (void*)orvane_new},
    {Py_tp_repr, (void*)repr},
    {Py_tp_getset, (void*)properties},
    {Py_tp_base, (void*)&PyBaseObject_Type},
    {Py_tp_dealloc, (void*)release_native<PyOrvane>},
    {0, nullptr},
};

}  // namespace

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed. Each instance is the NativeObject
// wrapper that holds a PyOrvane.
PyType_Spec orvane_spec = {
    .name = type_name(ClassId::orvane),
    .basicsize = sizeof(OrvaneObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = slots,
};

}  // namespace orvanum::python

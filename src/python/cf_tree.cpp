// The class CFTree: an incremental tree with the euclidean measure, its insert, properties and text form.
#include "python/cf_tree.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "distance/euclidean.hpp"
#include "python/borrow_registry.hpp"
#include "python/class_types.hpp"
#include "python/numpy_bridge.hpp"
#include "python/options.hpp"
#include "python/text_format.hpp"

namespace orvanum::python {

namespace {

template <CFModel CF>
using EuclideanTree = CFTree<CF, CentroidEuclideanDistance, CentroidEuclideanDistance>;

// One alternative per row of the feature table, in row order.
template <class Table>
struct TreeAlternatives;
template <class... Row>
struct TreeAlternatives<std::tuple<Row...>> {
    using type = std::variant<EuclideanTree<RowEngine<Row>>...>;
};
using CFTreeVariant = TreeAlternatives<TableType<kFeatures>>::type;

struct PyCFTree {
    CFTreeVariant tree;
    // Set when an insert met a fault (a broken invariant): from then on the tree cannot be trusted, so
    // every use is refused rather than exposing it. A tree that an insert left half-changed says so
    // itself (whole()).
    std::atomic<bool> broken{false};

    explicit PyCFTree(CFTreeVariant&& t) : tree(std::move(t)) {}
    PyCFTree(PyCFTree&& other) noexcept : tree(std::move(other.tree)), broken(other.broken.load()) {}
};

using CFTreeObject = NativeObject<PyCFTree>;

constexpr const char* kConstructorNames[] = {"dim", "capacity", "maxleaves", "threshold", "feature"};
constexpr Signature kConstructorSignature = {"CFTree.__new__()", kConstructorNames, 1};
constexpr const char* kInsertNames[] = {"point"};
constexpr Signature kInsertSignature = {"CFTree.insert()", kInsertNames, 1};

// Refuses a tree that an earlier failed insert may have left half-changed. Called with the tree's
// borrow held, so it sees the marks of any insert that finished before the borrow was taken.
void refuse_if_broken(const CFTreeObject* obj) {
    const bool whole = std::visit([](const auto& tree) { return tree.whole(); }, obj->value.tree);
    if (!whole || obj->value.broken.load(std::memory_order_acquire)) {
        raise(PyExc_RuntimeError, "this CFTree is unusable: an earlier insert failed while changing the tree");
    }
}

CFTreeVariant make_tree(FeatureKind feature, std::uint64_t dim, std::uint64_t capacity, std::uint64_t max_leaves,
                        double threshold) {
    return with_row<kFeatures>(feature, [&](const auto& row) {
        using Tree = EuclideanTree<RowEngine<decltype(row)>>;
        return CFTreeVariant(std::in_place_type<Tree>, dim, capacity, max_leaves, threshold);
    });
}

PyObject* cf_tree_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::array<Ref, 5> arg;
        match_arguments(kConstructorSignature, args, kwargs, arg);
        std::uint64_t capacity = 32;
        std::uint64_t max_leaves = 1000;
        double threshold = 0.0;
        std::string_view feature_text = "vii";
        const std::uint64_t dim = convert_argument("dim", [&] { return to_u64(arg[0].get()); });
        if (arg[1]) capacity = convert_argument("capacity", [&] { return to_u64(arg[1].get()); });
        if (arg[2]) max_leaves = convert_argument("maxleaves", [&] { return to_u64(arg[2].get()); });
        if (arg[3]) threshold = convert_argument("threshold", [&] { return to_f64(arg[3].get()); });
        if (arg[4]) feature_text = convert_argument("feature", [&] { return to_utf8(arg[4].get()); });
        // A leaf limit of 0 can never be met once a point is in.
        if (max_leaves == 0) raise(PyExc_ValueError, "maxleaves must be at least 1");
        const FeatureKind feature = parse_feature(feature_text);
        PyCFTree value(make_tree(feature, dim, capacity, max_leaves, threshold));
        return make_native(type, std::move(value)).release();
    });
}

// ---- insert ---------------------------------------------------------------------------------------

constexpr const char* kPointCopy = "the copy of the point";

ValueBuffer point_from_sequence(PyObject* obj) {
    if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "a str cannot be taken as a sequence of numbers");
    if (!PySequence_Check(obj)) raise_type_mismatch(obj, "Sequence");
    ValueBuffer point;
    const Py_ssize_t reported = PySequence_Size(obj);
    if (reported < 0) {
        // A length that cannot be had is only a hint lost, but an exception that is no error of the
        // sequence, such as the KeyboardInterrupt of a signal handler run meanwhile, ends the insert.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonError{};
        PyErr_Clear();
    } else {
        // A length that cannot be reserved is only a hint lost: the items still arrive one by one.
        try {
            checked_reserve(point, static_cast<std::uint64_t>(reported));
        } catch (const std::bad_alloc&) {
        }
    }
    Ref iterator = check(PyObject_GetIter(obj));
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        const double value = to_f64(item.get());
        checked_grow(point, point.size() + 1, kPointCopy);
        point.push_back(value);
    }
    if (PyErr_Occurred()) throw PythonError{};
    return point;
}

// Obtains what converting `obj` needs before the tree is borrowed: NumPy's C API and, for an array,
// the shared borrow registry. Obtaining them the first time runs Python code, and with it other threads,
// which must not find the tree borrowed by an insert that is only waiting for them.
void prepare_conversion(PyObject* obj) {
    ensure_numpy();
    if (PyArray_Check(obj)) static_cast<void>(shared_borrow_api());
}

ValueBuffer convert_point(PyObject* obj) {
    if (std::optional<ArrayValues> copied = copy_float64_array(obj, 1, kPointCopy)) return std::move(copied->values);
    return point_from_sequence(obj);
}

PyObject* insert(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        CFTreeObject* obj = receiver<PyCFTree>(self, ClassId::cf_tree);
        std::array<Ref, 1> arg;
        match_arguments(kInsertSignature, args, PyVectorcall_NARGS(nargsf), kwnames, arg);
        prepare_conversion(arg[0].get());
        // Held before the point is converted: Python code the conversion runs cannot reach this tree.
        ExclusiveBorrow borrow(obj->borrow_flag);
        refuse_if_broken(obj);
        const ValueBuffer point = convert_point(arg[0].get());
        PyCFTree& value = obj->value;
        std::visit(
            [&](auto& tree) {
                try {
                    tree.insert(point);
                } catch (const PointDimensionMismatch& mismatch) {
                    // Refused before anything was changed.
                    raise(PyExc_ValueError, mismatch.what());
                } catch (const RebuildStalled&) {
                    // The tree is consistent and holds the point, only above its leaf limit.
                    raise_rebuild_stalled(tree.max_leaves);
                } catch (const std::bad_alloc&) {
                    // The tree says itself whether the failure left it part-way through a change.
                    throw;
                } catch (...) {
                    // Marked while the exclusive borrow is still held: whoever takes the borrow next sees it.
                    value.broken.store(true, std::memory_order_release);
                    throw;
                }
            },
            value.tree);
        Py_RETURN_NONE;
    });
}

// ---- properties -----------------------------------------------------------------------------------

template <class Read>
PyObject* read_tree(PyObject* self, Read&& read) {
    return guarded([&]() -> PyObject* {
        CFTreeObject* obj = receiver<PyCFTree>(self, ClassId::cf_tree);
        SharedBorrow borrow(obj->borrow_flag);
        refuse_if_broken(obj);
        return std::visit([&](const auto& tree) { return read(tree); }, obj->value.tree).release();
    });
}

PyObject* get_leaf_clusters(PyObject* self, void*) {
    return read_tree(self, [](const auto& tree) {
        using CF = typename std::decay_t<decltype(tree)>::Feature;
        return to_py_list(to_py_records<CF>(tree.leaf_entries));
    });
}

PyObject* get_num_clusters(PyObject* self, void*) {
    return read_tree(self,
                     [](const auto& tree) { return check(PyLong_FromUnsignedLongLong(tree.leaf_entries.size())); });
}

PyObject* get_rebuild_count(PyObject* self, void*) {
    return read_tree(self, [](const auto& tree) { return check(PyLong_FromUnsignedLongLong(tree.rebuild_count)); });
}

PyObject* get_dim(PyObject* self, void*) {
    return read_tree(self, [](const auto& tree) { return check(PyLong_FromUnsignedLongLong(tree.dim)); });
}

PyObject* repr(PyObject* self) {
    return read_tree(self, [](const auto& tree) {
        std::string text = "CFTree(dim=";
        append_integer(text, tree.dim);
        text += ", clusters=";
        append_integer(text, tree.leaf_entries.size());
        text += ", rebuilds=";
        append_integer(text, tree.rebuild_count);
        text += ')';
        return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

PyMethodDef methods[] = {
    {"insert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(insert)), METH_FASTCALL | METH_KEYWORDS,
     "insert($self, point)\n"
     "--\n"
     "\n"
     "Insert a single data point into the tree.\n"
     "\n"
     "Args:\n"
     "    point: 1D numpy array or sequence of floats. Length must be >= the tree's dimensionality."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"leaf_clusters", get_leaf_clusters, nullptr, "Leaf cluster entries as a list of ClusterFeature objects.", nullptr},
    {"num_clusters", get_num_clusters, nullptr, "Number of leaf clusters.", nullptr},
    {"rebuild_count", get_rebuild_count, nullptr, "Number of times the tree has been rebuilt.", nullptr},
    {"dim", get_dim, nullptr, "Dimensionality of the tree.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, (void*)"CFTree(dim, capacity=32, maxleaves=1000, threshold=0.0, feature=\"vii\")\n"
                       "--\n"
                       "\n"
                       "A CF-Tree for incremental clustering.\n"
                       "\n"
                       "Insert points one at a time and access the resulting leaf clusters."},
    {Py_tp_new, (void*)cf_tree_new},
    {Py_tp_repr, (void*)repr},
    {Py_tp_methods, (void*)methods},
    {Py_tp_getset, (void*)properties},
    {Py_tp_base, (void*)&PyBaseObject_Type},
    {Py_tp_dealloc, (void*)release_native<PyCFTree>},
    {0, nullptr},
};

}  // namespace

void raise_rebuild_stalled(std::uint64_t max_leaves) {
    // Formatted by Python, with no C++ allocation: the stall may come when memory is short.
    PyErr_Format(PyExc_ValueError,
                 "the tree cannot be condensed to maxleaves=%llu leaf entries: its rebuilds stopped merging entries "
                 "(likely causes: NaN or infinite coordinates, a NaN threshold, a capacity below 2, or a distance and "
                 "an absorption measure that disagree, so that a higher threshold merges nothing)",
                 static_cast<unsigned long long>(max_leaves));
    throw PythonError{};
}

PyType_Spec cf_tree_spec = {
    .name = type_name(ClassId::cf_tree),
    .basicsize = sizeof(CFTreeObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = slots,
};

}  // namespace orvanum::python

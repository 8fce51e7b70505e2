// Leaf-cluster records and the class ClusterFeature with its properties and text form.
#include "python/cluster_feature.hpp"

#include <cstring>

#include "python/class_types.hpp"
#include "python/numpy_bridge.hpp"
#include "python/text_format.hpp"

namespace orvanum::python {

using ClusterFeatureObject = NativeObject<PyClusterFeature>;

namespace {

constexpr const char* kRecord = "a leaf cluster record";

}  // namespace

// Copies a VII record: its mean becomes the centroid, its n the size and its single ssd the total;
// ssd_per_dim and covariance stay empty, so the properties give an empty array and None.
PyClusterFeature to_py_cluster_feature(const VII& cf) {
    PyClusterFeature record;
    record.centroid = checked_copy<double>(cf.mean, kRecord);
    record.size = cf.n;
    record.ssd = cf.ssd;
    return record;
}

// Copies a VVI record: the total ssd comes from total_ssd() and the per-dimension ssd is kept as
// well, while covariance stays empty and reads as None.
PyClusterFeature to_py_cluster_feature(const VVI& cf) {
    PyClusterFeature record;
    record.centroid = checked_copy<double>(cf.mean, kRecord);
    record.size = cf.n;
    record.ssd = cf.total_ssd();
    record.ssd_per_dim = checked_copy<double>(cf.ssd, kRecord);
    return record;
}

// Copies a VVV record and unpacks its packed ssd into a full dim by dim matrix; for example, with
// n = 4 a packed value of 8.0 gives 2.0 at both (j, k) and (k, j).
PyClusterFeature to_py_cluster_feature(const VVV& cf) {
    PyClusterFeature record;
    record.centroid = checked_copy<double>(cf.mean, kRecord);
    record.size = cf.n;
    record.ssd = cf.total_ssd();
    auto& covariance = record.covariance.emplace();
    // All rows are reserved and allocated before any element is written, so a failed allocation
    // leaves no partly filled row.
    checked_reserve(covariance, cf.dim, "a covariance matrix");
    for (std::uint64_t j = 0; j < cf.dim; ++j) covariance.push_back(checked_vector<double>(cf.dim, "a covariance matrix"));
    // An empty cluster would divide by zero, so its rows keep the values they were allocated with.
    if (cf.n != 0) {
        // One reciprocal for every element: the population covariance, exactly symmetric because
        // (j, k) and (k, j) read the same packed value.
        const double inv = 1.0 / static_cast<double>(cf.n);
        for (std::uint64_t j = 0; j < cf.dim; ++j) {
            for (std::uint64_t k = 0; k < cf.dim; ++k) {
                covariance[j][k] = inv * checked_at(cf.ssd, packed_index(j, k, cf.dim));
            }
        }
    }
    return record;
}

namespace {

// Makes a new 1-D float64 array of the vector's length. NumPy's C API is obtained before the array
// is created.
Ref vector_to_array(const std::vector<double>& values) {
    ensure_numpy();
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    Ref array = new_float64_array(1, dims);
    // An empty vector gives a length-0 array and skips the copy.
    if (!values.empty()) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values.data(),
                    values.size() * sizeof(double));
    }
    return array;
}

// Makes a new rows by cols float64 array, taking cols from the first row; no rows gives a 0 by 0
// array.
Ref matrix_to_array(const std::vector<std::vector<double>>& rows) {
    ensure_numpy();
    const std::size_t cols = rows.empty() ? 0 : rows.front().size();
    npy_intp dims[2] = {static_cast<npy_intp>(rows.size()), static_cast<npy_intp>(cols)};
    Ref array = new_float64_array(2, dims);
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Every row must have the first row's length, or the rows could not be laid out
        // consecutively; row i is copied to offset i * cols, so in a 3 by 3 matrix row 2 starts at
        // element 6.
        if (rows[i].size() != cols) internal_fault("covariance row of unexpected length");
        if (cols != 0) std::memcpy(data + i * cols, rows[i].data(), cols * sizeof(double));
    }
    return array;
}

// Runs a read of the record under a shared borrow of the object.
template <class Read>
PyObject* read_record(PyObject* self, Read&& read) {
    // The shared borrow lasts only for the read; the result's reference is released to the caller
    // after the read returns.
    return guarded([&]() -> PyObject* {
        ClusterFeatureObject* obj = receiver<PyClusterFeature>(self, ClassId::cluster_feature);
        SharedBorrow borrow(obj->borrow_flag);
        return read(obj->value).release();
    });
}

PyObject* get_size(PyObject* self, void*) {
    return read_record(self, [](const PyClusterFeature& r) { return made(PyLong_FromUnsignedLongLong(r.size)); });
}

PyObject* get_centroid(PyObject* self, void*) {
    return read_record(self, [](const PyClusterFeature& r) { return vector_to_array(r.centroid); });
}

PyObject* get_ssd(PyObject* self, void*) {
    return read_record(self, [](const PyClusterFeature& r) { return made(PyFloat_FromDouble(r.ssd)); });
}

PyObject* get_ssd_per_dim(PyObject* self, void*) {
    return read_record(self, [](const PyClusterFeature& r) { return vector_to_array(r.ssd_per_dim); });
}

PyObject* get_covariance(PyObject* self, void*) {
    return read_record(self, [](const PyClusterFeature& r) {
        // Only VVV records carry a covariance, so the others return None with a new reference to
        // it.
        if (!r.covariance) return Ref::borrow(Py_None);
        return matrix_to_array(*r.covariance);
    });
}

PyObject* get_variance(PyObject* self, void*) {
    return read_record(self, [](const PyClusterFeature& r) {
        // An empty record reads 0.0 instead of dividing by zero; ssd 6.0 over size 3 gives 2.0.
        const double variance = r.size == 0 ? 0.0 : r.ssd / static_cast<double>(r.size);
        return made(PyFloat_FromDouble(variance));
    });
}

PyObject* repr(PyObject* self) {
    return read_record(self, [](const PyClusterFeature& r) {
        std::string text = "ClusterFeature(size=";
        append_integer(text, r.size);
        text += ", centroid=";
        append_list(text, r.centroid);
        text += ", ssd=";
        append_four_decimals(text, r.ssd);
        text += ')';
        return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

// Each property has a null setter, so all of them are read-only.
PyGetSetDef properties[] = {
    {"size", get_size, nullptr, "", nullptr},
    {"centroid", get_centroid, nullptr, "Cluster centroid as a numpy 1D array.", nullptr},
    {"ssd", get_ssd, nullptr, "", nullptr},
    {"ssd_per_dim", get_ssd_per_dim, nullptr, "Per-dimension SSDs as a numpy 1D array.", nullptr},
    {"covariance", get_covariance, nullptr,
     "Full covariance matrix as a numpy 2D array, or None if unavailable.\n"
     "\n"
     "Only VVV stores cross-product information and can return a covariance\n"
     "matrix. VII and VVI return None.",
     nullptr},
    {"variance", get_variance, nullptr, "Variance (ssd / size, or 0.0 if empty).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, (void*)"Python-accessible cluster feature (read-only view)."},
    {Py_tp_repr, (void*)repr},
    {Py_tp_getset, (void*)properties},
    {Py_tp_base, (void*)&PyBaseObject_Type},
    {Py_tp_dealloc, (void*)release_native<PyClusterFeature>},
    {0, nullptr},
};

}  // namespace

// Builds a deep copy of the records, allocating every vector through the checked helpers, so a
// failure leaves the source untouched.
std::vector<PyClusterFeature> copy_records(std::span<const PyClusterFeature> records) {
    std::vector<PyClusterFeature> copy;
    checked_reserve(copy, records.size(), "the leaf cluster records");
    for (const PyClusterFeature& r : records) {
        PyClusterFeature& c = copy.emplace_back();
        c.centroid = checked_copy<double>(r.centroid, kRecord);
        c.ssd_per_dim = checked_copy<double>(r.ssd_per_dim, kRecord);
        // A covariance is copied only when present, so a record without one stays without one.
        if (r.covariance) {
            auto& rows = c.covariance.emplace();
            checked_reserve(rows, r.covariance->size(), "a covariance matrix");
            for (const std::vector<double>& row : *r.covariance) rows.push_back(checked_copy<double>(row, "a covariance matrix"));
        }
        c.size = r.size;
        c.ssd = r.ssd;
    }
    return copy;
}

Ref to_py_list(std::vector<PyClusterFeature>&& records) {
    // The records are moved into a local vector first, so any records not yet placed are released
    // when this call ends, however it ends.
    std::vector<PyClusterFeature> owned = std::move(records);
    // PyList_New leaves its slots empty, and each slot is filled exactly once by PyList_SET_ITEM
    // below.
    Ref list = made(PyList_New(static_cast<Py_ssize_t>(owned.size())));
    PyTypeObject* type = class_type(ClassId::cluster_feature);
    for (std::size_t i = 0; i < owned.size(); ++i) {
        // A failed creation releases the list with the instances placed so far; the records not yet
        // moved go with `owned`.
        Ref item = make_native(type, std::move(owned[i]));
        // The list takes over the item's reference.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

// The name comes from kClasses, so the type is "orvanum.ClusterFeature".
PyType_Spec cluster_feature_spec = {
    .name = type_name(ClassId::cluster_feature),
    .basicsize = sizeof(ClusterFeatureObject),
    .itemsize = 0,
    // Instances come only from to_py_list.
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = slots,
};

}  // namespace orvanum::python

// The definition of the batch builds of one feature type and distance; included only by their units.
#pragma once

#include "python/dispatch.hpp"

namespace orvanum::python {

template <FeatureKind F, DistanceKind D>
PyOrvane build_for(DistanceKind absorption, const BuildInput& in) {
    using CF = EngineOf<kFeatures, F>;
    using Dist = EngineOf<kDistances, D>;
    return with_row<kDistances>(absorption, [&](const auto& row) {
        return build_tree_and_extract<CF, Dist, RowEngine<decltype(row)>>(in.data, in.dim, in.capacity, in.max_leaves,
                                                                          in.threshold);
    });
}

}  // namespace orvanum::python

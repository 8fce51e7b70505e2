// Which distance measures the module serves, indexed by DistanceKind.
#pragma once

namespace orvanum::python {

// euclidean, manhattan, avgintercluster, avgintracluster, varianceincrease, radius
inline constexpr bool kMeasureImplemented[6] = {true, true, true, true, true, true};

}  // namespace orvanum::python

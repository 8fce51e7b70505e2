# The types of the package's public names, which the extension module _orvanum defines.
from collections.abc import Sequence
from typing import Literal, SupportsFloat, SupportsIndex, TypeAlias, final

import numpy as np
import numpy.typing as npt

__all__ = ["Orvane", "CFTree", "ClusterFeature", "__version__", "InternalFault"]

__version__: str

_Measure: TypeAlias = Literal["euclidean", "manhattan", "avgintercluster", "avgintracluster", "varianceincrease", "radius"]
_Feature: TypeAlias = Literal["vii", "vvi", "vvv"]

@final
class Orvane:
    def __new__(
        cls,
        data: npt.NDArray[np.float64],
        capacity: SupportsIndex = 32,
        maxleaves: SupportsIndex = 1000,
        threshold: SupportsFloat | SupportsIndex = 0.0,
        distance: _Measure = "euclidean",
        absorption: _Measure = "euclidean",
        feature: _Feature = "vii",
    ) -> Orvane: ...
    @property
    def leaf_clusters(self) -> list[ClusterFeature]: ...
    @property
    def num_clusters(self) -> int: ...
    @property
    def rebuild_count(self) -> int: ...
    @property
    def overall_variance(self) -> float: ...

@final
class CFTree:
    def __new__(
        cls,
        dim: SupportsIndex,
        capacity: SupportsIndex = 32,
        maxleaves: SupportsIndex = 1000,
        threshold: SupportsFloat | SupportsIndex = 0.0,
        feature: _Feature = "vii",
    ) -> CFTree: ...
    def insert(self, point: npt.NDArray[np.float64] | Sequence[SupportsFloat | SupportsIndex]) -> None: ...
    @property
    def leaf_clusters(self) -> list[ClusterFeature]: ...
    @property
    def num_clusters(self) -> int: ...
    @property
    def rebuild_count(self) -> int: ...
    @property
    def dim(self) -> int: ...

@final
class ClusterFeature:
    @property
    def size(self) -> int: ...
    @property
    def centroid(self) -> npt.NDArray[np.float64]: ...
    @property
    def ssd(self) -> float: ...
    @property
    def ssd_per_dim(self) -> npt.NDArray[np.float64]: ...
    @property
    def covariance(self) -> npt.NDArray[np.float64] | None: ...
    @property
    def variance(self) -> float: ...

class InternalFault(BaseException): ...

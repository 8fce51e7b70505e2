# The types and help of the package's public names, which the extension module _orvanum defines.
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
    """Clusters a whole array in one call.

    The rows of `data` go into a CF-tree one after the other; what the tree holds at the end is kept as
    leaf clusters, with the number of rebuilds and the overall variance. No tree outlives the call, and
    the object never changes. Not picklable or copyable.
    """

    def __new__(
        cls,
        data: npt.NDArray[np.float64],
        capacity: SupportsIndex = 32,
        maxleaves: SupportsIndex = 1000,
        threshold: SupportsFloat | SupportsIndex = 0.0,
        distance: _Measure = "euclidean",
        absorption: _Measure = "euclidean",
        feature: _Feature = "vii",
    ) -> Orvane:
        """Builds the tree from `data` and extracts its leaf clusters.

        Args:
            data: one point per row, a 2-D NumPy array of float64, C- or Fortran-contiguous, with at least
                one element. Nothing is converted: a list, float32 data or a strided view raises TypeError;
                `np.ascontiguousarray(x, dtype=np.float64)` makes any of them acceptable.
            capacity: the most members (leaf entries or child nodes) a node takes before it splits. Not
                validated; 0 or 1 add a tree level for every new entry, so time and memory grow
                quadratically with the number of points.
            maxleaves: the leaf limit, at least 1. When an insertion leaves more leaf entries than this,
                the tree is rebuilt, its threshold raised from a nearest-neighbour estimate, until it holds
                at most this many.
            threshold: a point joins its nearest leaf entry when the absorption measure's value is at most
                this. That value is squared for every measure but "manhattan" (pass r**2 to merge within
                r), and a plain sum of absolute differences for "manhattan". Not validated: negative and NaN
                values are used as given (NaN absorbs nothing). Rebuilds raise it, never lower it.
            distance: the measure that picks the nearest node and entry and splits full nodes.
            absorption: the measure tested against the threshold.
            feature: what each cluster keeps besides its count and mean: "vii" one total squared
                deviation, "vvi" one per dimension, "vvv" the full co-deviation matrix (dim*(dim+1)/2
                values per cluster and per tree node). Option texts are matched case-insensitively.

        Raises:
            TypeError: an argument of the wrong type; for `data` also a wrong shape, dtype or layout.
            ValueError: empty data, maxleaves 0, an unknown option text, or rebuilds that stopped merging
                entries (the message lists the likely causes).
            KeyboardInterrupt: Ctrl-C during the build, which frees everything it made.
        """
    @property
    def leaf_clusters(self) -> list[ClusterFeature]:
        """The leaf clusters in the tree's storage order, as a new list of new objects on every access."""
    @property
    def num_clusters(self) -> int:
        """The number of leaf clusters."""
    @property
    def rebuild_count(self) -> int:
        """How often the tree was rebuilt during the build, rebuilds started by a rebuild included."""
    @property
    def overall_variance(self) -> float:
        """The leaf clusters' summed ssd divided by their summed size: the mean squared deviation of a
        point from its cluster's centroid."""

@final
class CFTree:
    """A CF-tree that takes points one at a time.

    It always uses the euclidean measure for both distance and absorption. Not picklable or copyable.
    """

    def __new__(
        cls,
        dim: SupportsIndex,
        capacity: SupportsIndex = 32,
        maxleaves: SupportsIndex = 1000,
        threshold: SupportsFloat | SupportsIndex = 0.0,
        feature: _Feature = "vii",
    ) -> CFTree:
        """Makes an empty tree.

        Args:
            dim: how many values of each point the tree uses; values beyond it are ignored. Not validated.
            capacity: as for `Orvane`; not validated.
            maxleaves: as for `Orvane`, at least 1.
            threshold: a point joins its nearest leaf entry when its squared euclidean distance from that
                entry's centroid is at most this (pass r**2 to merge within r). Not validated: negative
                and NaN values are used as given (NaN absorbs nothing). Rebuilds raise it, never lower it.
            feature: as for `Orvane`: "vii", "vvi" or "vvv".
        """
    def insert(self, point: npt.NDArray[np.float64] | Sequence[SupportsFloat | SupportsIndex]) -> None:
        """Inserts one point, which may start a rebuild.

        Args:
            point: a 1-D contiguous float64 NumPy array or any sequence of numbers, with at least `dim`
                values; only the first `dim` are used.

        Raises:
            TypeError: a point that is neither (a str, a dict, None), or a strided float64 array.
            ValueError: fewer than `dim` values; or rebuilds that stopped merging entries, after which the
                point is in the tree and the tree stays usable.
            RuntimeError: the tree is in use by another thread, or an earlier insert failed part-way and
                left it unusable.
            KeyboardInterrupt: Ctrl-C while the point is converted: between the blocks of the copy of a
                float64 array of more than 2**22 values, or in Python code that the point, its iterator
                or its items run. The tree is unchanged. Once the point is converted, nothing
                interrupts the insert, rebuilds included.
        """
    @property
    def leaf_clusters(self) -> list[ClusterFeature]:
        """The current leaf clusters in storage order, as a new list of new objects on every access."""
    @property
    def num_clusters(self) -> int:
        """The number of leaf clusters."""
    @property
    def rebuild_count(self) -> int:
        """How often the tree has been rebuilt, rebuilds started by a rebuild included."""
    @property
    def dim(self) -> int:
        """How many values of each point the tree uses."""

@final
class ClusterFeature:
    """One leaf cluster: a read-only copy of its statistics, made by `leaf_clusters`."""

    @property
    def size(self) -> int:
        """The number of points in the cluster."""
    @property
    def centroid(self) -> npt.NDArray[np.float64]:
        """The mean of the cluster's points, a new array of `dim` values."""
    @property
    def ssd(self) -> float:
        """The summed squared deviation of the cluster's points from its centroid."""
    @property
    def ssd_per_dim(self) -> npt.NDArray[np.float64]:
        """The summed squared deviations per dimension for "vvi"; an empty array for "vii" and "vvv"
        (for "vvv" the diagonal of `covariance` holds them scaled by 1 / `size`)."""
    @property
    def covariance(self) -> npt.NDArray[np.float64] | None:
        """The population covariance matrix (co-deviations divided by `size`), dim x dim, for "vvv";
        None for "vii" and "vvi"."""
    @property
    def variance(self) -> float:
        """`ssd` / `size`, the mean squared deviation from the centroid."""

class InternalFault(BaseException):
    """A broken internal invariant of orvanum; the call that met it was abandoned and its text was written
    to standard error. Derived from BaseException, so `except Exception` does not catch it."""

"""The digest corpus: named Orvane builds and CFTree insert sequences, and a SHA-256 digest of every result of each."""

# Run as a script to record the digests of this build into digests.json (or into the path given):
#     python tests/python/digest_corpus.py [path]
# The test compares against that file and never rewrites it: a recorded digest changes only by hand.

import dataclasses
import hashlib
import json
import struct
import sys
from pathlib import Path

import numpy as np

import orvanum

FEATURES = ("vii", "vvi", "vvv")
MEASURES = ("euclidean", "manhattan", "avgintercluster", "avgintracluster", "varianceincrease", "radius")
# 8 and 9 straddle the distance kernel's 8-coordinate chunk; 17 has two full chunks and a tail.
DIMS = (2, 3, 5, 8, 9, 17)
CAPACITIES = (2, 3, 4, 5, 6, 7, 8, 11, 16, 23, 32)
MAXLEAVES = (1, 2, 3, 5, 8, 13, 21, 34, 55)
FAR = 1e9

RECORD_PATH = Path(__file__).with_name("digests.json")

_MASK = (1 << 64) - 1
_GOLDEN = 0x9E3779B97F4A7C15


# ---- data ------------------------------------------------------------------------------------------
# Every value comes from a counter-based splitmix64 stream through exact integer and float operations
# (a 53-bit integer scaled by 2**-53, then plain sums and products), so no library's sampling
# algorithm, and no libm function, stands between a seed and the data.

def _splitmix64(seed, count):
    """`count` 64-bit words of the splitmix64 stream of `seed`."""
    with np.errstate(over="ignore"):
        z = np.arange(1, count + 1, dtype=np.uint64) * np.uint64(_GOLDEN) + np.uint64(seed & _MASK)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))


def _unit(seed, shape):
    """Doubles in [0, 1) of the given shape: the top 53 bits of each word, scaled exactly."""
    words = _splitmix64(seed, int(np.prod(shape, dtype=np.int64)))
    return ((words >> np.uint64(11)).astype(np.float64) * 2.0**-53).reshape(shape)


def _seed(label):
    """A seed fixed by a data set's label, so adding or reordering cases changes no other case's data."""
    return int.from_bytes(hashlib.sha256(label.encode()).digest()[:8], "little")


@dataclasses.dataclass(frozen=True)
class Data:
    """A generated data set: `kind` is uniform, blobs, growing (centred uniform rows whose scale grows
    along the sequence, so the threshold keeps falling behind and rebuilds recur), grid (small integers,
    many exact ties) or dupes (a few distinct points, each repeated); `offset` shifts every coordinate,
    alternating in sign; every `special_every`-th row gets `special` (NaN or an infinity) as its first
    coordinate."""

    kind: str
    n: int
    dim: int
    offset: float = 0.0
    special_every: int = 0
    special: float = float("nan")
    tag: str = ""

    @property
    def label(self):
        text = f"{self.kind}{self.n}x{self.dim}"
        if self.offset:
            text += f"@{self.offset:g}"
        if self.special_every:
            text += f"-{self.special:g}{self.special_every}"
        return text + self.tag

    def make(self):
        seed = _seed(self.label)
        n, d = self.n, self.dim
        if self.kind == "uniform":
            values = _unit(seed, (n, d))
        elif self.kind == "blobs":
            k = 4 + seed % 9
            centres = (_unit(seed ^ 1, (k, d)) - 0.5) * 24.0
            labels = (_splitmix64(seed ^ 2, n) % np.uint64(k)).astype(np.intp)
            # A sum of four uniforms: a bell-shaped spread from additions alone.
            u = _unit(seed ^ 3, (4, n, d))
            noise = ((u[0] + u[1]) + (u[2] + u[3])) - 2.0
            values = centres[labels] + noise * 1.5
        elif self.kind == "growing":
            scale = 1.0 + np.arange(n, dtype=np.float64) * 0.05
            values = (_unit(seed, (n, d)) - 0.5) * scale[:, None]
        elif self.kind == "grid":
            values = (_splitmix64(seed, n * d) % np.uint64(4)).astype(np.float64).reshape(n, d)
        elif self.kind == "dupes":
            distinct = np.floor(_unit(seed ^ 1, (7, d)) * 64.0) * 0.125
            values = distinct[(_splitmix64(seed ^ 2, n) % np.uint64(7)).astype(np.intp)]
        else:
            raise ValueError(f"unknown data kind {self.kind!r}")
        if self.offset:
            signs = np.where(np.arange(d) % 2 == 0, 1.0, -1.0)
            values = values + signs * self.offset
        if self.special_every:
            values = values.copy()
            values[:: self.special_every, 0] = self.special
        return np.ascontiguousarray(values, dtype=np.float64)


# ---- digests ---------------------------------------------------------------------------------------

class Digest:
    """SHA-256 over a result's raw bytes: integers as little-endian uint64, floats as little-endian
    float64, each array after its shape, each text after its length, so no two results share a stream."""

    def __init__(self):
        self._h = hashlib.sha256()

    def u64(self, value):
        self._h.update(struct.pack("<Q", value))

    def f64(self, value):
        if type(value) is not float:
            raise TypeError(f"expected a float, got {type(value).__name__}")
        self._h.update(struct.pack("<d", value))

    def array(self, values):
        if values is None:
            self.u64(0)
            return
        if not isinstance(values, np.ndarray) or values.dtype != np.float64:
            raise TypeError(f"expected a float64 array, got {values!r}")
        self.u64(1)
        self.u64(values.ndim)
        for extent in values.shape:
            self.u64(extent)
        self._h.update(np.ascontiguousarray(values, dtype="<f8").tobytes())

    def text(self, value):
        data = value.encode()
        self.u64(len(data))
        self._h.update(data)

    def error(self, exc):
        self.text(type(exc).__name__)
        self.text(str(exc))

    def clusters(self, owner):
        clusters = owner.leaf_clusters
        self.u64(owner.num_clusters)
        self.u64(len(clusters))
        for c in clusters:
            self.u64(c.size)
            self.array(c.centroid)
            self.f64(c.ssd)
            self.array(c.ssd_per_dim)
            self.array(c.covariance)
            self.f64(c.variance)
        self.u64(owner.rebuild_count)

    def hexdigest(self):
        return self._h.hexdigest()


@dataclasses.dataclass(frozen=True)
class OrvaneCase:
    """One Orvane build over generated data."""

    data: Data
    feature: str
    distance: str
    absorption: str
    capacity: int
    maxleaves: int
    threshold: float = 0.0

    @property
    def name(self):
        return (f"orvane-{self.feature}-{self.distance}-{self.absorption}-{self.data.label}"
                f"-c{self.capacity}-m{self.maxleaves}-t{self.threshold:g}")

    def run(self, digest):
        model = orvanum.Orvane(self.data.make(), capacity=self.capacity, maxleaves=self.maxleaves,
                               threshold=self.threshold, distance=self.distance, absorption=self.absorption,
                               feature=self.feature)
        digest.clusters(model)
        digest.f64(model.overall_variance)


@dataclasses.dataclass(frozen=True)
class TreeCase:
    """Points inserted one at a time into a CFTree, its state read after each insert count in
    `checkpoints` and at the end. Each row carries `extra` trailing coordinates beyond the tree's
    dimension; `as_list` passes rows as Python lists instead of arrays. A failed insert is recorded
    with its position and the sequence goes on."""

    data: Data
    feature: str
    capacity: int
    maxleaves: int
    threshold: float = 0.0
    checkpoints: tuple = ()
    extra: int = 0
    as_list: bool = False

    @property
    def name(self):
        text = (f"cftree-{self.feature}-{self.data.label}-c{self.capacity}-m{self.maxleaves}"
                f"-t{self.threshold:g}")
        if self.extra:
            text += f"-extra{self.extra}"
        if self.as_list:
            text += "-lists"
        return text

    def run(self, digest):
        rows = self.data.make()
        dim = self.data.dim - self.extra
        tree = orvanum.CFTree(dim, capacity=self.capacity, maxleaves=self.maxleaves, threshold=self.threshold,
                              feature=self.feature)
        for i, row in enumerate(rows, start=1):
            try:
                tree.insert(row.tolist() if self.as_list else row)
            except ValueError as exc:
                digest.u64(i)
                digest.error(exc)
            if i in self.checkpoints:
                digest.u64(i)
                digest.clusters(tree)
        digest.clusters(tree)


@dataclasses.dataclass(frozen=True)
class PointsCase:
    """Given points inserted one at a time into a CFTree (default capacity and leaf limit), its state read
    after every insert."""

    label: str
    feature: str
    threshold: float
    rows: tuple

    @property
    def name(self):
        return f"kernels-{self.feature}-{self.label}"

    def run(self, digest):
        tree = orvanum.CFTree(len(self.rows[0]), threshold=self.threshold, feature=self.feature)
        for row in self.rows:
            tree.insert(np.array(row, dtype=np.float64))
            digest.clusters(tree)


def case_digest(case):
    """The hex digest of every result of `case`, or of the exception its run raised."""
    digest = Digest()
    try:
        case.run(digest)
    except Exception as exc:  # noqa: BLE001 - a raised error is itself a recorded result
        digest.error(exc)
    return digest.hexdigest()


# ---- the corpus ------------------------------------------------------------------------------------

def _combination_cases():
    """Every (feature, distance, absorption) combination in four settings: blobs with threshold 0,
    uniform data with a positive threshold, and growing data at the origin and about 1e9 from it.
    Dimension, capacity and leaf limit move with the combination's index at different strides, so each
    measure and feature type meets every dimension and most capacities."""
    cases = []
    for f, feature in enumerate(FEATURES):
        for d, distance in enumerate(MEASURES):
            for a, absorption in enumerate(MEASURES):
                i = (f * 6 + d) * 6 + a
                for v in range(4):
                    dim = DIMS[(f + d + 2 * a + 3 * v) % 6]
                    capacity = CAPACITIES[(7 * i + 4 * v) % len(CAPACITIES)]
                    maxleaves = MAXLEAVES[(5 * i + 2 * v + d) % len(MAXLEAVES)]
                    if v == 0:
                        data, threshold = Data("blobs", 1000, dim), 0.0
                    elif v == 1:
                        data, threshold = Data("uniform", 800, dim), (0.01, 0.05, 0.2)[i % 3]
                    elif v == 2:
                        data, threshold = Data("growing", 600, dim), (0.0, 0.1)[i % 2]
                    else:
                        data, threshold = Data("growing", 600, dim, offset=FAR), (0.0, 0.5)[i % 2]
                    cases.append(OrvaneCase(data, feature, distance, absorption, capacity, maxleaves, threshold))
    return cases


def _edge_cases():
    """Thresholds, capacities, sizes, dimensions, ties and stalls on a few combinations."""
    cases = []
    pairs = [("euclidean", "euclidean"), ("manhattan", "radius"), ("varianceincrease", "avgintracluster"),
             ("avgintercluster", "manhattan")]
    for feature in FEATURES:
        for distance, absorption in pairs:
            def add(data, capacity, maxleaves, threshold=0.0):
                cases.append(OrvaneCase(data, feature, distance, absorption, capacity, maxleaves, threshold))

            blobs = Data("blobs", 300, 3)
            # Thresholds from zero to past every distance; a NaN threshold never absorbs and stalls.
            for threshold in (1e-300, 0.1, 3.0, 1e300, float("inf"), float("nan")):
                add(blobs, 5, 6, threshold)
            # Capacities that never split and capacities below 2, where nodes outgrow their capacity;
            # below 2 a rebuild cannot condense the tree.
            add(Data("blobs", 60, 5), 32, 100)
            add(Data("blobs", 60, 5), 1, 100)
            add(Data("blobs", 60, 5), 0, 100)
            add(Data("blobs", 60, 5), 1, 4)
            add(Data("blobs", 60, 5), 0, 4)
            # Deep trees with many rebuilds, some nested; blobs far from the origin.
            add(Data("growing", 2000, 8), 2, 40)
            add(Data("growing", 1500, 9, offset=FAR), 3, 30, 0.2)
            add(Data("blobs", 1000, 5, offset=FAR), 4, 8)
            add(Data("blobs", 600, 17, offset=FAR), 7, 13, 1.0)
            # One row, two rows, fewer rows than the leaf limit; dimensions 1, 16 and 33.
            add(Data("uniform", 1, 4), 2, 1)
            add(Data("uniform", 2, 4), 2, 1)
            add(Data("uniform", 30, 4), 4, 50)
            add(Data("uniform", 200, 1), 3, 5, 0.01)
            add(Data("blobs", 200, 16), 4, 7)
            add(Data("uniform", 120, 33, offset=FAR), 6, 5)
            # Exact ties: repeated points, and small integer coordinates where many distances are equal.
            add(Data("dupes", 200, 3), 3, 4)
            add(Data("dupes", 200, 9), 5, 20)
            add(Data("grid", 300, 2), 2, 5)
            add(Data("grid", 300, 8, offset=FAR), 4, 9, 0.5)
            # NaN and infinite coordinates: kept when nothing rebuilds, a stall when the leaf limit
            # forces merges.
            add(Data("uniform", 80, 3, special_every=5), 4, 200)
            add(Data("uniform", 80, 3, special_every=5), 2, 2)
            add(Data("uniform", 80, 3, special_every=9, special=float("inf")), 4, 200)
    return cases


def _tree_cases():
    """Insert sequences for each feature type, read midway as well as at the end."""
    cases = []
    settings = [
        (Data("blobs", 400, 3), 2, 4, 0.0),
        (Data("blobs", 400, 8, tag="t"), 5, 12, 0.0),
        (Data("uniform", 300, 9), 3, 7, 0.02),
        (Data("growing", 600, 5), 2, 6, 0.0),
        (Data("growing", 500, 9, offset=FAR), 4, 20, 0.0),
        (Data("uniform", 300, 17, offset=FAR), 8, 5, 0.0),
        (Data("blobs", 500, 2, offset=FAR), 32, 25, 0.3),
        (Data("dupes", 200, 5), 4, 3, 0.0),
        (Data("grid", 250, 3), 16, 9, 0.0),
    ]
    for feature in FEATURES:
        for data, capacity, maxleaves, threshold in settings:
            checkpoints = (1, 2, 3, maxleaves, maxleaves + 1, data.n // 7, data.n // 3, data.n // 2)
            cases.append(TreeCase(data, feature, capacity, maxleaves, threshold, checkpoints))
        # Longer rows than the tree's dimension, and rows as Python lists.
        cases.append(TreeCase(Data("blobs", 150, 6), feature, 4, 6, 0.0, (50, 100), extra=2))
        cases.append(TreeCase(Data("uniform", 150, 5), feature, 3, 5, 0.0, (75,), as_list=True))
        # A stalled rebuild keeps every point and leaves the tree usable; later inserts stall again.
        cases.append(TreeCase(Data("uniform", 40, 3, special_every=4), feature, 2, 2, 0.0, (5, 10, 20)))
        # The empty dimension.
        cases.append(TreeCase(Data("uniform", 20, 1, tag="z"), feature, 2, 3, 0.0, (1, 10), extra=1))
    return cases


def _at(dim, values):
    """A point of `dim` zeros but for the given coordinates."""
    return tuple(values.get(k, 0.0) for k in range(dim))


def _kernel_cases():
    """Inserts whose outcome turns on how the distance kernels round and break ties. A point joins its
    nearest entry when their squared distance is at most the threshold; here the threshold is that
    distance in the kernels' order itself (fused multiply-adds in the eight lanes of the full chunks,
    products rounded before they are added in the tail), so the point joins the entry, and a kernel
    that rounds one unit in the last place higher makes a new entry instead. Each sequence has the
    point alone with the entry (one distance) and beside a far one (the batched nearest search)."""
    lane = float.fromhex("0x1.9999999999999p-4")
    tail = float.fromhex("0x1.4ccccccccccccp-1")
    lanes = float.fromhex("0x1.9d70a3d70a3d6p+1")
    sequences = [
        # 1.5, 0.7 and 0.7 in lanes 2, 5 and 7 of one chunk: the lanes added left to right give
        # 0x1.9d70a3d70a3d6p+1, added in pairs or from the right 0x1.9d70a3d70a3d7p+1.
        ("lane-order", lanes, (_at(8, {}), _at(8, {2: 1.5, 5: 0.7, 7: 0.7}))),
        ("lane-order-batched", lanes, (_at(8, {}), (10.0,) * 8, _at(8, {2: 1.5, 5: 0.7, 7: 0.7}))),
        # 0.1 and 0.3 in lane 0 of the first and the second chunk: fma(0.3, 0.3, 0.1 * 0.1) is
        # 0x1.9999999999999p-4, while 0.1 * 0.1 + 0.3 * 0.3 rounds to 0x1.999999999999ap-4.
        ("lane-fma", lane, (_at(16, {}), _at(16, {0: 0.1, 8: 0.3}))),
        ("lane-fma-batched", lane, (_at(16, {}), (10.0,) * 16, _at(16, {0: 0.1, 8: 0.3}))),
        # A tail of two coordinates after one chunk: (-0.0 + 0.4 * 0.4) + 0.7 * 0.7 is
        # 0x1.4ccccccccccccp-1, while fma(0.7, 0.7, 0.4 * 0.4) is 0x1.4cccccccccccdp-1.
        ("tail-products", tail, (_at(10, {}), _at(10, {8: 0.4, 9: 0.7}))),
        ("tail-products-batched", tail, (_at(10, {}), (10.0,) * 10, _at(10, {8: 0.4, 9: 0.7}))),
        # 0 is at distance 1 from the entries -1 and 1, the first and the fifth: one lane of the search
        # holds both; the first is the nearest and takes 0, giving (2, -0.5).
        ("first-of-equal-in-a-lane", 1.0, ((-1.0,), (10.0,), (20.0,), (30.0,), (1.0,), (0.0,))),
        # The same tie between the second and the fifth entry, which two lanes hold.
        ("first-of-equal-across-lanes", 1.0, ((10.0,), (-1.0,), (20.0,), (30.0,), (1.0,), (0.0,))),
    ]
    return [PointsCase(label, feature, threshold, rows)
            for feature in FEATURES for label, threshold, rows in sequences]


def corpus():
    """Every case by name, in a fixed order."""
    cases = {}
    for case in _combination_cases() + _edge_cases() + _tree_cases() + _kernel_cases():
        if case.name in cases:
            raise ValueError(f"two cases share the name {case.name}")
        cases[case.name] = case
    return cases


def record_text(digests):
    """The recorded file's text: one sorted entry per case, one line each."""
    document = {
        "description": "SHA-256 digest of every result of each digest-corpus case (tests/python/digest_corpus.py)",
        "digests": dict(sorted(digests.items())),
    }
    return json.dumps(document, indent=1, sort_keys=True) + "\n"


def load_record(path=RECORD_PATH):
    """The recorded digests by case name."""
    return json.loads(Path(path).read_text())["digests"]


def main(argv):
    path = Path(argv[1]) if len(argv) > 1 else RECORD_PATH
    digests = {name: case_digest(case) for name, case in corpus().items()}
    path.write_text(record_text(digests))
    print(f"{len(digests)} digests written to {path}")


if __name__ == "__main__":
    main(sys.argv)

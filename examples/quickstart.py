"""Clusters a generated dataset with Orvane and with an incremental CFTree, and prints what they found."""

import numpy as np

import orvanum


def main() -> None:
    rng = np.random.default_rng(7)
    centers = np.array([[0.0, 0.0], [8.0, 1.0], [3.0, 9.0], [-6.0, 5.0]])
    labels = rng.integers(0, len(centers), size=4000)
    data = centers[labels] + rng.normal(scale=0.8, size=(labels.size, 2))

    # The threshold is compared with squared distances: a point within 4.0 of a centroid joins it.
    model = orvanum.Orvane(data, maxleaves=50, threshold=16.0, feature="vvv")
    print(model)
    print(f"{model.num_clusters} leaf clusters, {model.rebuild_count} rebuilds, "
          f"within-cluster variance {model.overall_variance:.4f}")

    largest = sorted(model.leaf_clusters, key=lambda cf: cf.size, reverse=True)[:4]
    print("largest clusters:")
    for cf in largest:
        print(f"  {cf.size:5d} points around ({cf.centroid[0]:6.2f}, {cf.centroid[1]:6.2f}), "
              f"variance {cf.variance:.3f}")
        covariance = cf.covariance
        assert covariance is not None  # "vvv" features keep the full matrix
        print(f"        covariance {np.array2string(covariance, precision=3).replace(chr(10), ' ')}")

    # Fewer leaves than groups of points: the tree rebuilds, raising its threshold, until they fit.
    tree = orvanum.CFTree(2, maxleaves=3, threshold=1.0)
    for point in data[:500]:
        tree.insert(point)
    print(tree)
    for cf in tree.leaf_clusters:
        print(f"  {cf!r}")


if __name__ == "__main__":
    main()

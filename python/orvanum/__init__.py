"""Clustering with numerically stable CF-trees; the classes come from the extension module _orvanum."""

from _orvanum import CFTree, ClusterFeature, InternalFault, Orvane, __version__

__all__ = ["Orvane", "CFTree", "ClusterFeature", "__version__", "InternalFault"]

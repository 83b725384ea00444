"""Footprints for the filters' footprint= argument, in NumPy's order: rows x cols.

They are the arrays scikit-image and scipy make for the same elements, so code written
for those runs here unchanged.
"""

import numpy as np


def rectangle(rows, cols):
    """An all-ones uint8 footprint of rows x cols (a brick: cols wide, rows high)."""
    return np.ones((rows, cols), dtype=np.uint8)


def cross():
    """The 3 x 3 cross, a bool footprint: the pixel and its four neighbours."""
    return np.array([[False, True, False], [True, True, True], [False, True, False]])


def disk(radius):
    """A uint8 footprint of 2 * radius + 1 a side: the cells within radius of the centre."""
    offsets = np.arange(-radius, radius + 1)
    return (offsets[:, None] ** 2 + offsets[None, :] ** 2 <= radius ** 2).astype(np.uint8)

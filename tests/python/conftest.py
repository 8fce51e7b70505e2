"""Fixtures of the Python tests, for state a test must get fresh: a seeded generator and the borrow table.
The plain helpers live in support.py."""

import numpy as np
import pytest

from support import BorrowTable


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


@pytest.fixture
def borrow_table():
    return BorrowTable()

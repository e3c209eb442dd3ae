"""The suite runs against virtual cameras that the Linux platform layer
registers from OSTREL_VIRTUAL_CAMERAS, with the kit from OSTREL_LIBRARY_PATH
(the build's library folder); CMake's test sets both."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))


def serials():
    value = os.environ.get("OSTREL_VIRTUAL_CAMERAS", "")
    return [s for s in value.split(",") if s]


@pytest.fixture
def serial():
    found = serials()
    if not found:
        pytest.skip("OSTREL_VIRTUAL_CAMERAS names no camera")
    return found[0]


@pytest.fixture
def second_serial():
    found = serials()
    if len(found) < 2:
        pytest.skip("OSTREL_VIRTUAL_CAMERAS names fewer than two cameras")
    return found[1]

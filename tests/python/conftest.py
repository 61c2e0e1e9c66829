import pytest

import qel_native


@pytest.fixture
def rt():
    return qel_native.QelRuntime()

import pytest

import qel_native
from hostile_server import HostileServer


@pytest.fixture
def rt():
    return qel_native.QelRuntime()


@pytest.fixture
def servers():
    """Makes hostile servers on 127.0.0.1 (servers(handle)), closed after the test."""
    made = []

    def make(handle):
        s = HostileServer(handle)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()

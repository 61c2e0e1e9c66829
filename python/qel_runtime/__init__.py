"""qel agent runtime: the Python face of the native core ``qel_native``."""

import qel_native as _native
from qel_native import *  # noqa: F401,F403

__version__ = _native.__version__
# What the package offers is what the native module exports; help() lists it.
__all__ = list(_native.__all__)

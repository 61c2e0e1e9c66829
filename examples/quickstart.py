"""A first look at qel: the native core loads and answers."""
import json

import qel_runtime

print("qel", qel_runtime.__version__)

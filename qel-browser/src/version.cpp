#include "qel/browser/version.hpp"

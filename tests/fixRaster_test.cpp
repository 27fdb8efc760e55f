// End-to-end tests of the fixRaster processing function.
#include <gtest/gtest.h>

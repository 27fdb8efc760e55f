// Tests of the coverage_grid unit.
#include <gtest/gtest.h>

// Tests of the coverage_image unit.
#include <gtest/gtest.h>

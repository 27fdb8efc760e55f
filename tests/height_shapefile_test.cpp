// Tests of the height_shapefile unit.
#include <gtest/gtest.h>

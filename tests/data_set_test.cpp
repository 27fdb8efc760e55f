// Tests of the data_set unit.
#include <gtest/gtest.h>

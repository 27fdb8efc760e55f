// Tests of the main unit.
#include <gtest/gtest.h>

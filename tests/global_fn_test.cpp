// Tests of the global_fn unit.
#include <gtest/gtest.h>

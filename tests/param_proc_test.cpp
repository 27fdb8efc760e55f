// Tests of the param_proc unit.
#include <gtest/gtest.h>

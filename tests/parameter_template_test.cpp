// Tests of the parameter_template unit.
#include <gtest/gtest.h>

// Tests of the GdalHelpers unit.
#include <gtest/gtest.h>

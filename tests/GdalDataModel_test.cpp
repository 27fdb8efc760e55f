// Tests of the GdalDataModel unit.
#include <gtest/gtest.h>

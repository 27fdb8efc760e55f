// End-to-end tests of the combine3D2D processing function.
#include <gtest/gtest.h>

// End-to-end tests of the vectorCvg processing function.
#include <gtest/gtest.h>

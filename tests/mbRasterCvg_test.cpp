// End-to-end tests of the mbRasterCvg processing function.
#include <gtest/gtest.h>

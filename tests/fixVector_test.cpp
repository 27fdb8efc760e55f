// End-to-end tests of the fixVector processing function.
#include <gtest/gtest.h>

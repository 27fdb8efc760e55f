// The coverage grid of the vector functions.
#include "coverage_grid.h"

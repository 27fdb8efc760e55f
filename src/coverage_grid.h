// The coverage grid of the vector functions: layer extent, grid of cells marked by
// polygon bounding boxes, and its output as a coverage image.
#ifndef BLDPREP_COVERAGE_GRID_H
#define BLDPREP_COVERAGE_GRID_H

#endif

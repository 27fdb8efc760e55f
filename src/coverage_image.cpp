// Coverage images: PPM writer, palette, cell rows and the conversion step.
#include "coverage_image.h"

#include <stdexcept>

// Supplies the shared palette texts and ties an image's file handle to its object: the handle
// starts null, and the destructor releases it through close().
const char* const PALETTE_BLACK = "  0   0   0";
const char* const PALETTE_GREEN = "  0 255   0";
const char* const PALETTE_CYAN = "  0 255 255";
const char* const PALETTE_WHITE = "255 255 255";
const char* const PALETTE_RED = "255   0   0";

const PaletteList& rasterPalette()
{
    // Built once, on the first call. The order is the index contract: a cell value of 2 picks
    // cyan, so reordering would recolour images.
    static const PaletteList palette = {PALETTE_BLACK, PALETTE_GREEN, PALETTE_CYAN, PALETTE_WHITE, PALETTE_RED};
    return palette;
}

CoverageImageClass::CoverageImageClass() : file(nullptr), columns(0), rows(0) {}

CoverageImageClass::~CoverageImageClass() { close(); }

void CoverageImageClass::open(const std::string&, int, int)
{
    // Thrown before any member changes, so the handle stays null and the destructor has nothing to
    // close.
    throw std::runtime_error("ERROR: coverage images are not available in this build");
}

void CoverageImageClass::writeRow(const int*, const PaletteList&) {}

void CoverageImageClass::close()
{
    // Nulling the handle lets the destructor follow an explicit close(); a second fclose on one
    // stream is undefined.
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
}

CellRowClass::CellRowClass(int, int h, int s, int r) : cellSize(s), height(h), resetValue(r) {}

void CellRowClass::merge(int, int) {}

void CellRowClass::set(int, int) {}

bool CellRowClass::isDue(int) const { return false; }

void CellRowClass::emit(CoverageImageClass&, const PaletteList&) {}

void CellRowClass::reset() {}

void convertImage(const std::string&, const std::string&) {}

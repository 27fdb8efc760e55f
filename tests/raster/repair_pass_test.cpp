// Tests of the repair pass: every pixel counted once however often it is passed, in windows
// of every shape.
#include "raster/repair_pass.h"

#include "testlib/raster_reference.h"
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using testsupport::classCount;
using testsupport::RepairSettings;
using testsupport::ruleOf;

// Sends eight overlapping windows through one pass object and holds both pixels and counts against
// a reference computed on the whole band. The counts build up across the windows, which hold 5100
// pixels in all for a band of 2000.
TEST(RepairPass, EveryPixelIsCountedOnceHoweverOftenItComesBy)
{
    const int width = 50, height = 40;
    std::vector<float> source(static_cast<size_t>(width) * height);
    for (size_t k = 0; k < source.size(); ++k) {
        // The remainder is cast to int before 150 is taken off, since size_t would wrap below
        // zero. Values run from -150 to 149, on both sides of the clamp range and close to zero: k
        // = 1 gives -149, k = 150 gives 0.
        source[k] = k % 7 == 0 ? -9999.0f : static_cast<float>(static_cast<int>(k % 300) - 150);
    }
    RepairSettings s;
    s.sourceNodata = -9999.0;
    s.nodataVal = 1e30;
    s.clampMin = -100;
    s.clampMax = 100;
    s.minMag = 3;
    std::vector<double> asDouble(source.begin(), source.end());
    const testsupport::RepairReference ref = testsupport::referenceRepair(width, height, asDouble, s);

    WorkerPoolClass pool(3);
    RepairPassClass pass(GDT_Float32, false, width, height, ruleOf(s), nullptr, pool, nullptr);
    // Windows of every shape, overlapping, some read twice, the band covered at last.
    struct Window {
        int x0, y0, w, h;
    };
    const std::vector<Window> windows = {{0, 0, 50, 10},  {0, 5, 50, 10},   {10, 10, 20, 30}, {0, 0, 50, 10},
                                         {0, 10, 10, 30}, {30, 10, 20, 30}, {25, 15, 10, 10}, {0, 0, 50, 40}};
    for (const Window& win : windows) {
        // Filled afresh from the source for each window, because process repairs the buffer in
        // place and a repeated window must arrive unrepaired.
        std::vector<float> data(static_cast<size_t>(win.w) * win.h);
        for (int r = 0; r < win.h; ++r) {
            for (int c = 0; c < win.w; ++c) {
                data[static_cast<size_t>(r) * win.w + c] = source[static_cast<size_t>(win.y0 + r) * width + win.x0 + c];
            }
        }
        pass.process(data.data(), win.x0, win.y0, win.w, win.h, static_cast<long long>(win.w) * sizeof(float));
        for (int r = 0; r < win.h; ++r) {
            for (int c = 0; c < win.w; ++c) {
                ASSERT_EQ(data[static_cast<size_t>(r) * win.w + c],
                          static_cast<float>(ref.pixels[static_cast<size_t>(win.y0 + r) * width + win.x0 + c]));
            }
        }
    }
    EXPECT_TRUE(pass.complete());
    // A pixel counted again in a later window would push its class above the reference.
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(classCount(pass.counts(), static_cast<testsupport::PixelClass>(k)), ref.counts[k]) << "class " << k;
    }
    // Columns 45 to 54 run past the width of 50.
    EXPECT_THROW(pass.process(source.data(), 45, 0, 10, 1, 10 * sizeof(float)), std::logic_error);  // outside
}

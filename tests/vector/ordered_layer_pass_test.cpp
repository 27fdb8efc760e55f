// The ordered pass: on any number of threads the caller takes every feature in the layer's
// order, never holds more blocks than its slots, and a failure arrives after what came before.
#include "vector/ordered_layer_pass.h"

#include "support/GdalHelpers.h"
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace testsupport;
using GdalHelpers::FeaturePtr;

// 30 000 squares, the height of each its number; some without geometry.
std::string writeSource(const TempDir& dir, const std::string& name, const std::string& driver)
{
    VectorFixture layout;
    layout.driver = driver;
    const std::string path = dir.file(name);
    writeGeneratedVector(path, layout, 30000, [](long long i, OGRFeature& f) {
        if (i % 101 != 0) {
            f.SetGeometryDirectly(squarePolygon(static_cast<double>(i % 300), static_cast<double>(i / 300), 1.0));
        }
        f.SetField(0, static_cast<double>(i));
    });
    return path;
}

struct Taken {
    std::vector<double> heights;  // in the order the caller took them
    std::vector<GIntBig> fids;
    int mostInFlight = 0;
    int slots = 0;
};

// The heights of the pass over `path` on `threads` threads, the pass failing at `failAt` (-1:
// never), `beforeRun` called once the pass is made.
Taken runPass(
    const std::string& path, int threads, double failAt, std::string& failure,
    const std::function<void()>& beforeRun = [] {})
{
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
    OrderedLayerPass pass(path, *ds, *ds->GetLayer(0), threads);
    beforeRun();
    Taken taken;
    taken.slots = pass.slots();
    std::vector<std::vector<double>> blocks(static_cast<size_t>(pass.slots()));
    std::vector<std::vector<GIntBig>> fids(static_cast<size_t>(pass.slots()));
    std::atomic<int> inFlight{0};
    std::atomic<int> mostInFlight{0};
    try {
        pass.run(
            [&](int reader, int slot, FeaturePtr feature) {
                EXPECT_LT(reader, pass.readers());
                std::vector<double>& block = blocks[static_cast<size_t>(slot)];
                if (block.empty()) {
                    const int now = ++inFlight;
                    int most = mostInFlight.load();
                    while (now > most && !mostInFlight.compare_exchange_weak(most, now)) {
                    }
                }
                const double height = feature->GetFieldAsDouble(0);
                if (height == failAt) {
                    throw std::runtime_error("failed at " + std::to_string(height));
                }
                block.push_back(height);
                fids[static_cast<size_t>(slot)].push_back(feature->GetFID());
            },
            [&](int slot) {
                std::vector<double>& block = blocks[static_cast<size_t>(slot)];
                if (!block.empty()) {
                    --inFlight;
                }
                taken.heights.insert(taken.heights.end(), block.begin(), block.end());
                block.clear();
                std::vector<GIntBig>& blockFids = fids[static_cast<size_t>(slot)];
                taken.fids.insert(taken.fids.end(), blockFids.begin(), blockFids.end());
                blockFids.clear();
            });
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    taken.mostInFlight = mostInFlight.load();
    return taken;
}

}  // namespace

TEST(OrderedLayerPass, EveryThreadCountGivesTheLayersOrder)
{
    TempDir dir;
    GDALAllRegister();
    for (const std::string driver : {"ESRI Shapefile", "GPKG"}) {
        SCOPED_TRACE(driver);
        const std::string path = writeSource(dir, driver == "GPKG" ? "s.gpkg" : "s.shp", driver);
        for (const int threads : {0, 1, 2, 5}) {
            SCOPED_TRACE(threads);
            std::string failure;
            const Taken taken = runPass(path, threads, -1.0, failure);
            EXPECT_EQ(failure, "");
            ASSERT_EQ(taken.heights.size(), 30000u);
            int wrong = 0;
            for (size_t i = 0; i < taken.heights.size(); ++i) {
                wrong += taken.heights[i] != static_cast<double>(i);
            }
            EXPECT_EQ(wrong, 0);
            EXPECT_LE(taken.mostInFlight, taken.slots);
            EXPECT_EQ(taken.slots == 1, threads == 0);
        }
    }
}

// A failure on a reader reaches the caller once everything before it has been taken, and
// nothing after it is.
TEST(OrderedLayerPass, FailureArrivesAfterWhatCameBefore)
{
    TempDir dir;
    GDALAllRegister();
    const std::string path = writeSource(dir, "s.shp", "ESRI Shapefile");
    for (const int threads : {0, 4}) {
        SCOPED_TRACE(threads);
        std::string failure;
        const Taken taken = runPass(path, threads, 17000.0, failure);
        EXPECT_EQ(failure, "failed at 17000.000000");
        ASSERT_EQ(taken.heights.size(), 17000u);
        EXPECT_EQ(taken.heights.back(), 16999.0);
    }
}

// A shapefile read a window a block on threads gives what one loop over it gives: the records
// marked deleted skipped, wherever they fall, and every feature with its own number.
TEST(OrderedLayerPass, ShapefileWithDeletedRecordsInWindows)
{
    TempDir dir;
    GDALAllRegister();
    const std::string path = writeSource(dir, "s.shp", "ESRI Shapefile");
    {
        const char* const options[] = {"AUTO_REPACK=NO", nullptr};
        GDALDatasetUniquePtr ds(GDALDataset::FromHandle(
            GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, nullptr, options, nullptr)));
        ASSERT_TRUE(ds);
        // The first and last records, a run across a block's end, and a whole block.
        std::vector<GIntBig> deleted = {0, 29999, 4090, 4091, 4092, 4093, 4094, 4095, 4096, 4097};
        for (GIntBig fid = 12000; fid < 17000; ++fid) {
            deleted.push_back(fid);
        }
        for (const GIntBig fid : deleted) {
            ASSERT_EQ(ds->GetLayer(0)->DeleteFeature(fid), OGRERR_NONE);
        }
    }
    std::string failure;
    const Taken alone = runPass(path, 0, -1.0, failure);
    ASSERT_EQ(alone.heights.size(), 30000u - 5010u);
    EXPECT_EQ(alone.fids.front(), 1);
    for (const int threads : {2, 7}) {
        SCOPED_TRACE(threads);
        const Taken taken = runPass(path, threads, -1.0, failure);
        EXPECT_EQ(failure, "");
        EXPECT_TRUE(taken.heights == alone.heights);
        EXPECT_TRUE(taken.fids == alone.fids);
    }
}

// A source that reads well up to damage further on: the pass throws the reading's failure,
// naming the source, after every feature before it has been taken; on one thread and on
// several, whose shapefile windows read the members themselves.
TEST(OrderedLayerPass, AReadingThatFailsThrowsAfterWhatCameBefore)
{
    GDALAllRegister();
    struct Row {
        const char* name;
        const char* file;
        std::vector<int> threads;
        long long readable;  // features before the damage; -1 where it depends on the file
        std::function<void(const std::string&)> spoil;
        std::function<void(const std::string&)> spoilOnceMade;
    };
    // The table's records end after record `records`.
    const auto cutTable = [](const std::string& shp, long long records) {
        const std::string dbf = shp.substr(0, shp.size() - 4) + ".dbf";
        const std::string bytes = readFile(dbf);
        const auto u16 = [&](size_t at) {
            return static_cast<long long>(static_cast<unsigned char>(bytes[at])) |
                   static_cast<long long>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        };
        std::filesystem::resize_file(dbf, static_cast<std::uintmax_t>(u16(8) + records * u16(10)));
    };
    const std::vector<Row> rows = {
        {"a table cut short", "s.shp", {0, 4}, 17000, [&](const std::string& p) { cutTable(p, 17000); }, nullptr},
        {"malformed database pages",
         "s.gpkg",
         {0, 4},
         -1,
         [](const std::string& p) { spoilMiddlePages(p, 3); },
         nullptr},
        // The index of the records, read again by each window, loses its entries from 8192 on:
        // the block that holds record 8192 cannot be opened.
        {"a window that cannot be opened",
         "s.shp",
         {4},
         -1,
         nullptr,
         [](const std::string& p) {
             std::filesystem::resize_file(p.substr(0, p.size() - 4) + ".shx", 100 + 8 * 8192);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const int threads : row.threads) {
            SCOPED_TRACE(threads);
            TempDir dir;
            const std::string path = writeSource(
                dir, row.file, std::string(row.file).find(".gpkg") != std::string::npos ? "GPKG" : "ESRI Shapefile");
            if (row.spoil) {
                row.spoil(path);
            }
            std::string failure;
            const Taken taken = runPass(path, threads, -1.0, failure, [&] {
                if (row.spoilOnceMade) {
                    row.spoilOnceMade(path);
                }
            });
            const std::string head = "ERROR: unable to read the features of \"" + path + "\": ";
            EXPECT_EQ(failure.rfind(head, 0), 0u) << failure;
            EXPECT_GT(failure.size(), head.size());
            if (row.readable >= 0) {
                EXPECT_EQ(taken.heights.size(), static_cast<size_t>(row.readable));
            }
            if (row.spoilOnceMade) {
                // The window refused is the block's after the last feature taken.
                EXPECT_NE(failure.find("\": records " + std::to_string(taken.heights.size()) + " to "),
                          std::string::npos)
                    << failure;
                EXPECT_GT(taken.heights.size(), 0u);
            }
            EXPECT_LT(taken.heights.size(), 30000u);
            int wrong = 0;
            for (size_t i = 0; i < taken.heights.size(); ++i) {
                wrong += taken.heights[i] != static_cast<double>(i);
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// Tests of fixRaster's steps around the repair: which NODATA_VAL each band type takes, with
// the exact refusal line, and the nodata value set as the band stores it.
#include "raster/repair_steps.h"

#include <gdal_priv.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One pixel in one band is enough, because the checks below ask only about the band's type and its
// nodata value. The caller must keep the returned dataset while it uses the band, which belongs to
// it.
GDALDatasetUniquePtr memBand(GDALDataType type)
{
    // The lookup by name finds MEM only among registered drivers, so this has to come first;
    // repeating it for each band does no harm.
    GDALAllRegister();
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    return GDALDatasetUniquePtr(mem->Create("", 1, 1, 1, type, nullptr));
}

}  // namespace

TEST(RepairSteps, NodataValEachBandTypeTakes)
{
    // Every refusal starts with this text, those for fractions and negative values included; an
    // empty refusal means that the value is taken.
    const std::string tooLarge = "ERROR: nodataVal set to illegal value: ";
    struct Row {
        GDALDataType type;
        double value;
        std::string refusal;
    };
    // The float limit holds for Float64 too: -1e39 is refused though a double has room for it.
    // Integer types refuse what they cannot hold exactly, so Int16 takes -32768 but neither 32768
    // nor 0.5.
    const std::vector<Row> rows = {
        {GDT_Float32, 1e30, ""},
        {GDT_Float32, -3.4e38, ""},
        {GDT_Float32, 1e39, tooLarge + "1e+39, max value for float is 3.40282e+38"},
        {GDT_Float64, -1e39, tooLarge + "-1e+39, max value for float is 3.40282e+38"},
        {GDT_Float64, -9999.5, ""},
        {GDT_Int16, -9999, ""},
        {GDT_Int16, -32768, ""},
        {GDT_Int16, 32768, tooLarge + "32768, not exactly representable in data type Int16"},
        {GDT_Int16, 0.5, tooLarge + "0.5, not exactly representable in data type Int16"},
        {GDT_Int16, 1e30, tooLarge + "1e+30, not exactly representable in data type Int16"},
        {GDT_Byte, 255, ""},
        {GDT_Byte, -1, tooLarge + "-1, not exactly representable in data type Byte"},
        {GDT_UInt16, 65535, ""},
        {GDT_UInt16, 65536, tooLarge + "65536, not exactly representable in data type UInt16"},
        {GDT_Int32, -2147483648.0, ""},
        {GDT_UInt32, -1, tooLarge + "-1, not exactly representable in data type UInt32"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(GDALGetDataTypeName(row.type)) + " " + std::to_string(row.value));
        const GDALDatasetUniquePtr dataset = memBand(row.type);
        ASSERT_TRUE(dataset);
        EXPECT_EQ(nodataValRefusal(row.value, dataset->GetRasterBand(1)), row.refusal);
    }
}

TEST(RepairSteps, NodataSetAsTheBandStoresIt)
{
    struct Row {
        GDALDataType type;
        double value;
        double stored;
    };
    // 1e30 lies between two floats, so getting exactly 1e30 back from the Float32 band shows that
    // the value was not narrowed.
    const std::vector<Row> rows = {
        {GDT_Int16, -9999, -9999},
        {GDT_Float64, -9999.5, -9999.5},
        {GDT_Float32, 1e30, 1e30},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(GDALGetDataTypeName(row.type));
        const GDALDatasetUniquePtr dataset = memBand(row.type);
        GDALRasterBand* band = dataset->GetRasterBand(1);
        setBandNodata(band, row.value);
        // Preset to FALSE, so that only GetNoDataValue can make it true.
        int has = FALSE;
        EXPECT_EQ(band->GetNoDataValue(&has), row.stored);
        EXPECT_TRUE(has);
    }
}

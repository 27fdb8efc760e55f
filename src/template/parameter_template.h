// The parameter record of one run: every setting with its default, the listing, and the
// reader of the template file that fills it.
#ifndef BLDPREP_PARAMETER_TEMPLATE_H
#define BLDPREP_PARAMETER_TEMPLATE_H

#include <cstdio>
#include <string>

class ParameterTemplateClass {
public:
    ParameterTemplateClass();
    ~ParameterTemplateClass();

    // Fills the record from the template file at `path`; throws std::runtime_error on any
    // format error, leaving the members read so far set.
    void readFile(const char* path);

    // Reads the count line and the numbered parameter lines of a version 1_0 template.
    // `file` stands after the format line, whose number is `lineNum`.
    void readFile_1_0(FILE* file, char* line, const char* path, int lineNum);

    // Writes the 22-line parameter listing and an empty line.
    void print(FILE* out) const;

    // Members are named by their template keywords.
    std::string NAME;
    std::string FUNCTION;
    std::string SRC_FILE_3D;
    std::string SRC_FILE_2D;
    std::string SRC_FILE_RASTER;
    std::string SRC_FILE_VECTOR;
    std::string SRC_HEIGHT_FIELD_NAME;
    std::string HEIGHT_FIELD_NAME_3D;
    std::string HEIGHT_FIELD_NAME_2D;
    std::string OUTPUT_HEIGHT_FIELD_NAME;
    std::string OUTPUT_FILE;
    std::string OUTPUT_LAYER;
    double NODATA_VAL;
    double CLAMP_MIN;
    double CLAMP_MAX;
    double MIN_MAG;
    std::string TMP_IMAGE_FILE;
    std::string IMAGE_FILE;
    std::string IMAGE_FILE_2;
    double IMAGE_LON_LAT_RES;
    int VERBOSE;
    int SEED;
};

#endif

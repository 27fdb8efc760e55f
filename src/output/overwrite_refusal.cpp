// The refusals of every write over an input or another output.
#include "output/overwrite_refusal.h"

#include "output/output_format.h"
#include "output/private_output.h"

#include <cpl_string.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

fs::path resolved(const std::string& path)
{
    return resolvedPath(path);
}

// Whether `inner` is `outer` itself or lies somewhere below it.
bool isWithin(const fs::path& inner, const fs::path& outer)
{
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

bool samePath(const fs::path& a, const fs::path& b)
{
    return a == b || sameExistingFile(a.string(), b.string());
}

// The files that a driver writes or removes beside a single-file output: a GeoPackage's
// journals, a FlatGeobuf's scratch copy (removed when the file is closed, indexed or not).
std::vector<fs::path> scratchFiles(const fs::path& output, OutputFormat format)
{
    switch (format) {
        case OutputFormat::GeoPackage:
            return {output.string() + "-journal", output.string() + "-wal", output.string() + "-shm"};
        case OutputFormat::FlatGeobuf:
            return {output.parent_path() / (output.stem().string() + "_temp.fgb")};
        case OutputFormat::Shapefile:
            break;
    }
    return {};
}

bool wouldOverwrite(const fs::path& output, OutputFormat format, const fs::path& input)
{
    // A file under one of the output's private names would be taken for a killed run's leftover.
    if (samePath(output, input) || PrivateOutput::isPrivatePathOf(output.string(), input.string())) {
        return true;
    }
    const std::vector<fs::path> scratch = scratchFiles(output, format);
    if (std::any_of(scratch.begin(), scratch.end(), [&](const fs::path& file) { return samePath(file, input); })) {
        return true;
    }
    const std::string outExt = lowerExtension(output);
    const bool singleFile = format != OutputFormat::Shapefile || outExt == ".shp" || outExt == ".dbf";
    // A single-file shapefile output (name.shp, name.dbf) writes every member file of that stem.
    if (format == OutputFormat::Shapefile && singleFile && isShapefileMember(input)) {
        fs::path outStem = output;
        fs::path inStem = input;
        if (outStem.replace_extension() == inStem.replace_extension()) {
            return true;
        }
    }
    // Nor may any member of its set be another name (a link, a hard link) of an input's file.
    if (format == OutputFormat::Shapefile && singleFile) {
        static const char* const members[] = {".shp", ".shx", ".dbf", ".prj", ".cpg", ".qix", ".sbn", ".sbx",
                                              ".SHP", ".SHX", ".DBF", ".PRJ", ".CPG", ".QIX", ".SBN", ".SBX"};
        fs::path outStem = output;
        fs::path inStem = input;
        outStem.replace_extension();
        inStem.replace_extension();
        const bool inputIsShapefile = isShapefileMember(input);
        for (const char* member : members) {
            const std::string outMember = outStem.string() + member;
            if (sameExistingFile(outMember, input.string())) {
                return true;
            }
            for (const char* other : members) {
                if (inputIsShapefile && sameExistingFile(outMember, inStem.string() + other)) {
                    return true;
                }
            }
        }
    }
    // Any other shapefile output is a directory that receives the layer's files: it must not
    // be, or contain, an input. An output inside an input directory would add a layer to it.
    if (!singleFile && isWithin(input, output)) {
        return true;
    }
    std::error_code ec;
    return fs::is_directory(input, ec) && isWithin(output, input);
}

}  // namespace

void throwWouldOverwrite(const std::string& keyword, const std::string& path, const std::string& target,
                         const std::string& choice)
{
    std::ostringstream msg;
    msg << "ERROR: " << keyword << " " << path << " would overwrite " << target << "; choose another " << choice << ".";
    throw std::runtime_error(msg.str());
}

bool sameExistingFile(const std::string& a, const std::string& b)
{
    struct stat sa;
    struct stat sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::string resolvedPath(const std::string& path)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    const fs::path result = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal().string() : result.string();
}

void refuseOutputOverInput(const std::string& outputFile, const std::vector<std::string>& inputs)
{
    if (outputFile.empty()) {
        return;  // names nothing; the driver refuses to create it
    }
    const fs::path output = resolved(outputFile);
    const OutputFormat format = outputFormatFor(outputFile);
    for (const std::string& input : inputs) {
        if (input.empty()) {
            continue;
        }
        if (wouldOverwrite(output, format, resolved(input))) {
            throwWouldOverwrite("OUTPUT_FILE", outputFile, "the input " + input, "output path");
        }
    }
}

void refuseWriteOver(const std::string& keyword, const std::string& path, const std::string& otherKeyword,
                     const std::string& otherPath)
{
    if (path.empty() || otherPath.empty()) {
        return;
    }
    const fs::path output = resolved(path);
    const fs::path other = resolved(otherPath);
    fs::path outStem = output;
    fs::path otherStem = other;
    // Any member of a shapefile, written over, spoils the whole data source.
    const bool sameShapefile = isShapefileMember(output) && isShapefileMember(other) &&
                               outStem.replace_extension() == otherStem.replace_extension();
    if (sameShapefile || wouldOverwrite(output, outputFormatFor(path), other)) {
        throwWouldOverwrite(keyword, path, otherKeyword + " " + otherPath, "path");
    }
}

bool sameFile(const std::string& a, const std::string& b)
{
    if (a.empty() || b.empty()) {
        return false;
    }
    // The same path counts even before the file exists (a copy not yet made).
    return a == b || sameExistingFile(a, b);
}

// Whether `a` and `b` name the same file, also one that does not exist yet (a picture or PPM
// file not yet put in place, a copy not yet made): the same file, or the same place once
// every link and "." and ".." of the paths' existing parts is resolved.
bool sameFileOrPlace(const std::string& a, const std::string& b)
{
    if (sameFile(a, b)) {
        return true;
    }
    if (a.empty() || b.empty()) {
        return false;
    }
    std::error_code ea, eb;
    const std::filesystem::path pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ea), ea);
    const std::filesystem::path pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, eb), eb);
    return !ea && !eb && pa == pb;
}

void refuseImageOverInput(const std::string& keyword, const std::string& imagePath, GDALDataset* input,
                          const std::string& inputName)
{
    std::error_code ec;
    if (imagePath.empty() || !std::filesystem::exists(imagePath, ec)) {
        return;  // only an existing file can be overwritten
    }
    std::unique_ptr<char*, void (*)(char**)> files(input->GetFileList(), CSLDestroy);
    for (char** file = files.get(); file != nullptr && *file != nullptr; ++file) {
        if (sameExistingFile(imagePath, *file)) {
            throwWouldOverwrite(keyword, imagePath, "the input " + inputName, "image path");
        }
    }
}

void refuseCoverageImagesOverInput(const std::string& ppmPath, const std::string& imageFile, GDALDataset* input,
                                   const std::string& source)
{
    refuseImageOverInput("TMP_IMAGE_FILE", ppmPath, input, source);
    refuseImageOverInput("IMAGE_FILE", imageFile, input, source);
}

// Compared by device and inode, so that other paths to the same file are caught too.
void refuseOverSource(const std::string& label, const std::string& written, const std::vector<std::string>& files)
{
    for (const auto& file : files) {
        if (sameFile(written, file)) {
            std::ostringstream errStr;
            errStr << "ERROR: " << label << " \"" << written << "\" is the same file as ";
            if (&file == &files.front()) {
                errStr << "SRC_FILE_RASTER \"" << file << "\"";
            } else {
                errStr << "\"" << file << "\", read for SRC_FILE_RASTER \"" << files.front() << "\"";
            }
            errStr << "; refusing to overwrite it";
            throw std::runtime_error(errStr.str());
        }
    }
}

void refusePrivateNameOverSource(const std::string& outputFile, const std::vector<std::string>& files)
{
    const std::string resolvedOutput = resolvedPath(outputFile);
    for (const std::string& file : files) {
        if (PrivateOutput::isPrivatePathOf(resolvedOutput, resolvedPath(file))) {
            throwWouldOverwrite("OUTPUT_FILE", outputFile, "the input " + file, "output path");
        }
    }
}

void refuseSameFileOrPlace(const std::string& label, const std::string& path, const std::string& otherLabel,
                           const std::string& otherPath)
{
    if (sameFileOrPlace(path, otherPath)) {
        throw std::runtime_error("ERROR: " + label + " \"" + path + "\" is the same file as " + otherLabel + " \"" +
                                 otherPath + "\"; refusing to overwrite it");
    }
}

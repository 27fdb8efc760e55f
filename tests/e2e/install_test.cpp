// Tests of installing: cmake --install into a temporary root, and the Debian package
// unpacked into one; bldprep -h and bldprep-batch must run from either.
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testsupport::expectSameLines;
using testsupport::fileExists;
using testsupport::maskedLines;
using testsupport::onPath;
using testsupport::readFile;
using testsupport::runProgram;
using testsupport::TempDir;

// The text of a gzip-compressed file (the installed manual pages and change log).
std::string gunzipped(const std::string& path)
{
    const auto run = runProgram(onPath("gzip"), {"-d", "-c", path});
    EXPECT_EQ(0, run.status) << path << ": " << run.err;
    return run.out;
}

// What "bldprep -h" prints when started as `argv0`, the run-dependent lines masked.
std::vector<std::string> helpLines(const std::string& argv0)
{
    return {"Running on <HOST> USER = <USER>",
            "<TIME> : Beginning ANALYSIS.",
            "",
            "",
            "usage:",
            argv0 + " [ -option value] [ -h ]",
            "",
            " -templ     --file    parameter template file",
            " -h         --help    print this help message",
            " "};
}

void expectHelpFrom(const std::string& exe)
{
    ASSERT_TRUE(fileExists(exe)) << exe;
    const auto run = runProgram(exe, {"-h"});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.err);
    expectSameLines(helpLines(exe), maskedLines(run.out));
}

// bldprep-batch installed beside bldprep, with its manual page: it runs, and without a
// template it exits 2 with its usage.
void expectBatchIn(const std::string& root)
{
    const std::string exe = root + "/bin/bldprep-batch";
    ASSERT_TRUE(fileExists(exe)) << exe;
    const auto run = runProgram(exe, {});
    EXPECT_EQ(2, run.status);
    // The usage line with the progress and tile options.
    EXPECT_NE(std::string::npos,
              run.err.find(
                  "usage: bldprep-batch [-j N] [-C] [--progress-fd N] [--tiles CxR [--tile K | --merge]] TEMPLATE..."))
        << run.err;
    for (const char* option : {"-h", "--help"}) {
        const auto help = runProgram(exe, {option});
        EXPECT_EQ(0, help.status) << option;
        EXPECT_EQ(help.out.rfind("usage: bldprep-batch [-j N]", 0), 0u) << option << ": " << help.out;
        EXPECT_EQ("", help.err) << option;
    }
    EXPECT_EQ(readFile(testsupport::sourceDir() + "/docs/bldprep-batch.1"),
              gunzipped(root + "/share/man/man1/bldprep-batch.1.gz"));
}

// The package's documents under `root`/share/doc/bldprep: the change log, the copyright, and
// every example with its data and the Slurm recipes, the same as in the source.
void expectDocumentsIn(const std::string& root)
{
    const std::string doc = root + "/share/doc/bldprep";
    EXPECT_EQ(readFile(testsupport::sourceDir() + "/docs/changelog"), gunzipped(doc + "/changelog.gz"));
    EXPECT_EQ(readFile(testsupport::sourceDir() + "/docs/copyright"), readFile(doc + "/copyright"));
    const std::filesystem::path examples = testsupport::sourceDir() + "/examples";
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(examples)) {
        const std::string relative = std::filesystem::relative(entry.path(), examples).string();
        if (!entry.is_regular_file() || relative.rfind("out/", 0) == 0) {
            continue;  // make demo's outputs are not examples
        }
        SCOPED_TRACE(relative);
        EXPECT_EQ(readFile(entry.path().string()), readFile(doc + "/examples/" + relative));
        ++files;
    }
    EXPECT_TRUE(fileExists(doc + "/examples/slurm-array.sh"));
    EXPECT_GT(files, 2u);
}

// The files below `folder`, by their paths relative to it, sorted.
std::vector<std::string> filesBelow(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_directory()) {
            names.push_back(entry.path().lexically_relative(folder).string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The QGIS plugin in QGIS's system plugin folder under `root`: every file of the source's plugin
// folder and the README its help links to, the same, and nothing else (no compiled Python left
// from a check).
void expectQgisPluginIn(const std::string& root)
{
    const std::filesystem::path source = testsupport::sourceDir() + "/qgis/bldprep";
    const std::filesystem::path installed = root + "/share/qgis/python/plugins/bldprep";
    std::vector<std::string> expected = filesBelow(source);
    expected.push_back("README.md");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, filesBelow(installed));
    for (const auto& name : expected) {
        SCOPED_TRACE(name);
        const std::string original =
            name == "README.md" ? testsupport::sourceDir() + "/README.md" : (source / name).string();
        EXPECT_EQ(readFile(original), readFile((installed / name).string()));
    }
    const std::string metadata = readFile((installed / "metadata.txt").string());
    EXPECT_NE(metadata.find("hasProcessingProvider=yes"), std::string::npos);
    EXPECT_NE(metadata.find("\nicon=icon.svg\n"), std::string::npos);
}

TEST(Install, PutsProgramAndManualPageUnderThePrefix)
{
    TempDir root;
    const std::string prefix = root.file("usr local");  // a blank in the prefix must not matter
    const auto install = runProgram(BLDPREP_CMAKE, {"--install", BLDPREP_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(0, install.status) << install.out << install.err;

    EXPECT_EQ(readFile(testsupport::sourceDir() + "/docs/bldprep.1"),
              gunzipped(prefix + "/share/man/man1/bldprep.1.gz"));
    expectHelpFrom(prefix + "/bin/bldprep");
    expectBatchIn(prefix);
    expectDocumentsIn(prefix);
    expectQgisPluginIn(prefix);
}

TEST(Install, DebianPackageInstallsTheSameFilesAndNamesItsDependencies)
{
    const std::string dpkgDeb = onPath("dpkg-deb");
    if (dpkgDeb.empty()) {
        GTEST_SKIP() << "dpkg-deb is not installed: the Debian package cannot be unpacked here";
    }
    TempDir work;
    const auto pack = runProgram(BLDPREP_CPACK, {"--config", std::string(BLDPREP_BUILD_DIR) + "/CPackConfig.cmake",
                                                 "-G", "DEB", "-B", work.path()});
    ASSERT_EQ(0, pack.status) << pack.out << pack.err;

    std::string deb;
    for (const auto& entry : std::filesystem::directory_iterator(work.path())) {
        if (entry.path().extension() == ".deb") {
            deb = entry.path().string();
        }
    }
    ASSERT_FALSE(deb.empty()) << "cpack wrote no .deb file:\n" << pack.out;

    const auto depends = runProgram(dpkgDeb, {"-f", deb, "Depends"});
    ASSERT_EQ(0, depends.status) << depends.err;
    EXPECT_NE(std::string::npos, depends.out.find("libgdal")) << depends.out;  // libgdal32 on Debian 12
    EXPECT_NE(std::string::npos, depends.out.find("imagemagick")) << depends.out;

    const std::string root = work.file("root");
    const auto unpack = runProgram(dpkgDeb, {"-x", deb, root});
    ASSERT_EQ(0, unpack.status) << unpack.err;
    EXPECT_EQ(readFile(testsupport::sourceDir() + "/docs/bldprep.1"),
              gunzipped(root + "/usr/share/man/man1/bldprep.1.gz"));
    expectHelpFrom(root + "/usr/bin/bldprep");
    expectBatchIn(root + "/usr");
    expectDocumentsIn(root + "/usr");
    expectQgisPluginIn(root + "/usr");
    const auto suggests = runProgram(dpkgDeb, {"-f", deb, "Suggests"});
    EXPECT_EQ(suggests.out, "qgis, python3-qgis\n");

    // Made as Debian's packages are: lintian finds no error (warnings and notes are shown).
    const std::string lintian = onPath("lintian");
    ASSERT_FALSE(lintian.empty()) << "lintian is not installed (scripts/install-deps.sh installs it)";
    std::vector<std::string> args = {"--fail-on", "error", deb};
    if (geteuid() == 0) {
        args.insert(args.begin(), "--allow-root");
    }
    const auto lint = runProgram(lintian, args);
    EXPECT_EQ(0, lint.status) << lint.out << lint.err;
    EXPECT_EQ(std::string::npos, lint.out.find("E: ")) << lint.out;
}

}  // namespace

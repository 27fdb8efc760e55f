// Tests of the sqlite_database unit's file URIs: any path comes through unchanged, and a
// read-only ATTACH through one neither writes the file nor makes one that is missing.
#include "output/sqlite_database.h"

#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

using namespace Sqlite;

// Compares the URI text for awkward paths first, then hands such URIs to SQLite to see that it
// opens exactly the file named, and last checks which names count as tables. The tests share no
// state: those that need files make them in a temporary folder of their own.
TEST(SqliteFileUri, EncodesEveryByteThatCouldChangeThePath)
{
    // In "x?mode=rwc#y%z'" a bare ? would start the parameters and a bare # would end the path, so
    // they become %3F and %23. A path starting with // gets an empty authority in front, or
    // "server" would be read as a host.
    const struct {
        std::string path, query, uri;
    } cases[] = {
        {"/tmp/out.gpkg", "", "file:/tmp/out.gpkg"},
        {"rel/a b.gpkg", "", "file:rel/a%20b.gpkg"},
        {"x?mode=rwc#y%z'", "", "file:x%3Fmode%3Drwc%23y%25z%27"},
        {"file:name", "mode=ro", "file:file%3Aname?mode=ro"},
        {"//server/share", "", "file:////server/share"},
        {"caf\xC3\xA9", "", "file:caf%C3%A9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fileUri(c.path, c.query), c.uri);
    }
}

TEST(SqliteFileUri, ReadOnlyAttachReadsAnyNameAndMakesNoFile)
{
    testsupport::TempDir dir;
    const std::string main = dir.path() + "/main db?#.sqlite";
    // Created below by its plain path, so these characters are really in the name; left unencoded
    // in a URI, %20 would turn into a space and ?mode=rwc into a parameter.
    const std::string part = dir.path() + "/part 'x'%20?mode=rwc#.sqlite";
    {
        Database db = openDatabase(part, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        execute(db.get(), "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7)");
        closeDatabase(db);
    }
    {
        // The file has to exist beforehand, because the later open by URI passes no
        // SQLITE_OPEN_CREATE.
        Database db = openDatabase(main, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        closeDatabase(db);
    }
    struct stat before {};
    ASSERT_EQ(stat(part.c_str(), &before), 0);

    // SQLITE_OPEN_URI on this connection also makes ATTACH read its file names as URIs.
    Database db = openDatabase(fileUri(main), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI);
    execute(db.get(), "CREATE TABLE copy AS SELECT 1 AS v");
    execute(db.get(), "ATTACH DATABASE " + literal(fileUri(part, "mode=ro")) + " AS part");
    Statement read = prepare(db.get(), "SELECT v FROM part.t");
    ASSERT_TRUE(nextRow(db.get(), read.get()));
    EXPECT_EQ(sqlite3_column_int(read.get(), 0), 7);
    // The SELECT has not run to its end, and its open read would make the DETACH fail as locked.
    read.reset();
    EXPECT_THROW(execute(db.get(), "INSERT INTO part.t VALUES (8)"), SqliteError);
    // Frees the name "part"; otherwise the next ATTACH would throw for the duplicate name,
    // whatever the missing file did.
    execute(db.get(), "DETACH DATABASE part");

    const std::string gone = dir.path() + "/gone.sqlite";
    EXPECT_THROW(execute(db.get(), "ATTACH DATABASE " + literal(fileUri(gone, "mode=ro")) + " AS part"), SqliteError);
    EXPECT_FALSE(testsupport::fileExists(gone));
    closeDatabase(db);

    // The main path went through the URI too: the table is in the file of that name.
    EXPECT_EQ(testsupport::sqliteRows(main, "SELECT v FROM copy"), (std::vector<std::vector<std::string>>{{"1"}}));
    struct stat after {};
    ASSERT_EQ(stat(part.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST(SqliteTableExists, TablesOnlyInAnyCase)
{
    testsupport::TempDir dir;
    Database db = openDatabase(dir.path() + "/t.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    execute(db.get(),
            "CREATE TABLE gpkg_ogr_contents (v INTEGER); CREATE INDEX an_index ON gpkg_ogr_contents (v); "
            "CREATE VIEW a_view AS SELECT v FROM gpkg_ogr_contents");
    struct Row {
        const char* name;
        bool exists;
    };
    // Indexes and views are listed in sqlite_master beside tables, so the type matters too. The
    // last name would match every row if its quotes ended the SQL literal.
    const Row rows[] = {
        {"gpkg_ogr_contents", true}, {"GPKG_OGR_Contents", true}, {"gpkg_ogr", false},
        {"an_index", false},         {"a_view", false},           {"", false},
        {"x' OR '1'='1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tableExists(db.get(), row.name), row.exists);
    }
    closeDatabase(db);
}

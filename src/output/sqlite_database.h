// The few steps of SQLite's C interface that the GeoPackage index and the tiles' merge take,
// each checked: a failure throws SqliteError with SQLite's reason.
#ifndef BLDPREP_SQLITE_DATABASE_H
#define BLDPREP_SQLITE_DATABASE_H

#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace Sqlite {

class SqliteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SqliteDatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }  // closeDatabase checks it; this one is for errors
};
struct SqliteStatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, SqliteDatabaseCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, SqliteStatementFinalizer>;

void check(sqlite3* db, int rc, int expected = SQLITE_OK);

Database openDatabase(const std::string& path, int flags);

// Closes the connection, checked: a close that fails means the file may not be whole.
void closeDatabase(Database& db);

void execute(sqlite3* db, const std::string& sql);

Statement prepare(sqlite3* db, const std::string& sql);

// Steps to the next row; false at the end.
bool nextRow(sqlite3* db, sqlite3_stmt* statement);

std::string textColumn(sqlite3_stmt* statement, int column);

// An SQL identifier in double quotes, as GDAL quotes the names in its own statements.
std::string quotedName(const std::string& name);

// An SQL string literal.
std::string literal(const std::string& text);

// Whether the database holds a table named `name`, in any case of its letters, as SQLite
// takes names.
bool tableExists(sqlite3* db, const std::string& name);

// `path` as an SQLite file URI (every byte but the unreserved ones and '/' percent-encoded),
// with `query` appended when given, such as "mode=ro". Only a connection opened with
// SQLITE_OPEN_URI reads it as one, in its own open and in ATTACH.
std::string fileUri(const std::string& path, const std::string& query = "");

}  // namespace Sqlite

#endif

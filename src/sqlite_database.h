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

inline void check(sqlite3* db, int rc, int expected = SQLITE_OK)
{
    if (rc != expected) {
        throw SqliteError(sqlite3_errmsg(db));
    }
}

inline Database openDatabase(const std::string& path, int flags)
{
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    Database db(handle);
    if (rc != SQLITE_OK) {
        throw SqliteError(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    }
    return db;
}

// Closes the connection, checked: a close that fails means the file may not be whole.
inline void closeDatabase(Database& db)
{
    sqlite3* raw = db.release();
    if (sqlite3_close(raw) != SQLITE_OK) {
        const std::string reason = sqlite3_errmsg(raw);
        sqlite3_close_v2(raw);  // result deliberately not checked: the failure is reported
        throw SqliteError(reason);
    }
}

inline void execute(sqlite3* db, const std::string& sql)
{
    check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
}

inline Statement prepare(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* statement = nullptr;
    check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr));
    return Statement(statement);
}

// Steps to the next row; false at the end.
inline bool nextRow(sqlite3* db, sqlite3_stmt* statement)
{
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        return true;
    }
    check(db, rc, SQLITE_DONE);
    return false;
}

inline std::string textColumn(sqlite3_stmt* statement, int column)
{
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// An SQL identifier in double quotes, as GDAL quotes the names in its own statements.
inline std::string quotedName(const std::string& name)
{
    std::string result = "\"";
    for (char c : name) {
        result += c;
        if (c == '"') {
            result += '"';
        }
    }
    return result + "\"";
}

// An SQL string literal.
inline std::string literal(const std::string& text)
{
    std::string result = "'";
    for (char c : text) {
        result += c;
        if (c == '\'') {
            result += '\'';
        }
    }
    return result + "'";
}

}  // namespace Sqlite

#endif

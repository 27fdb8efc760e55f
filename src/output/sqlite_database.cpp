// The checked SQLite steps of the GeoPackage index and the tiles' merge.
#include "output/sqlite_database.h"

namespace Sqlite {

// Turns an unexpected SQLite result code into a SqliteError carrying the connection's message.
// Connections and statements are handed out as owning pointers, so an exception releases them.
// Statements must be finalized before closeDatabase, because SQLite refuses to close a connection
// that still has one. The text helpers build the SQL and URIs for such calls.
void check(sqlite3* db, int rc, int expected)
{
    if (rc != expected) {
        throw SqliteError(sqlite3_errmsg(db));
    }
}

Database openDatabase(const std::string& path, int flags)
{
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    // SQLite usually hands back a handle even when the open fails; owning it before the test gets
    // it closed on the throw.
    Database db(handle);
    if (rc != SQLITE_OK) {
        throw SqliteError(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    }
    return db;
}

void closeDatabase(Database& db)
{
    // Released first, so that the deleter cannot close the same handle again.
    sqlite3* raw = db.release();
    if (sqlite3_close(raw) != SQLITE_OK) {
        // Copied while the refused close still leaves the handle valid; sqlite3_close_v2 may free
        // it and its message.
        const std::string reason = sqlite3_errmsg(raw);
        sqlite3_close_v2(raw);  // result deliberately not checked: the failure is reported
        throw SqliteError(reason);
    }
}

void execute(sqlite3* db, const std::string& sql)
{
    check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
}

Statement prepare(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* statement = nullptr;
    check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr));
    return Statement(statement);
}

bool nextRow(sqlite3* db, sqlite3_stmt* statement)
{
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        return true;
    }
    check(db, rc, SQLITE_DONE);
    return false;
}

std::string textColumn(sqlite3_stmt* statement, int column)
{
    const unsigned char* text = sqlite3_column_text(statement, column);
    // SQL NULL comes back as a null pointer and so reads the same as an empty text.
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

namespace {

// `text` between two `quote` characters, each one inside doubled, as SQL quotes names and texts.
std::string enclosed(const std::string& text, char quote)
{
    std::string result(1, quote);
    for (char c : text) {
        result += c;
        // With a single quote, O'Brien becomes 'O''Brien'.
        if (c == quote) {
            result += quote;
        }
    }
    return result + quote;
}

}  // namespace

std::string quotedName(const std::string& name)
{
    return enclosed(name, '"');
}

std::string literal(const std::string& text)
{
    return enclosed(text, '\'');
}

bool tableExists(sqlite3* db, const std::string& name)
{
    Statement query = prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND lower(name) = lower(?)");
    check(db, sqlite3_bind_text(query.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT));
    // Stepped directly because both row and done are good answers here, while check accepts just
    // one code.
    const int rc = sqlite3_step(query.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        check(db, rc);
    }
    return rc == SQLITE_ROW;
}

std::string fileUri(const std::string& path, const std::string& query)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    // Unsigned, so that bytes above 127 index the hex table correctly: '?' (0x3F) gives 3 and 15,
    // hence %3F.
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0x0F];
        }
    }
    // "file://" would start an authority: a path beginning "//" keeps it as a path.
    if (path.compare(0, 2, "//") == 0) {
        uri.insert(5, "//");
    }
    return query.empty() ? uri : uri + "?" + query;
}

}  // namespace Sqlite

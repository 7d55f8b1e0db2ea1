#include "index/SqliteIndex.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <type_traits>

namespace {

// Enough for every shape of Find and the writes; past it the cache starts again.
constexpr std::size_t kStatementCacheSize = 64;

class TSqliteRow : public TIndexResultRow {
public:
    explicit TSqliteRow(sqlite3_stmt* statement) : statement_(statement) {}

    std::string Text(int column) const override
    {
        const auto* text = sqlite3_column_text(statement_, column);
        return text ? std::string(reinterpret_cast<const char*>(text),
                                  static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                    : std::string();
    }
    std::int64_t Int(int column) const override { return sqlite3_column_int64(statement_, column); }
    double Real(int column) const override { return sqlite3_column_double(statement_, column); }

private:
    sqlite3_stmt* statement_;
};

}  // namespace

TSqliteIndex::TSqliteIndex(const std::string& path, bool readOnly) : path_(path)
{
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw TIndexError("index \"" + path + "\": " + message);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (readOnly)
        return;
    try {
        // WAL survives in the file; NORMAL syncs at checkpoints, which is
        // safe in WAL mode: a power cut loses at most the last rows, never
        // the file, and the rows come back from the folders at the next
        // reconcile.
        SwitchToWal();
        Execute("PRAGMA synchronous = NORMAL", {}, {});
    } catch (...) {
        Close();
        throw;
    }
}

void TSqliteIndex::SwitchToWal()
{
    // The switch wants the file to itself, and SQLite does not wait for
    // that through the busy timeout: two programs that open a new file at
    // once would see "database is locked". Try again until the timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        const int result = sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        if (result == SQLITE_OK)
            return;
        if ((result & 0xFF) != SQLITE_BUSY && (result & 0xFF) != SQLITE_LOCKED)
            Fail("cannot switch to WAL");
        if (std::chrono::steady_clock::now() > deadline)
            Fail("cannot switch to WAL");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TSqliteIndex::~TSqliteIndex()
{
    Close();
}

void TSqliteIndex::Close()
{
    for (auto& [sql, statement] : statements_)
        sqlite3_finalize(statement);
    statements_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void TSqliteIndex::Fail(const std::string& what)
{
    throw TIndexError("index \"" + path_ + "\": " + what + ": " + sqlite3_errmsg(db_));
}

sqlite3_stmt* TSqliteIndex::Prepare(const std::string& sql)
{
    if (const auto found = statements_.find(sql); found != statements_.end())
        return found->second;
    if (statements_.size() >= kStatementCacheSize) {
        for (auto& [text, statement] : statements_)
            sqlite3_finalize(statement);
        statements_.clear();
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                           nullptr) != SQLITE_OK)
        Fail("cannot prepare \"" + sql + "\"");
    statements_.emplace(sql, statement);
    return statement;
}

void TSqliteIndex::Execute(const std::string& sql, const std::vector<TValue>& params, const TRowCallback& onRow)
{
    sqlite3_stmt* statement = Prepare(sql);
    // Reset on every way out, so that a failed or abandoned statement holds
    // no lock and the next use starts clean.
    struct TReset {
        sqlite3_stmt* statement;
        ~TReset()
        {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    } reset{statement};

    for (std::size_t i = 0; i < params.size(); ++i) {
        const int n = static_cast<int>(i + 1);
        const int result = std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::int64_t>)
                    return sqlite3_bind_int64(statement, n, value);
                else if constexpr (std::is_same_v<T, double>)
                    return sqlite3_bind_double(statement, n, value);
                else
                    return sqlite3_bind_text(statement, n, value.data(), static_cast<int>(value.size()),
                                             SQLITE_TRANSIENT);
            },
            params[i]);
        if (result != SQLITE_OK)
            Fail("cannot bind a parameter of \"" + sql + "\"");
    }
    const TSqliteRow row(statement);
    for (;;) {
        const int result = sqlite3_step(statement);
        if (result == SQLITE_DONE)
            return;
        if (result != SQLITE_ROW)
            Fail("\"" + sql + "\" failed");
        if (onRow)
            onRow(row);
    }
}

void TSqliteIndex::BeginWrite()
{
    // IMMEDIATE takes the write lock now, so two writers wait for each other
    // (busy timeout) instead of failing at their first write.
    Execute("BEGIN IMMEDIATE", {}, {});
}

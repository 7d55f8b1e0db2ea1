// The call index in a SQLite file: the default, one file in the working
// folder. WAL mode, so that readers (the command line, the window) never
// wait for the writer, and a busy timeout for the rare second writer.
#pragma once

#include "index/CallIndex.h"

#include <map>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

class TSqliteIndex : public TCallIndex {
public:
    // How long a statement waits for another connection's write lock.
    static constexpr int kBusyTimeoutMs = 5000;

    // Opens (and creates) the file at `path`; throws TIndexError. Read-only:
    // the file must be there, and it is neither created nor switched to WAL
    // (the writer did that); every write fails.
    explicit TSqliteIndex(const std::string& path, bool readOnly = false);
    ~TSqliteIndex() override;

    TIndexEngine Engine() const override { return TIndexEngine::Sqlite; }

protected:
    void Execute(const std::string& sql, const std::vector<TValue>& params, const TRowCallback& onRow) override;
    std::string Param(int n) const override { return "?" + std::to_string(n); }
    void BeginWrite() override;

private:
    void SwitchToWal();
    void Close();
    sqlite3_stmt* Prepare(const std::string& sql);
    [[noreturn]] void Fail(const std::string& what);

    sqlite3* db_ = nullptr;
    std::string path_;
    // Prepared statements by their text; the set of texts is small.
    std::map<std::string, sqlite3_stmt*> statements_;
};

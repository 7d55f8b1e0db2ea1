// The call index: one row per recording file, in SQLite (a file in the
// working folder) or in a PostgreSQL database that several recorders share.
// The rest of the program asks this interface for calls and never writes
// SQL of its own. Every statement binds its values as parameters.
//
// An index object is used by one thread at a time; the writer and a reader
// each open their own.
#pragma once

#include "index/CallRow.h"
#include "index/Users.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// Every failure of the index: the engine's own message, with what we were
// doing in front of it.
class TIndexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TIndexEngine { Sqlite, Postgres };

// One step of the schema: the statements that bring a database from the
// version before it to `version`, in each engine's dialect.
struct TSchemaStep {
    int version;
    std::vector<std::string> sqlite;
    std::vector<std::string> postgres;
};

// The schema of this program, oldest step first.
const std::vector<TSchemaStep>& IndexSchema();

// Lower-case form of UTF-8 text for the text search (Latin, Cyrillic, Greek
// and the rest that the C library's Unicode tables know); control
// characters become spaces.
std::string FoldForSearch(const std::string& text);

// What the engines take as a parameter and hand back as a result row.
using TIndexValue = std::variant<std::int64_t, double, std::string>;

// A row of a result, valid during the callback that sees it.
class TIndexResultRow {
public:
    virtual ~TIndexResultRow() = default;
    virtual std::string Text(int column) const = 0;
    virtual std::int64_t Int(int column) const = 0;
    virtual double Real(int column) const = 0;
};

class TCallIndex {
public:
    virtual ~TCallIndex() = default;
    TCallIndex(const TCallIndex&) = delete;
    TCallIndex& operator=(const TCallIndex&) = delete;

    virtual TIndexEngine Engine() const = 0;

    // The version the database is at; 0 for an empty one.
    int SchemaVersion();
    // Brings an empty or older database to this program's version in one
    // transaction; throws, leaving it as it was, when a step fails or when
    // the database is newer than this program.
    void Migrate() { Migrate(IndexSchema()); }
    void Migrate(const std::vector<TSchemaStep>& steps);

    // Stores a finished file and returns its id. The same station and path
    // again updates that row (the id stays); a legal hold already on the row
    // stays on.
    virtual std::int64_t Insert(const TCallRow& row);
    // Many rows in one transaction, as a rescan of the folders has them.
    virtual void InsertAll(const std::vector<TCallRow>& rows);
    // Sets the state of a file's row; `when` becomes its deletedAt (0 for
    // kept). False when there is no such row.
    virtual bool MarkState(const std::string& station, const std::string& path, TCallState state,
                           std::int64_t when);
    // Puts a legal hold on a file or lifts it. False when there is no such row.
    virtual bool SetProtected(const std::string& station, const std::string& path, bool on);
    // The matching rows, newest first.
    virtual std::vector<TCallRow> Find(const TCallQuery& query);
    // Every path of one station with its state. The rows are read first, so
    // the callback may write to the index.
    virtual void ForEachPath(const std::string& station,
                             const std::function<void(const std::string& path, TCallState state)>& callback);
    // The paths of one station's files under a legal hold, in path order.
    virtual std::vector<std::string> ProtectedPaths(const std::string& station);

    // The accounts of the web call browser. AddUser is false when the name
    // is taken (the existing account stays as it was); DeleteUser is false
    // when there is no such user.
    bool AddUser(const std::string& name, TRole role, const std::string& passwordHash);
    bool DeleteUser(const std::string& name);
    // Every user in name order, without the password hashes.
    std::vector<TUser> Users();
    // A user and the stored password hash.
    std::optional<std::pair<TUser, std::string>> FindUser(const std::string& name);

    // The audit trail. AppendAudit ignores the entry's id (the index gives
    // one) and stores the current time when atUtc is 0.
    void AppendAudit(const TAuditEntry& entry);
    // The matching entries, newest first.
    std::vector<TAuditEntry> FindAudit(const TAuditQuery& query);

protected:
    TCallIndex() = default;

    using TValue = TIndexValue;
    using TResultRow = TIndexResultRow;
    using TRowCallback = std::function<void(const TResultRow&)>;

    // Runs one statement; `onRow` sees each row of its result.
    virtual void Execute(const std::string& sql, const std::vector<TValue>& params,
                         const TRowCallback& onRow = {}) = 0;
    // The text of the n-th parameter (from 1) in this engine's SQL.
    virtual std::string Param(int n) const = 0;
    // Starts a write transaction.
    virtual void BeginWrite() = 0;
    // Inside a write transaction: keeps other connections out of the schema
    // until it ends.
    virtual void LockSchema() {}
    // Runs one call of the interface; an engine with a connection that can
    // drop reopens it and runs the call again.
    virtual void Call(const std::function<void()>& op) { op(); }

private:
    void InTransaction(const std::function<void()>& body);
    int ReadVersion();
    std::int64_t InsertOne(const TCallRow& row);
    bool UpdateOne(const std::string& sql, const std::vector<TValue>& params);
};

// How an index is opened. A reader (the command line's search) takes a
// SQLite file as it is, never creates or changes it, and reads beside the
// running writer.
enum class TIndexAccess { ReadWrite, ReadOnly };

// Opens the index that `target` names: a postgresql:// (or postgres://) URL,
// or else the path of a SQLite file. It is not migrated yet.
std::unique_ptr<TCallIndex> OpenCallIndex(const std::string& target,
                                          TIndexAccess access = TIndexAccess::ReadWrite);
// Whether `target` names a PostgreSQL database rather than a SQLite file.
bool IsPostgresTarget(const std::string& target);

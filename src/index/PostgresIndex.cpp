#include "index/PostgresIndex.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>
#include <type_traits>

namespace {

// The key of the advisory lock that migrations take; any constant that
// other programs on the same database are unlikely to use.
constexpr const char* kSchemaLockKey = "7365127803";

std::string Trimmed(const char* message)
{
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

class TPostgresRow : public TIndexResultRow {
public:
    TPostgresRow(const PGresult* result, int row) : result_(result), row_(row) {}

    std::string Text(int column) const override
    {
        return std::string(PQgetvalue(result_, row_, column),
                           static_cast<std::size_t>(PQgetlength(result_, row_, column)));
    }
    std::int64_t Int(int column) const override
    {
        std::int64_t value = 0;
        const char* text = PQgetvalue(result_, row_, column);
        std::from_chars(text, text + std::strlen(text), value);
        return value;
    }
    double Real(int column) const override
    {
        // from_chars: the same in every locale, unlike strtod.
        double value = 0;
        const char* text = PQgetvalue(result_, row_, column);
        std::from_chars(text, text + std::strlen(text), value);
        return value;
    }

private:
    const PGresult* result_;
    int row_;
};

}  // namespace

TPostgresIndex::TPostgresIndex(const std::string& url)
{
    conn_ = PQconnectdb(url.c_str());
    if (!conn_)
        throw TIndexError("index: out of memory for a PostgreSQL connection");
    // The server's notices ("already exists, skipping") are not ours to print.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    if (PQstatus(conn_) != CONNECTION_OK) {
        const std::string message = Trimmed(PQerrorMessage(conn_));
        PQfinish(conn_);
        conn_ = nullptr;
        throw TIndexError("index: cannot connect to PostgreSQL: " + message);
    }
}

TPostgresIndex::~TPostgresIndex()
{
    PQfinish(conn_);
}

std::string TPostgresIndex::Where() const
{
    const char* database = PQdb(conn_);
    return std::string("index \"") + (database ? database : "") + "\"";
}

void TPostgresIndex::Reconnect()
{
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK)
        throw TIndexError(Where() + ": cannot connect to PostgreSQL again: " + Trimmed(PQerrorMessage(conn_)));
}

void TPostgresIndex::Call(const std::function<void()>& op)
{
    if (PQstatus(conn_) != CONNECTION_OK)
        Reconnect();
    try {
        op();
    } catch (const TIndexError&) {
        // A failure on a live connection is the statement's own; one on a
        // dropped connection gets one more try on a new one. Every call is
        // safe to run twice: writes are upserts and plain assignments.
        if (PQstatus(conn_) == CONNECTION_OK)
            throw;
        Reconnect();
        op();
    }
}

void TPostgresIndex::Execute(const std::string& sql, const std::vector<TValue>& params, const TRowCallback& onRow)
{
    // Every value goes as text; the server infers each parameter's type
    // from where it stands.
    std::vector<std::string> texts;
    texts.reserve(params.size());
    for (const TValue& param : params) {
        texts.push_back(std::visit(
            [](const auto& value) -> std::string {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    return value;
                } else {
                    char buffer[64];
                    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
                    return std::string(buffer, end);
                }
            },
            param));
    }
    std::vector<const char*> values;
    values.reserve(texts.size());
    for (const std::string& text : texts)
        values.push_back(text.c_str());

    PGresult* result = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
    struct TClear {
        PGresult* result;
        ~TClear() { PQclear(result); }
    } clear{result};
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const std::string message = Trimmed(result ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
        throw TIndexError(Where() + ": \"" + sql + "\" failed: " +
                          (message.empty() ? Trimmed(PQerrorMessage(conn_)) : message));
    }
    if (!onRow)
        return;
    const int rows = PQntuples(result);
    for (int i = 0; i < rows; ++i)
        onRow(TPostgresRow(result, i));
}

void TPostgresIndex::BeginWrite()
{
    Execute("BEGIN", {}, {});
}

void TPostgresIndex::LockSchema()
{
    // Two stations that start at once on an empty database migrate it one
    // after the other; the lock ends with the transaction.
    Execute(std::string("SELECT pg_advisory_xact_lock(") + kSchemaLockKey + ")", {}, {});
}

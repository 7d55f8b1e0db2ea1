// The call index in a PostgreSQL database, for a site whose recorders share
// one index, each writing under its own station name. A connection that
// drops (the server restarted, the network gone for a while) is opened
// again by the next call, which then runs as if nothing had happened.
#pragma once

#include "index/CallIndex.h"

#include <string>

struct pg_conn;

class TPostgresIndex : public TCallIndex {
public:
    // Connects to `url` (postgresql://user@host:port/database?...); throws
    // TIndexError when the server cannot be reached.
    explicit TPostgresIndex(const std::string& url);
    ~TPostgresIndex() override;

    TIndexEngine Engine() const override { return TIndexEngine::Postgres; }

protected:
    void Execute(const std::string& sql, const std::vector<TValue>& params, const TRowCallback& onRow) override;
    std::string Param(int n) const override { return "$" + std::to_string(n); }
    void BeginWrite() override;
    void LockSchema() override;
    void Call(const std::function<void()>& op) override;

private:
    void Reconnect();
    std::string Where() const;

    pg_conn* conn_ = nullptr;
};

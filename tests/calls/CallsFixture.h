// What the call index tests share: the engine under test (a SQLite file in
// the working folder, or a database on the throwaway PostgreSQL server), the
// event log caught, and the files' hashes as sha256sum gives them.
#pragma once

#include "index/PostgresServer.h"
#include "support/WaitUntil.h"
#include "support/CaughtLog.h"

#include "index/CallIndex.h"
#include "platform/EventLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

inline std::string EngineName(const ::testing::TestParamInfo<TIndexEngine>& info)
{
    return info.param == TIndexEngine::Sqlite ? "Sqlite" : "Postgres";
}

// The hash of a file by the coreutils program, not by our code.
inline std::string Sha256Sum(const fs::path& file)
{
    const std::string command = "sha256sum '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {};
    char hex[65] = {};
    const size_t n = std::fread(hex, 1, 64, pipe);
    ::pclose(pipe);
    return n == 64 ? std::string(hex, 64) : std::string();
}

// Every finished recording below `root` (no ".tmp"), relative to `base`, sorted.
inline std::vector<std::string> RecordingsUnder(const fs::path& root, const fs::path& base)
{
    std::vector<std::string> paths;
    if (!fs::exists(root))
        return paths;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() != ".tmp")
            paths.push_back(entry.path().lexically_relative(base).generic_string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The index of one test: SQLite in `folder`, or a new PostgreSQL database;
// the test is skipped when no server can run here.
class TTestIndex {
public:
    // Empty when it is to be skipped, with the reason in whyNot.
    std::string Make(TIndexEngine engine, const fs::path& folder)
    {
        if (engine == TIndexEngine::Sqlite)
            return (folder / "calls.db").string();
        server = TPostgresServer::Shared(whyNot);
        return server ? server->CreateDatabase() : std::string();
    }

    TPostgresServer* server = nullptr;
    std::string whyNot;
};

inline std::unique_ptr<TCallIndex> OpenMigrated(const std::string& target)
{
    auto index = OpenCallIndex(target);
    index->Migrate();
    return index;
}

inline std::vector<TCallRow> RowsOf(const std::string& target, const std::string& station)
{
    TCallQuery query;
    query.station = station;
    query.limit = 0;
    std::vector<TCallRow> rows = OpenMigrated(target)->Find(query);
    std::sort(rows.begin(), rows.end(), [](const TCallRow& a, const TCallRow& b) { return a.path < b.path; });
    return rows;
}

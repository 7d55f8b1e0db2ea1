// Looking after finished recordings while the program runs: the storage
// keeper (deleting by age and for free space), the daily call log and the
// command run for each finished recording. Each reads its settings afresh
// from the configuration, under its lock, whenever it works, so a change
// of [storage] takes effect without a restart; with the defaults nothing is
// deleted, written or run.
#pragma once

#include "config/Conf.h"
#include "recording/RecordingEvents.h"
#include "storage/CallLog.h"
#include "storage/FinishedCommand.h"
#include "storage/Retention.h"

#include <memory>

// Where the tests change the pace and the limits.
struct TStorageOptions {
    std::chrono::milliseconds keeperInterval = TStorageKeeper::kInterval;
    TRetention retention;
    TCommandLimits commandLimits;
};

class TStorage {
public:
    // `conf` outlives this object.
    explicit TStorage(TConf& conf, TStorageOptions options = {});
    // The keeper stops first, then the log writes what it has, then the
    // commands get their grace.
    ~TStorage();

    TStorage(const TStorage&) = delete;
    TStorage& operator=(const TStorage&) = delete;

    TStorageKeeper& Keeper() { return keeper_; }
    TCallLog& CallLog() { return callLog_; }
    TFinishedCommand& Commands() { return commands_; }

private:
    TConf& conf_;
    TFinishedCommand commands_;
    TCallLog callLog_;
    TStorageKeeper keeper_;
    TRecordingEventSubscription subscription_;
};

// The rules of the keeper from the configuration; the caller holds its lock.
TRetentionRules RetentionRulesOf(const TConf& conf);

// Looking after finished recordings while the program runs: the call index
// (a row for every recording file), the storage keeper (deleting by age and
// for free space, never a file under a legal hold), the daily call log and
// the command run for each finished recording. The keeper, the log and the
// command read their settings afresh from the configuration, under its
// lock, whenever they work, so a change of [storage] takes effect without a
// restart; with the defaults they delete, write and run nothing. The index
// takes its settings at start and is on by default.
#pragma once

#include "config/Conf.h"
#include "recording/RecordingEvents.h"
#include "storage/CallIndexWriter.h"
#include "storage/CallLog.h"
#include "storage/FinishedCommand.h"
#include "storage/Retention.h"

#include <memory>

// Where the tests change the pace and the limits.
struct TStorageOptions {
    std::chrono::milliseconds keeperInterval = TStorageKeeper::kInterval;
    TRetention retention;
    TCommandLimits commandLimits;
    // The working folder the index's paths are relative to; empty: the
    // current folder.
    std::string workDir;
    // Changes the call index's settings as the configuration gives them.
    std::function<void(TCallIndexSettings&)> indexSettings;
    // Where an outage of the call index (and its end) is told; empty: the
    // event log only. Called on the index writer's thread.
    std::function<void(const std::string&)> indexReport;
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
    // [alarms] onAlarm, run for each raised and cleared alarm, one at a
    // time so that a raise runs before its clear.
    TFinishedCommand& AlarmCommands() { return alarmCommands_; }
    // Nothing when [storage] index is off.
    TCallIndexWriter* IndexWriter() { return index_.get(); }

    // Brings the call index in line with the channel folders, on a thread
    // of its own; recording goes on meanwhile. Nothing without an index.
    void StartReconcile();

private:
    TConf& conf_;
    // Made first: the keeper asks it about legal holds.
    std::unique_ptr<TCallIndexWriter> index_;
    TFinishedCommand commands_;
    TFinishedCommand alarmCommands_;
    TCallLog callLog_;
    TStorageKeeper keeper_;
    TRecordingEventSubscription subscription_;
};

// The rules of the keeper from the configuration; the caller holds its lock.
TRetentionRules RetentionRulesOf(const TConf& conf);

// Keeping the call index: a row for every recording file, written from the
// recording events by a thread of the writer's own, so that the tick never
// waits for the database; the legal holds that the storage keeper must
// respect; and bringing the index in line with the channel folders.
//
// A database that is away (a PostgreSQL server stopped, a disk full, a file
// that cannot be written) never stops recording: the rows wait in memory,
// and beyond a limit in a journal file in the working folder, one line
// each, synced, until the index takes them again. The outage is logged once
// and told to the user once, and so is the recovery.
#pragma once

#include "config/Conf.h"
#include "index/CallIndex.h"
#include "recording/RecordingEvents.h"
#include "storage/Retention.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The index's name for a recording file that the recorder or the storage
// keeper names `file` (relative to the working folder, or absolute): its
// path relative to `workDir`, '/' separated and without "." or "..", when it
// lies in that folder; its absolute path otherwise.
std::string IndexPath(const std::string& workDir, const std::string& file);

struct TCallIndexSettings {
    std::string target;   // a SQLite file or a postgresql:// URL (OpenCallIndex)
    std::string station;
    std::string workDir;  // absolute; file paths are relative to it
    std::string journal;  // rows waiting for the index beyond memoryRows
    // The legal holds as last read, one path a line: the storage keeper
    // knows them from the start, before the index is reached or when it is
    // away. Empty: kept in memory only.
    std::string holdsFile;
    size_t memoryRows = 10000;
    std::chrono::milliseconds retryEvery = std::chrono::seconds(5);
    // How often the legal holds are read again (they are set by others).
    std::chrono::milliseconds holdsEvery = std::chrono::seconds(10);
};

// A server that cannot be reached is given up after this long, so that the
// writer tries again (and the program ends) in good time; a URL that sets
// its own connect_timeout keeps it.
inline constexpr int kConnectTimeoutSeconds = 10;
std::string WithConnectTimeout(const std::string& url);

// The index the settings name, for the working folder `workDir`: indexUrl,
// or calls.db in the working folder; the station, or the host name. The
// caller holds the configuration's lock.
TCallIndexSettings CallIndexSettingsOf(const TConf& conf, const std::string& workDir);

// What a reconciliation found.
struct TReconcileResult {
    size_t files = 0;    // recordings on disk
    size_t added = 0;    // ... that had no row and got one
    size_t back = 0;     // ... whose row said missing and says kept again
    size_t missing = 0;  // rows of kept files that are gone, now missing
};

// Brings `index` in line with the channels' folders for `station`: every
// recording on disk (a file whose name fits its channel's naming, in the
// channel's folder or a day folder right below it) without a row gets one,
// its start from the name, its length from the WAV header or the MP3 frames,
// its hash computed; every kept row whose file is gone becomes missing.
// Paths are taken relative to `workDir`. Files last changed at or after
// `leaveFromNs` (nanoseconds since 1970; 0: none) are left to the writer,
// which has their events. Ends early, having written what it found so far,
// once `stop` is set. Throws TIndexError.
TReconcileResult Reconcile(TCallIndex& index, const std::vector<TKeptChannel>& channels, const std::string& station,
                           const std::string& workDir, const std::atomic<bool>* stop = nullptr,
                           std::int64_t leaveFromNs = 0);
// The same for the channels of `conf` (it takes the configuration's lock to
// read them).
TReconcileResult Reconcile(TCallIndex& index, const TConf& conf, const std::string& station,
                           const std::string& workDir);

class TCallIndexWriter {
public:
    // `report` is told of an outage and of the recovery, on the writer's
    // thread; empty: the event log only.
    explicit TCallIndexWriter(TCallIndexSettings settings, std::function<void(const std::string&)> report = {});
    ~TCallIndexWriter(); // Stop()

    TCallIndexWriter(const TCallIndexWriter&) = delete;
    TCallIndexWriter& operator=(const TCallIndexWriter&) = delete;

    // Queues Finished, DeletedShort and Deleted events; others are ignored.
    // Never touches the disk or the database. Any thread that publishes,
    // under the event hub's lock.
    void Add(const TRecordingEvent& event);

    // Waits until every event queued before the call has its row in the
    // index; false on time-out (the index is away).
    bool WaitWritten(std::chrono::milliseconds timeout);
    // Waits until every event queued before the call is in the index or
    // kept for it (memory or journal).
    void Flush();

    // Whether the storage keeper must leave `file` (named as the keeper
    // names it) alone: it is under a legal hold as the index last said.
    // Never waits for the database. Any thread.
    bool IsProtected(const std::string& file) const;
    // Reads the legal holds again at the next turn of the thread and waits
    // for it; false on time-out.
    bool RefreshHolds(std::chrono::milliseconds timeout);

    // Reconciles the index with `channels` on a thread of its own, once the
    // index can be reached; a running one is left to finish.
    void StartReconcile(std::vector<TKeptChannel> channels);
    // Waits until the reconciliation started last is done; false on time-out.
    bool WaitReconciled(std::chrono::milliseconds timeout);

    // Whether the index took the last rows it was given.
    bool Online() const { return online_; }
    // Any thread: the index is away (an outage logged and not yet over).
    bool Unreachable() const { return unreachable_; }
    // Any thread: rows not yet in the index (queued, in memory, in the
    // journal), as the writer last counted them.
    uint64_t Backlog() const { return queuedCount_ + keptCount_; }
    const TCallIndexSettings& Settings() const { return settings_; }

    // Writes what it can, keeps the rest in the journal, and ends the threads.
    void Stop();

private:
    struct TOp {
        bool mark = false; // a state change; a whole row otherwise
        TCallRow row;
    };

    void Loop();
    TOp OpOf(const TRecordingEvent& event) const;
    // Opens the index when it is not open; false while it is away.
    bool Connect();
    // Writes the journal and the rows in memory; false when the index failed.
    bool WriteWaiting();
    void Apply(const TOp& op);
    void ReadHolds();
    void LoadHolds();
    void SaveHolds(const std::set<std::string>& holds);
    // Moves the rows in memory to the end of the journal.
    void Spill();
    void WentAway(const std::string& why);
    void ReconcileLoop(std::vector<TKeptChannel> channels);

    TCallIndexSettings settings_;
    std::function<void(const std::string&)> report_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<TRecordingEvent> queue_;
    uint64_t queued_ = 0;   // events queued so far
    uint64_t handled_ = 0;  // ... and turned into rows kept or written
    bool allWritten_ = true; // nothing waits in memory or in the journal
    bool stop_ = false;
    bool holdsWanted_ = false;
    uint64_t holdsRead_ = 0;
    std::atomic<bool> online_{false};

    mutable std::mutex holdsMutex_;
    std::shared_ptr<const std::set<std::string>> holds_ = std::make_shared<std::set<std::string>>();

    // Writer thread only.
    std::unique_ptr<TCallIndex> index_;
    std::deque<TOp> memory_; // after the journal's rows
    bool journalWaiting_ = false;
    bool outage_ = false;
    uint64_t journalRows_ = 0; // lines in the journal (as counted at start and by Spill)
    // Mirrors for other threads.
    std::atomic<bool> unreachable_{false};
    std::atomic<uint64_t> queuedCount_{0}; // in queue_
    std::atomic<uint64_t> keptCount_{0};   // in memory_ and the journal
    std::chrono::steady_clock::time_point nextTry_{};
    std::chrono::steady_clock::time_point nextHolds_{};
    std::string lastError_;

    // When the writer began: later files are the events' business.
    std::int64_t startedNs_ = 0;
    std::atomic<bool> stopReconcile_{false};
    std::mutex reconcileMutex_;
    std::condition_variable reconcileDone_;
    bool reconciling_ = false;
    std::thread reconcileThread_;
    std::thread thread_;
};

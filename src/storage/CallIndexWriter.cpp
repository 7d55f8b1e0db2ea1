/*
 * Writes finished and deleted recordings into the call index from one background thread, so a
 * caller of Add never waits on the database. Loop takes the queued events under mutex_, turns each
 * into a row with OpOf, and writes first the journal, then the rows kept in memory. While the
 * index cannot be reached, rows wait in memory; past memoryRows, or at stop, they are appended to
 * the journal file, which the next run also replays. The same thread reads the protected paths
 * (legal holds) into a shared set, cached in a file. A second thread reconciles the index with the
 * channel folders over its own connection. Stop ends that thread first, then lets Loop make its
 * last pass.
 */
#include "storage/CallIndexWriter.h"

#include "index/FileHash.h"
#include "platform/EventLog.h"
#include "platform/FileIo.h"
#include "recording/RecordingFile.h"


#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Local time minus UTC at `when`, in minutes.
int OffsetMinutes(std::time_t when)
{
    std::tm local{};
    ::localtime_r(&when, &local);
    // tm_gmtoff is seconds east of UTC, filled in by localtime_r, so +03:00 gives 10800 / 60 =
    // 180.
    return static_cast<int>(local.tm_gmtoff / 60);
}

// A relative file is taken under workDir, and either kind is normalized: workDir "/data" and
// "ch1/../ch2/a.wav" give "/data/ch2/a.wav".
std::string AbsoluteIn(const std::string& workDir, const std::string& file)
{
    const fs::path path(file);
    return (path.is_absolute() ? path : fs::path(workDir) / path).lexically_normal().string();
}

// A journal line: the fields of a row separated by tabs, with "\\", "\t"
// and "\n" in the text written as "\\\\", "\\t" and "\\n".
std::string Escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Reverses Escape: "\\t" and "\\n" become a tab and a newline, and any other escaped character
// stands for itself, so "\\\\" gives one backslash. A backslash as the very last byte is kept as
// it is.
std::string Unescape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
    }
    return out;
}

// "k" for a whole row, "m" for a state change; the version in front, so
// that a later program can tell an old journal.
constexpr const char* kJournalVersion = "1";
// The version, the kind and the 22 row fields that JournalLine writes. ParseJournalLine reads them
// by these positions, so the three must change together.
constexpr size_t kJournalFields = 24;

std::string Real(double value)
{
    char text[64];
    // Seventeen significant digits, so that std::stod reads back the same double.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

} // namespace

// The form a path takes in the index: relative to workDir, with '/' separators, when the file lies
// inside it, and absolute otherwise. With workDir "/data", "ch1/a.wav" stays "ch1/a.wav".
// "/other/a.wav" gives "../other/a.wav", which starts with "..", so the absolute path is kept. The
// folder itself ("." ) is also kept absolute.
std::string IndexPath(const std::string& workDir, const std::string& file)
{
    const fs::path absolute = AbsoluteIn(workDir, file);
    const fs::path relative = absolute.lexically_relative(fs::path(workDir).lexically_normal());
    if (!relative.empty() && *relative.begin() != ".." && relative != ".")
        return relative.generic_string();
    return absolute.generic_string();
}

std::string WithConnectTimeout(const std::string& url)
{
    const bool postgres = url.starts_with("postgresql://") || url.starts_with("postgres://");
    if (!postgres || url.find("connect_timeout=") != std::string::npos)
        return url;
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=" +
           std::to_string(kConnectTimeoutSeconds);
}

TCallIndexSettings CallIndexSettingsOf(const TConf& conf, const std::string& workDir)
{
    TCallIndexSettings settings;
    settings.workDir = fs::path(workDir).lexically_normal().string();
    // An empty index URL means a calls.db file in the working folder. The journal and the holds
    // file always sit there, whatever the target.
    settings.target = conf.storage.indexUrl.empty() ? (fs::path(workDir) / "calls.db").string()
                                                    : WithConnectTimeout(conf.storage.indexUrl);
    settings.station = StationName(conf.storage);
    settings.journal = (fs::path(workDir) / "calls-waiting.journal").string();
    settings.holdsFile = (fs::path(workDir) / "calls-holds.txt").string();
    return settings;
}

namespace {

// One op as a journal line. Text fields are escaped so that no tab or newline is left in them,
// integers are written in decimal, doubles through Real and the state by its name. The fields are
// joined by tabs and the line ends in a newline.
std::string JournalLine(bool mark, const TCallRow& r)
{
    const std::vector<std::string> fields = {
        kJournalVersion, mark ? "m" : "k", Escape(r.station), Escape(r.channel), Escape(r.device),
        std::to_string(r.side), std::to_string(r.startUtc), std::to_string(r.startOffsetMin),
        std::to_string(r.endUtc), std::to_string(r.endOffsetMin), Real(r.seconds), Real(r.peakDb),
        Escape(r.format), std::to_string(r.bitRate), std::to_string(r.sampleRate), Escape(r.path),
        std::to_string(r.size), Escape(r.sha256), Escape(r.recordingId), std::to_string(r.part),
        CallStateName(r.state), std::to_string(r.deletedAt), r.isProtected ? "1" : "0", Escape(r.info)};
    std::string line;
    for (const std::string& field : fields)
        line += (line.empty() ? "" : "\t") + field;
    return line + "\n";
}

// Nothing for a line that is not whole (a crash while it was written).
std::optional<std::pair<bool, TCallRow>> ParseJournalLine(const std::string& line)
{
    // Split by hand: an empty last field (an info text of none) counts too.
    std::vector<std::string> f;
    std::size_t from = 0;
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        f.push_back(line.substr(from, tab - from));
    f.push_back(line.substr(from));
    // A line cut short has fewer fields and is refused here. So is one from another journal
    // version or with an unknown kind.
    if (f.size() != kJournalFields || f[0] != kJournalVersion || (f[1] != "m" && f[1] != "k"))
        return std::nullopt;
    // A std::sto* call that finds no number throws, and the catch turns that into nullopt, like
    // any other broken line.
    try {
        TCallRow r;
        r.station = Unescape(f[2]);
        r.channel = Unescape(f[3]);
        r.device = Unescape(f[4]);
        r.side = std::stoi(f[5]);
        r.startUtc = std::stoll(f[6]);
        r.startOffsetMin = std::stoi(f[7]);
        r.endUtc = std::stoll(f[8]);
        r.endOffsetMin = std::stoi(f[9]);
        r.seconds = std::stod(f[10]);
        r.peakDb = std::stod(f[11]);
        r.format = Unescape(f[12]);
        r.bitRate = std::stoi(f[13]);
        r.sampleRate = std::stoi(f[14]);
        r.path = Unescape(f[15]);
        r.size = std::stoll(f[16]);
        r.sha256 = Unescape(f[17]);
        r.recordingId = Unescape(f[18]);
        r.part = std::stoi(f[19]);
        const std::optional<TCallState> state = ParseCallState(f[20]);
        if (!state)
            return std::nullopt;
        r.state = *state;
        r.deletedAt = std::stoll(f[21]);
        // Any value but "1" reads as not protected.
        r.isProtected = f[22] == "1";
        r.info = Unescape(f[23]);
        return std::make_pair(f[1] == "m", r);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

TCallIndexWriter::TCallIndexWriter(TCallIndexSettings settings, std::function<void(const std::string&)> report)
    : settings_(std::move(settings)), report_(std::move(report))
{
    // Rows a run before this one could not write wait for the index first.
    startedNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    journalWaiting_ = Exists(settings_.journal);
    if (journalWaiting_) {
        std::ifstream in(settings_.journal);
        // Each journal line is one row, so the count of newlines is the number of rows still
        // waiting from an earlier run.
        journalRows_ = static_cast<uint64_t>(std::count(std::istreambuf_iterator<char>(in),
                                                        std::istreambuf_iterator<char>(), '\n'));
        keptCount_ = journalRows_;
    }
    // With a journal on disk, WaitWritten does not report done until Loop has replayed it.
    allWritten_ = !journalWaiting_;
    // The holds are loaded before the thread starts, so IsProtected answers from the last known
    // set even when the index cannot be reached.
    LoadHolds();
    // Started last, because Loop uses every field set above.
    thread_ = std::thread([this] { Loop(); });
}

TCallIndexWriter::~TCallIndexWriter()
{
    // Joins both threads; calling it again after Stop finds nothing to join.
    Stop();
}

void TCallIndexWriter::Add(const TRecordingEvent& event)
{
    // Only these three kinds give the index a row or a change; any other event is ignored.
    if (event.kind != TRecordingEventKind::Finished && event.kind != TRecordingEventKind::DeletedShort &&
        event.kind != TRecordingEventKind::Deleted)
        return;
    {
        std::lock_guard guard(mutex_);
        // After Stop, events are dropped: Loop may already have made its last pass.
        if (stop_)
            return;
        queue_.push_back(event);
        // queued_ only grows; the waits take its value at their call as the number of events Loop
        // must have handled.
        ++queued_;
        ++queuedCount_;
    }
    changed_.notify_all();
}

bool TCallIndexWriter::WaitWritten(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // True once every event queued before this call has been handled and nothing waits in memory
    // or in the journal. False on timeout, for example while the index is down.
    const uint64_t target = queued_;
    return changed_.wait_for(lock, timeout, [&] { return handled_ >= target && allWritten_; });
}

void TCallIndexWriter::Flush()
{
    std::unique_lock lock(mutex_);
    const uint64_t target = queued_;
    // Waits with no timeout, but only until the events are handled: rows kept in memory or the
    // journal count. It also returns once the writer is stopping.
    changed_.wait(lock, [&] { return handled_ >= target || stop_; });
}

bool TCallIndexWriter::IsProtected(const std::string& file) const
{
    std::shared_ptr<const std::set<std::string>> holds;
    {
        std::lock_guard guard(holdsMutex_);
        // The set is taken under the lock but searched outside it; ReadHolds swaps in a new set
        // and never changes one in use.
        holds = holds_;
    }
    // The file is put into index form first, so it matches the paths of the rows.
    return holds->count(IndexPath(settings_.workDir, file)) != 0;
}

bool TCallIndexWriter::RefreshHolds(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // holdsRead_ grows only after a read that was asked for, so Loop must finish such a read
    // before this returns true. False on timeout.
    const uint64_t target = holdsRead_ + 1;
    holdsWanted_ = true;
    changed_.notify_all();
    return changed_.wait_for(lock, timeout, [&] { return holdsRead_ >= target; });
}

void TCallIndexWriter::Stop()
{
    {
        // Set under reconcileMutex_ so that the wait in ReconcileLoop sees it, and so that
        // StartReconcile refuses any later start.
        std::lock_guard guard(reconcileMutex_);
        stopReconcile_ = true;
    }
    reconcileDone_.notify_all();
    if (reconcileThread_.joinable())
        reconcileThread_.join();
    {
        // Only after the reconcile thread has ended; Loop then makes one last pass that writes or
        // spills what is left.
        std::lock_guard guard(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

TCallIndexWriter::TOp TCallIndexWriter::OpOf(const TRecordingEvent& event) const
{
    TOp op;
    TCallRow& row = op.row;
    row.station = settings_.station;
    row.channel = event.channel;
    row.device = event.device;
    row.path = IndexPath(settings_.workDir, event.file);
    // A deletion under retention changes the state of an existing row: only the station and path
    // that identify it, the new state and the time of deletion go along.
    if (event.kind == TRecordingEventKind::Deleted) {
        op.mark = true;
        row.state = TCallState::DeletedRetention;
        row.deletedAt = std::time(nullptr);
        return op;
    }
    row.side = event.side;
    row.startUtc = event.start;
    row.startOffsetMin = OffsetMinutes(event.start);
    row.endUtc = event.end;
    row.endOffsetMin = OffsetMinutes(event.end);
    row.seconds = event.seconds;
    row.peakDb = event.peakDb;
    row.format = event.mp3 ? "mp3" : "wav";
    row.bitRate = event.bitRate;
    row.sampleRate = event.sampleRate;
    row.recordingId = event.recordingId;
    row.info = event.info;
    row.part = event.part;
    // A recording deleted as too short keeps its whole row but has no file left, so it gets no
    // size or hash; it counts as deleted at its end.
    if (event.kind == TRecordingEventKind::DeletedShort) {
        row.state = TCallState::DeletedShort;
        row.deletedAt = event.end;
        return op;
    }
    // Hashed here, on the writer's thread, from the file as it was finished.
    const std::string absolute = AbsoluteIn(settings_.workDir, event.file);
    struct stat st{};
    // If stat fails, the size is left at the row's default.
    if (::stat(absolute.c_str(), &st) == 0)
        row.size = st.st_size;
    row.sha256 = Sha256OfFile(absolute).value_or("");
    if (row.sha256.empty())
        LogEvent(TLogLevel::Warning, "Call index: cannot read " + absolute + " to hash it");
    return op;
}

bool TCallIndexWriter::Connect()
{
    // An open connection is reused. After a failure, no new try is made before nextTry_.
    if (index_)
        return true;
    if (std::chrono::steady_clock::now() < nextTry_)
        return false;
    try {
        std::unique_ptr<TCallIndex> index = OpenCallIndex(settings_.target);
        // A new connection is migrated before any row goes through it.
        index->Migrate();
        index_ = std::move(index);
        return true;
    } catch (const std::exception& e) {
        WentAway(e.what());
        return false;
    }
}

void TCallIndexWriter::WentAway(const std::string& why)
{
    // Drops the connection and delays the next try by retryEvery. The message is logged and
    // reported once per outage; outage_ is cleared only by a successful WriteWaiting.
    index_.reset();
    online_ = false;
    nextTry_ = std::chrono::steady_clock::now() + settings_.retryEvery;
    if (outage_)
        return;
    outage_ = true;
    unreachable_ = true;
    const std::string message = "Call index unavailable (" + why +
                                "); recording goes on and the rows are written when it is back";
    LogEvent(TLogLevel::Error, message);
    if (report_)
        report_(message);
}

void TCallIndexWriter::Apply(const TOp& op)
{
    if (!op.mark) {
        // Errors of the index are not caught here; WriteWaiting's catch treats them as an outage.
        index_->Insert(op.row);
        return;
    }
    // A file from before the index, or one the index never heard of, has no
    // row to mark; reconciling gives it one.
    (void)index_->MarkState(op.row.station, op.row.path, op.row.state, op.row.deletedAt);
}

bool TCallIndexWriter::WriteWaiting()
{
    // Nothing to write needs no connection, so an index that is down costs nothing until a row
    // arrives.
    if (!journalWaiting_ && memory_.empty())
        return true;
    if (!Connect())
        return false;
    size_t rows = 0;
    try {
        // The journal goes first because it holds older rows than memory, which keeps the changes
        // in their order.
        if (journalWaiting_) {
            // Written whole again after a failure half-way: a row stored
            // twice is the same row, and the changes come in their order.
            std::ifstream in(settings_.journal);
            std::string line;
            while (std::getline(in, line)) {
                const auto op = ParseJournalLine(line);
                if (!op) {
                    LogEvent(TLogLevel::Warning, "Call index: a broken line in " + settings_.journal + " skipped");
                    continue;
                }
                Apply({op->first, op->second});
                ++rows;
            }
            // The journal is deleted only after every line has been applied; syncing the folder
            // makes the deletion last across a crash.
            if (::unlink(settings_.journal.c_str()) != 0 && errno != ENOENT)
                throw TIndexError("cannot delete " + settings_.journal + ": " + std::strerror(errno));
            SyncFolderOf(settings_.journal);
            journalWaiting_ = false;
            journalRows_ = 0;
        }
        while (!memory_.empty()) {
            Apply(memory_.front());
            // Each row leaves memory only after it is written, so a failure half-way leaves the
            // rest for the next try.
            memory_.pop_front();
            ++rows;
        }
    } catch (const std::exception& e) {
        WentAway(e.what());
        return false;
    }
    online_ = true;
    if (outage_) {
        outage_ = false;
        unreachable_ = false;
        const std::string message = "Call index available again; " + std::to_string(rows) + " waiting rows written";
        LogEvent(TLogLevel::Info, message);
        if (report_)
            report_(message);
    }
    return true;
}

// Appends every row in memory to the journal in one write and syncs it; only then are the rows
// dropped from memory.
void TCallIndexWriter::Spill()
{
    std::string text;
    for (const TOp& op : memory_)
        text += JournalLine(op.mark, op.row);
    // O_NOFOLLOW, together with the S_ISREG check, refuses a symlink or anything but a regular
    // file.
    const int fd = ::open(settings_.journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                          kDataFileMode);
    struct stat st{};
    size_t written = 0;
    bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              WriteFull(fd, text.data(), text.size(), written) && DataSync(fd) == 0;
    // Kept before ftruncate and close can change errno, for the message below.
    const int err = errno;
    // st.st_size is the journal's size before this write, so truncating to it takes away a partly
    // written batch.
    if (fd >= 0 && !ok && written > 0 && ::ftruncate(fd, st.st_size) != 0)
        ok = false; // a torn line is skipped when the journal is read
    if (fd >= 0)
        ::close(fd);
    if (!ok) {
        // An error is logged once until a write succeeds again; the rows stay in memory and are
        // tried again on the next pass.
        if (lastError_ != settings_.journal)
            LogEvent(TLogLevel::Error, "Call index: cannot write " + settings_.journal + ": " + std::strerror(err) +
                                           "; " + std::to_string(memory_.size()) + " rows kept in memory");
        lastError_ = settings_.journal;
        return;
    }
    lastError_.clear();
    // A journal that was empty is most likely new, and syncing the folder keeps its entry across a
    // crash.
    if (st.st_size == 0)
        SyncFolderOf(settings_.journal);
    journalRows_ += memory_.size();
    memory_.clear();
    journalWaiting_ = true;
}

void TCallIndexWriter::ReadHolds()
{
    // The next read is scheduled first, so a failed read also waits holdsEvery and not just one
    // pass.
    nextHolds_ = std::chrono::steady_clock::now() + settings_.holdsEvery;
    if (!Connect())
        return;
    try {
        std::vector<std::string> paths = index_->ProtectedPaths(settings_.station);
        auto holds = std::make_shared<const std::set<std::string>>(paths.begin(), paths.end());
        bool changed;
        {
            std::lock_guard guard(holdsMutex_);
            changed = *holds_ != *holds;
            holds_ = holds;
        }
        // The file is rewritten only when the set has changed.
        if (changed)
            SaveHolds(*holds);
    } catch (const std::exception& e) {
        WentAway(e.what()); // the last holds known stay in force
    }
}

void TCallIndexWriter::LoadHolds()
{
    if (settings_.holdsFile.empty())
        return;
    std::ifstream in(settings_.holdsFile);
    auto holds = std::make_shared<std::set<std::string>>();
    std::string line;
    // One escaped path per line, as SaveHolds writes them. A missing file gives an empty set.
    while (std::getline(in, line))
        if (!line.empty())
            holds->insert(Unescape(line));
    std::lock_guard guard(holdsMutex_);
    holds_ = std::move(holds);
}

void TCallIndexWriter::SaveHolds(const std::set<std::string>& holds)
{
    if (settings_.holdsFile.empty())
        return;
    std::string text;
    for (const std::string& path : holds)
        text += Escape(path) + "\n";
    // Written to a temporary file, synced, then renamed over the old one, so the holds file is
    // always either the old set or the new one whole.
    const std::string tmp = settings_.holdsFile + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kDataFileMode);
    size_t written = 0;
    const bool ok = fd >= 0 && WriteFull(fd, text.data(), text.size(), written) && DataSync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!ok || ::rename(tmp.c_str(), settings_.holdsFile.c_str()) != 0) {
        LogEvent(TLogLevel::Warning, "Call index: cannot write the legal holds to " + settings_.holdsFile + ": " +
                                         std::strerror(errno));
        ::unlink(tmp.c_str());
        return;
    }
    SyncFolderOf(settings_.holdsFile);
}

void TCallIndexWriter::Loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        // With everything written, only the next holds read needs a wake-up. Otherwise Loop wakes
        // at the earlier of the next retry and the next holds read.
        const auto wake = (allWritten_ || nextTry_ > nextHolds_) ? nextHolds_ : nextTry_;
        changed_.wait_until(lock, wake, [this] { return stop_ || holdsWanted_ || !queue_.empty(); });
        std::deque<TRecordingEvent> batch;
        // Events are taken out under the lock and turned into rows without it, so Add is not
        // blocked while files are hashed and the index is written.
        batch.swap(queue_);
        queuedCount_ = queue_.size();
        const bool last = stop_;
        const bool holdsWanted = holdsWanted_;
        holdsWanted_ = false;
        lock.unlock();

        for (const TRecordingEvent& event : batch)
            memory_.push_back(OpOf(event));
        if (last)
            nextTry_ = {}; // one more try before the end
        const bool written = WriteWaiting();
        // A short outage stays in memory. With memoryRows 100, the pass that finds 101 rows
        // waiting spills all 101 to the journal, and so does the last pass at stop.
        if (!written && (memory_.size() > settings_.memoryRows || last))
            Spill();
        if (holdsWanted || std::chrono::steady_clock::now() >= nextHolds_) {
            // A read that was asked for ignores the retry delay, so it reaches the index now if it
            // can.
            if (holdsWanted)
                nextTry_ = {};
            ReadHolds();
        }

        // The rows not yet in the index, in memory and in the journal.
        keptCount_ = memory_.size() + journalRows_;
        lock.lock();
        // Counted only after the batch has been written or kept, which is what WaitWritten and
        // Flush wait for.
        handled_ += batch.size();
        allWritten_ = memory_.empty() && !journalWaiting_;
        if (holdsWanted)
            ++holdsRead_;
        changed_.notify_all();
        // Loop leaves only when stopping and no event came in during this pass; otherwise it makes
        // one more.
        if (last && queue_.empty())
            break;
    }
    lock.unlock();
    // The connection is closed on this thread, the only one that used it.
    index_.reset();
}

void TCallIndexWriter::StartReconcile(std::vector<TKeptChannel> channels)
{
    std::lock_guard guard(reconcileMutex_);
    // One reconcile at a time. A start is ignored while one runs or after Stop.
    if (reconciling_ || stopReconcile_)
        return;
    // The previous run has ended (reconciling_ is false), so this join only collects its thread
    // before a new one takes the member.
    if (reconcileThread_.joinable())
        reconcileThread_.join();
    reconciling_ = true;
    reconcileThread_ = std::thread([this, channels = std::move(channels)]() mutable {
        ReconcileLoop(std::move(channels));
    });
}

bool TCallIndexWriter::WaitReconciled(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(reconcileMutex_);
    // True at once when no reconcile is running, including when none was ever started.
    return reconcileDone_.wait_for(lock, timeout, [this] { return !reconciling_; });
}

void TCallIndexWriter::ReconcileLoop(std::vector<TKeptChannel> channels)
{
    // The first failure is logged as a warning; later ones are silent until a run succeeds.
    bool told = false;
    for (;;) {
        try {
            // A connection of its own: an index object serves one thread.
            std::unique_ptr<TCallIndex> index = OpenCallIndex(settings_.target);
            index->Migrate();
            const auto began = std::chrono::steady_clock::now();
            const TReconcileResult result = Reconcile(*index, channels, settings_.station, settings_.workDir,
                                                      &stopReconcile_, startedNs_);
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
            if (!stopReconcile_)
                LogEvent(TLogLevel::Info, "Call index reconciled with the channel folders in " +
                                              std::to_string(ms.count()) + " ms: " + std::to_string(result.files) +
                                              " recordings, " + std::to_string(result.added) + " added, " +
                                              std::to_string(result.back) + " back, " +
                                              std::to_string(result.missing) + " missing");
            break;
        } catch (const std::exception& e) {
            if (!told)
                LogEvent(TLogLevel::Warning,
                         std::string("Call index: cannot reconcile with the channel folders yet: ") + e.what());
            told = true;
        }
        std::unique_lock lock(reconcileMutex_);
        // Waits retryEvery before the next try, or leaves at once when Stop sets the flag.
        if (reconcileDone_.wait_for(lock, settings_.retryEvery, [this] { return stopReconcile_.load(); }))
            break;
    }
    std::lock_guard guard(reconcileMutex_);
    // Cleared under the mutex, so WaitReconciled and StartReconcile see the run as over.
    reconciling_ = false;
    reconcileDone_.notify_all();
}

/*
 * Frees space by deleting recordings this program made from channel folders, both by age and to
 * keep a minimum free on each device. Run groups channels by their folder's device and inode, and
 * Scan lists candidates in each folder and its day folders. Delete reopens each candidate, checks
 * it is still the same unlocked file, then unlinks it. The free-space pass deletes oldest first
 * per device until enough is free, and empty past day folders go last. TStorageKeeper repeats Run
 * on its own thread, publishing folders still short of space and a pass count.
 */
#include "storage/Retention.h"

#include "platform/EventLog.h"
#include "recording/RecordingEvents.h"
#include "recording/RecordingFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Owns one descriptor and closes it on destruction. It moves but does not copy. Move assignment
// swaps, so the old descriptor closes when the moved-from object dies.
class TFd {
public:
    explicit TFd(int fd = -1) : fd_(fd) {}
    ~TFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TFd(TFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TFd& operator=(TFd&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int Get() const { return fd_; }
    bool Ok() const { return fd_ >= 0; }

private:
    int fd_;
};

TFd OpenChannelFolder(const std::string& path)
{
    // Has no O_NOFOLLOW, so a channel path that is a link is followed, unlike day folders below
    // it.
    return TFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TFd OpenDayFolder(int parent, const std::string& name)
{
    return TFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in an open folder, without "." and "..".
std::vector<std::string> Entries(int folder)
{
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate keeps
    // the caller's descriptor open.
    const int copy = ::dup(folder);
    if (copy < 0)
        return names;
    // The duplicate shares its file offset with folder, which is why the listing is rewound. Scan
    // lists the channel folder twice, and the second listing would otherwise start at the end and
    // find nothing.
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

std::string DayText(std::time_t when)
{
    std::tm local{};
    ::localtime_r(&when, &local);
    return DayFolderName(local);
}

std::string MiB(uint64_t bytes)
{
    // Shows whole MiB, truncated, so 1.5 MiB shows as "1 MB".
    return std::to_string(bytes / kMiB) + " MB";
}

// A channel folder with every channel that records into it.
struct TFolder {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<const TKeptChannel*> channels;
    // Day folders and how many entries they hold that the pass did not delete.
    std::map<std::string, size_t> days;
};

// A file that may be deleted, with the mtime, device and inode the scan saw. Delete refuses it if
// the path now leads to another inode.
struct TCandidate {
    TFolder* folder = nullptr;
    std::string day; // empty: straight in the channel folder
    std::string name;
    const TKeptChannel* channel = nullptr;
    timespec mtime{};
    dev_t dev = 0;
    ino_t ino = 0;
    bool deleted = false;

    std::string Path() const { return folder->path + "/" + (day.empty() ? "" : day + "/") + name; }
};

// Orders oldest first by mtime seconds, then nanoseconds. The path breaks ties, so the order is
// the same on every pass.
bool Older(const TCandidate* a, const TCandidate* b)
{
    if (a->mtime.tv_sec != b->mtime.tv_sec)
        return a->mtime.tv_sec < b->mtime.tv_sec;
    if (a->mtime.tv_nsec != b->mtime.tv_nsec)
        return a->mtime.tv_nsec < b->mtime.tv_nsec;
    return a->Path() < b->Path();
}

// Recordings in one open folder (the channel's, or a day folder below it).
void Collect(TFolder& folder, int fd, const std::string& day, std::vector<TCandidate>& out, size_t& entries)
{
    for (const std::string& name : Entries(fd)) {
        // Every name counts, recording or not, so a day folder holding any other file never
        // reaches zero.
        ++entries;
        struct stat st{};
        // AT_SYMLINK_NOFOLLOW stats links themselves, so they fail S_ISREG and never become
        // candidates.
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        for (const TKeptChannel* channel : folder.channels) {
            // The first naming that fits claims the file, so it is listed once even when channels
            // share the folder.
            if (IsRecordingName(channel->naming, name, day)) {
                out.push_back({&folder, day, name, channel, st.st_mtim, st.st_dev, st.st_ino, false});
                break;
            }
        }
    }
}

void Scan(TFolder& folder, std::vector<TCandidate>& out)
{
    const TFd fd = OpenChannelFolder(folder.path);
    if (!fd.Ok())
        return;
    // The channel folder's own count is discarded, because only day folders are ever removed.
    size_t entries = 0;
    Collect(folder, fd.Get(), "", out, entries);
    for (const std::string& name : Entries(fd.Get())) {
        if (!IsDayFolderName(name))
            continue;
        const TFd day = OpenDayFolder(fd.Get(), name); // a link is refused here
        if (!day.Ok())
            continue;
        size_t count = 0;
        Collect(folder, day.Get(), name, out, count);
        // Stores the day folder's entry count; Delete lowers it for each file it removes.
        folder.days[name] = count;
    }
}

// Deletes a recording found by Scan unless it changed or someone holds it;
// returns the bytes that freed (0 when nothing was deleted or the file has
// other names), and whether it was deleted.
bool Delete(TCandidate& file, uint64_t& freed)
{
    freed = 0;
    const TFd folder = OpenChannelFolder(file.folder->path);
    struct stat st{};
    // Reopens the folder by path, and it must still be the one scanned. A folder replaced since
    // the scan is left untouched.
    if (!folder.Ok() || ::fstat(folder.Get(), &st) != 0 || st.st_dev != file.folder->dev ||
        st.st_ino != file.folder->ino)
        return false;
    TFd day;
    if (!file.day.empty()) {
        day = OpenDayFolder(folder.Get(), file.day);
        if (!day.Ok())
            return false;
    }
    const int parent = file.day.empty() ? folder.Get() : day.Get();
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO put in the file's place from stalling
    // the open.
    const TFd handle(::openat(parent, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // The handle must be a regular file with the scanned device and inode. A non-blocking
    // exclusive flock then fails at once while the recorder still holds its lock.
    if (!handle.Ok() || ::fstat(handle.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != file.dev ||
        st.st_ino != file.ino)
        return false;
    // A recorder holds its file locked until it is closed under its final name.
    if (::flock(handle.Get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    if (::unlinkat(parent, file.name.c_str(), 0) != 0) {
        LogEvent(TLogLevel::Warning, "Cannot delete recording " + file.Path() + ": " + std::strerror(errno));
        return false;
    }
    // st is from before unlinkat, so a link count of 1 means the last name is gone. st_blocks
    // counts 512-byte units, so 2,048 of them make 1 MiB.
    if (st.st_nlink <= 1)
        freed = static_cast<uint64_t>(st.st_blocks) * 512;
    file.deleted = true;
    if (!file.day.empty())
        --file.folder->days[file.day];
    return true;
}

void Report(const TCandidate& file, const std::string& why, std::vector<TDeletedRecording>& done)
{
    LogEvent(TLogLevel::Info, "Recording deleted " + why + ": channel \"" + file.channel->name + "\", " + file.Path());
    TRecordingEvent event;
    event.kind = TRecordingEventKind::Deleted;
    event.channel = file.channel->name;
    event.device = file.channel->device;
    event.file = file.Path();
    // Only the mtime is known, so it stands for both start and end.
    event.start = event.end = file.mtime.tv_sec;
    RecordingEvents().Publish(event);
    done.push_back({file.channel->name, file.Path()});
}

// Day folders of past days that hold nothing any more. Today's stays: the
// recorder may be about to put a file into it.
void RemoveEmptyDays(std::vector<TFolder>& folders, const std::string& today)
{
    for (TFolder& folder : folders) {
        TFd fd;
        for (const auto& [day, left] : folder.days) {
            // yyyy_MM_dd names sort in date order, so the string comparison skips today and any
            // later day.
            if (left != 0 || day >= today)
                continue;
            // Opens the channel folder once, on the first day to remove, and checks it against the
            // scanned device and inode. A mismatch skips that folder's remaining days.
            if (!fd.Ok()) {
                fd = OpenChannelFolder(folder.path);
                struct stat st{};
                if (!fd.Ok() || ::fstat(fd.Get(), &st) != 0 || st.st_dev != folder.dev || st.st_ino != folder.ino)
                    break;
            }
            // Fails by itself on anything but an empty folder (a link included).
            if (::unlinkat(fd.Get(), day.c_str(), AT_REMOVEDIR) == 0)
                LogEvent(TLogLevel::Info, "Empty day folder deleted: " + folder.path + "/" + day);
        }
    }
}

} // namespace

std::optional<uint64_t> FreeSpaceOf(int folderFd)
{
    struct statvfs st{};
    if (::fstatvfs(folderFd, &st) != 0)
        return std::nullopt;
    // f_bavail counts blocks an unprivileged process may use, in units of f_frsize.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

std::vector<std::string> TRetention::ShortFolders() const
{
    std::vector<std::string> folders;
    // Returns the paths of devices last found short of space, in device order.
    for (const auto& [dev, path] : short_)
        folders.push_back(path);
    return folders;
}

bool TRetention::Held(const std::string& channel, const std::string& file)
{
    // With no isProtected check set, nothing is held.
    if (!isProtected || !isProtected(file))
        return false;
    // held_ makes each hold get logged once per file instead of on every pass.
    if (held_.insert(file).second)
        LogEvent(TLogLevel::Info, "Recording kept under a legal hold: channel \"" + channel + "\", " + file);
    return true;
}

std::vector<TDeletedRecording> TRetention::Run(const TRetentionRules& rules, const std::atomic<bool>& stop)
{
    std::vector<TDeletedRecording> done;
    // Cleared before the Active check, so turning the free-space rule off drops old shortages even
    // when no rule is left to run.
    if (rules.minFreeMB <= 0)
        short_.clear();
    if (!rules.Active())
        return done;

    // Channels that share a folder share its files: each is looked at once,
    // against every naming that records there.
    std::vector<TFolder> folders;
    // Folders are told apart by device and inode rather than by path, so two paths to one folder
    // are scanned once.
    for (const TKeptChannel& channel : rules.channels) {
        if (channel.path.empty() || !channel.naming.Usable())
            continue;
        const TFd fd = OpenChannelFolder(channel.path);
        struct stat st{};
        if (!fd.Ok() || ::fstat(fd.Get(), &st) != 0)
            continue;
        auto same = std::find_if(folders.begin(), folders.end(),
                                 [&](const TFolder& f) { return f.dev == st.st_dev && f.ino == st.st_ino; });
        if (same == folders.end()) {
            folders.push_back({channel.path, st.st_dev, st.st_ino, {}, {}});
            same = folders.end() - 1;
        }
        same->channels.push_back(&channel);
    }
    std::vector<TCandidate> files;
    for (TFolder& folder : folders)
        Scan(folder, files);

    const std::time_t now = this->now();
    uint64_t freed = 0;
    if (rules.keepDays > 0) {
        // keepDays 30 puts the cutoff 2,592,000 s before now. Files with older mtimes are deleted
        // unless held.
        const std::time_t cutoff = now - static_cast<std::time_t>(rules.keepDays) * 24 * 60 * 60;
        const std::string why = "as older than " + std::to_string(rules.keepDays) + " days";
        for (TCandidate& file : files) {
            // Checks stop before each file, so a pass ends between deletions, returning what was
            // deleted so far and skipping the empty-folder step.
            if (stop)
                return done;
            if (file.mtime.tv_sec < cutoff && !Held(file.channel->name, file.Path()) && Delete(file, freed))
                Report(file, why, done);
        }
    }

    if (rules.minFreeMB > 0) {
        const uint64_t wanted = static_cast<uint64_t>(rules.minFreeMB) * kMiB;
        std::map<dev_t, std::vector<TCandidate*>> byDevice;
        std::map<dev_t, const TFolder*> deviceFolder;
        // emplace keeps the first folder seen on each device, and that folder's free space stands
        // for the whole device.
        for (const TFolder& folder : folders)
            deviceFolder.emplace(folder.dev, &folder);
        // Drops shortage entries for devices that no channel folder lies on any more.
        std::erase_if(short_, [&](const auto& entry) { return !deviceFolder.contains(entry.first); });
        // Files the age pass already deleted are left out here.
        for (TCandidate& file : files)
            if (!file.deleted)
                byDevice[file.folder->dev].push_back(&file);
        for (const auto& [dev, folder] : deviceFolder) {
            const TFd fd = OpenChannelFolder(folder->path);
            std::optional<uint64_t> available = fd.Ok() ? freeSpace(fd.Get()) : std::nullopt;
            // Free space that cannot be read, or that is already enough, clears the device's
            // shortage.
            if (!available || *available >= wanted) {
                short_.erase(dev);
                continue;
            }
            std::vector<TCandidate*>& oldestFirst = byDevice[dev];
            std::sort(oldestFirst.begin(), oldestFirst.end(), Older);
            const std::string why = "to keep " + MiB(wanted) + " free";
            // Example: with 1,024 MiB wanted and 1,000 free, deleting a 30 MiB file the file
            // system does not yet show still raises available to 1,030, and the loop stops.
            for (TCandidate* file : oldestFirst) {
                if (*available >= wanted)
                    break;
                if (stop)
                    return done;
                if (Held(file->channel->name, file->Path()) || !Delete(*file, freed))
                    continue;
                Report(*file, why, done);
                // Some file systems show freed space only later: what the
                // deletion freed counts at once, so that no more goes than
                // is needed.
                *available = std::max(freeSpace(fd.Get()).value_or(0), *available + freed);
            }
            // The warning is logged only when a device first becomes short, not on every pass
            // while it stays short.
            if (*available >= wanted) {
                short_.erase(dev);
            } else if (short_.emplace(dev, folder->path).second) {
                LogEvent(TLogLevel::Warning, "Only " + MiB(*available) + " free for " + folder->path +
                                                 ", less than " + MiB(wanted) + ", and no recording left to delete");
            }
        }
    }
    // Day folders are removed last, after both passes have lowered their counts. today is local
    // time, like the folder names.
    RemoveEmptyDays(folders, DayText(now));
    return done;
}

TStorageKeeper::TStorageKeeper(std::function<TRetentionRules()> rules, TRetention retention,
                               std::chrono::milliseconds interval)
    : rules_(std::move(rules)), retention_(std::move(retention)), interval_(interval)
{
    // The thread starts in the body, after the initializer list has set rules_, retention_ and
    // interval_, which Loop reads at once.
    thread_ = std::thread([this] { Loop(); });
}

TStorageKeeper::~TStorageKeeper()
{
    Stop();
}

void TStorageKeeper::Stop()
{
    {
        // stop_ is set under mutex_ so Loop cannot check it and then start waiting just after the
        // notify.
        std::lock_guard guard(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    // joinable is false once joined, so the destructor's call to Stop does nothing more.
    if (thread_.joinable())
        thread_.join();
}

int TStorageKeeper::Passes() const
{
    std::lock_guard guard(mutex_);
    return passes_;
}

bool TStorageKeeper::WaitForPasses(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // Returns true when count passes have finished within timeout.
    return changed_.wait_for(lock, timeout, [&] { return passes_ >= count; });
}

std::vector<std::string> TStorageKeeper::ShortFolders() const
{
    std::lock_guard guard(shortMutex_);
    return shortFolders_;
}

void TStorageKeeper::Loop()
{
    // mutex_ guards passes_ and the wait. It is released while Run works, so Passes and
    // WaitForPasses do not block for a whole pass.
    std::unique_lock lock(mutex_);
    while (!stop_) {
        lock.unlock();
        try {
            // rules_ is called on every pass, so rule changes take effect on the next one. Passing
            // stop_ lets Stop end a pass partway.
            retention_.Run(rules_(), stop_);
        } catch (const std::exception& e) {
            // A failed pass is logged, and the loop still counts it and waits for the next
            // interval.
            LogEvent(TLogLevel::Error, std::string("Storage clean-up failed: ") + e.what());
        }
        {
            std::lock_guard guard(shortMutex_);
            // shortFolders_ has its own mutex, so ShortFolders readers never wait on mutex_.
            shortFolders_ = retention_.ShortFolders();
        }
        lock.lock();
        ++passes_;
        changed_.notify_all();
        // Waits out interval_, but wakes at once when Stop sets stop_.
        changed_.wait_for(lock, interval_, [this] { return stop_.load(); });
    }
}

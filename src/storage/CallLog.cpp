#include "storage/CallLog.h"

#include "platform/EventLog.h"
#include "platform/FileIo.h"
#include "recording/RecordingFile.h"
#include "storage/CallFields.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A log that could not be written is tried again this often while there is
// nothing new.
constexpr std::chrono::seconds kRetryEvery{60};

bool Wanted(const TRecordingEvent& event)
{
    return event.kind == TRecordingEventKind::Finished || event.kind == TRecordingEventKind::DeletedShort;
}

// Appends `text` to `path`, with the header first when the file is new, and
// syncs it. Returns "" or why it was not written. Only a regular file is
// written to: a symbolic link, a FIFO or a device planted under the day's
// name is refused, so that the log never lands in a file it was not meant
// for.
std::string Append(const std::string& path, const std::string& text)
{
    int fd;
    do {
        // O_NOFOLLOW: a link planted in its place is refused. O_NONBLOCK: a
        // FIFO without a reader must not hold the thread.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kDataFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno == ELOOP ? "a symbolic link, not a file" : std::strerror(errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return "not a regular file";
    }
    const bool fresh = st.st_size == 0;
    const std::string data = fresh ? CallLogHeader() + text : text;
    size_t written = 0;
    int err = 0;
    if (!WriteFull(fd, data.data(), data.size(), written) || DataSync(fd) != 0)
        err = errno != 0 ? errno : EIO;
    if (err != 0 && written > 0 && written < data.size()) {
        // Half a line would spoil the next one; what reached the file of
        // this batch is lost to the retry, which writes it whole.
        if (::ftruncate(fd, static_cast<off_t>(st.st_size)) != 0)
            LogEvent(TLogLevel::Error, "Cannot cut the call log " + path + " back to its last whole line: " +
                                           std::strerror(errno));
    }
    ::close(fd);
    if (err == 0 && fresh)
        SyncFolderOf(path);
    return err == 0 ? std::string() : std::strerror(err);
}

// A text cell that a spreadsheet would take for a formula gets a leading
// "'": a channel name or a path beginning with "=", "+", "-", "@", a tab or
// a CR. The numbers the log writes itself (a peak of "-12") stay as they are.
std::string GuardedText(std::string_view text)
{
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
        return "'" + std::string(text);
    return std::string(text);
}

} // namespace

std::string CsvField(std::string_view text)
{
    const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                       (!text.empty() && (text.front() == ' ' || text.back() == ' '));
    if (!quote)
        return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string CallLogHeader()
{
    return "channel,start,end,seconds,file,peak_db\n";
}

std::string CallLogLine(const TRecordingEvent& event)
{
    const TCallFields f = CallFieldsOf(event);
    return CsvField(GuardedText(f.channel)) + "," + f.start + "," + f.end + "," + f.seconds + "," +
           CsvField(GuardedText(f.file)) + "," + f.peakDb + "\n";
}

std::string CallLogName(std::time_t start)
{
    std::tm local{};
    ::localtime_r(&start, &local);
    return "calls-" + DayFolderName(local) + ".csv";
}

std::string CallLogFolder(const std::string& callLogPath, const std::string& firstChannelPath)
{
    if (!callLogPath.empty())
        return callLogPath;
    std::filesystem::path channel(firstChannelPath);
    // "Records/" is the folder "Records", whose parent is the working folder.
    if (!channel.empty() && !channel.has_filename())
        channel = channel.parent_path();
    const std::filesystem::path parent = channel.parent_path();
    return parent.empty() ? "." : parent.string();
}

TCallLog::TCallLog(std::function<std::optional<std::string>()> folder) : folder_(std::move(folder))
{
    thread_ = std::thread([this] { Loop(); });
}

TCallLog::~TCallLog()
{
    Stop();
}

void TCallLog::Add(const TRecordingEvent& event)
{
    if (!Wanted(event))
        return;
    {
        std::lock_guard guard(mutex_);
        if (stop_)
            return;
        queue_.push_back(event);
        ++queued_;
    }
    changed_.notify_all();
}

void TCallLog::Flush()
{
    std::unique_lock lock(mutex_);
    const uint64_t target = queued_;
    changed_.wait(lock, [&] { return handled_ >= target; });
}

void TCallLog::Stop()
{
    {
        std::lock_guard guard(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void TCallLog::Loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait_for(lock, kRetryEvery, [this] { return stop_ || !queue_.empty(); });
        std::deque<TRecordingEvent> batch;
        batch.swap(queue_);
        const bool last = stop_;
        lock.unlock();

        // The setting is read without the queue's lock: it takes the
        // configuration's.
        const std::optional<std::string> folder = folder_();
        if (folder) {
            for (const TRecordingEvent& event : batch) {
                pending_[CallLogName(event.start)].push_back(CallLogLine(event));
                ++pendingLines_;
            }
            while (pendingLines_ > kMaxPending) {
                auto& oldest = pending_.begin()->second;
                LogEvent(TLogLevel::Error, "Call log: " + std::to_string(oldest.size()) + " lines for " +
                                               pending_.begin()->first + " dropped after failed writes");
                pendingLines_ -= oldest.size();
                pending_.erase(pending_.begin());
            }
            if (!pending_.empty())
                WritePending(*folder);
        }

        lock.lock();
        handled_ += batch.size();
        changed_.notify_all();
        if (last && queue_.empty())
            return;
    }
}

void TCallLog::WritePending(const std::string& folder)
{
    (void)MakeFolders(folder, kDataFolderMode); // a failure shows in the appends
    for (auto it = pending_.begin(); it != pending_.end();) {
        std::string text;
        for (const std::string& line : it->second)
            text += line;
        const std::string path = folder + "/" + it->first;
        const std::string error = Append(path, text);
        if (!error.empty()) {
            LogEvent(TLogLevel::Error, "Cannot write the call log " + path + ": " + error + " (" +
                                           std::to_string(it->second.size()) + " lines kept to try again)");
            ++it;
            continue;
        }
        pendingLines_ -= it->second.size();
        it = pending_.erase(it);
    }
}

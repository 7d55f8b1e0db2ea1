// Bringing the call index in line with what the channel folders hold.
#include "storage/CallIndexWriter.h"

#include "index/FileHash.h"
#include "recording/Mp3File.h"
#include "recording/RecordingNames.h"
#include "storage/Storage.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// New rows are handed to InsertAll in batches of this many; for example, 1,200 new files give
// calls of 500, 500 and 200.
constexpr size_t kRowsPerTransaction = 500;

// Holds what the walk learned about one recording. st is the lstat result taken during the walk,
// so later changes to the file are not seen. channel is the first channel whose naming fits the
// name.
struct TFoundFile {
    std::string path;   // as the storage keeper names it: channel folder, day folder, name
    std::string name;
    std::string day;    // empty when straight in the channel's folder
    const TKeptChannel* channel = nullptr;
    struct stat st{};
};

// Holds sound facts read from the file's header. All fields stay zero when the format cannot be
// read, and a row then gets zero seconds and an end equal to its start.
struct TSound {
    double seconds = 0;
    int sampleRate = 0;
    int bitRate = 0;
};

// Reads little-endian byte by byte, so the result depends on neither the host's byte order nor
// alignment.
uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t Le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// From the "fmt " and "data" chunks; a data size past the end of the file
// (a recording never finished) counts to the end.
TSound WavSound(int fd, uint64_t size)
{
    TSound sound;
    uint8_t head[12];
    // The first 12 bytes must be "RIFF", a size, then "WAVE". A short read or any other signature
    // leaves every field zero.
    if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return sound;
    uint64_t at = 12;
    uint32_t rate = 0;
    uint32_t blockAlign = 0;
    // Walks at most 16 chunks, and only while a whole 8-byte chunk header still fits, so a damaged
    // length cannot keep the loop going long.
    for (int chunks = 0; chunks < 16 && at + 8 <= size; ++chunks) {
        uint8_t chunk[8];
        if (::pread(fd, chunk, sizeof chunk, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof chunk))
            break;
        const uint64_t length = Le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && length >= 16) {
            uint8_t fmt[16];
            if (::pread(fd, fmt, sizeof fmt, static_cast<off_t>(at + 8)) != static_cast<ssize_t>(sizeof fmt))
                break;
            // In the fmt body, the sample rate sits at offset 4 and the block align (bytes per
            // frame across all channels) at offset 12.
            rate = Le32(fmt + 4);
            blockAlign = Le16(fmt + 12);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            const uint64_t data = std::min<uint64_t>(length, size - (at + 8));
            if (rate != 0 && blockAlign != 0) {
                sound.sampleRate = static_cast<int>(rate);
                // Counts whole frames over the rate: at rate 8000 with block align 2, 16,000 data
                // bytes give 8,000 frames and 1.0 s. A data chunk met before fmt leaves rate at
                // zero and the sound unknown.
                sound.seconds = static_cast<double>(data / blockAlign) / rate;
            }
            break;
        }
        // Chunks are padded to even length, so a 17-byte chunk puts the next one 8 + 17 + 1 = 26
        // bytes further on.
        at += 8 + length + (length & 1);
    }
    return sound;
}

TSound Mp3Sound(int fd, uint64_t size)
{
    TSound sound;
    const TMp3Frames frames = ScanMp3Frames(fd, size);
    if (frames.rate == 0)
        return sound;
    sound.sampleRate = static_cast<int>(frames.rate);
    // Duration comes from the sample count: 1,323,000 samples at 44,100 Hz give 30 s.
    sound.seconds = static_cast<double>(frames.samples) / frames.rate;
    // Bit rate in kbit/s over the bytes left after taking tagBytes away: 240,000 bytes over 60 s
    // give 1,920,000 bits / 60 / 1000 = 32. It is skipped when seconds is zero so there is no
    // division by it.
    if (sound.seconds > 0)
        sound.bitRate = static_cast<int>(
            std::lround(static_cast<double>(frames.wholeBytes - frames.tagBytes) * 8 / sound.seconds / 1000));
    return sound;
}

// The local start of a recording from its name (IsRecordingName holds), the
// day from the name, its day folder, or else the day it was last written.
std::time_t StartOfName(const TFoundFile& file)
{
    // The file's mtime, as local broken-down time, is the fallback RecordingStartOfName uses for
    // whatever the name and day folder do not give.
    std::tm written{};
    ::localtime_r(&file.st.st_mtim.tv_sec, &written);
    std::tm local = RecordingStartOfName(file.channel->naming, file.name, file.day, written);
    // mktime reads the result as local time, so the value returned is the UTC instant of that
    // local start.
    return std::mktime(&local);
}

int OffsetAt(std::time_t when)
{
    std::tm local{};
    ::localtime_r(&when, &local);
    // tm_gmtoff is in seconds east of UTC, so 3,600 gives an offset of 60 minutes.
    return static_cast<int>(local.tm_gmtoff / 60);
}

// Builds a complete index row for a file the index lacks, reading its sound header and hashing its
// bytes. A relative path is opened under workDir.
TCallRow RowOf(const TFoundFile& file, const std::string& station, const std::string& workDir)
{
    TCallRow row;
    row.station = station;
    row.channel = file.channel->name;
    row.device = file.channel->device;
    row.side = file.channel->side;
    // Found on disk: the channel's info as it is now.
    row.info = file.channel->info;
    row.path = IndexPath(workDir, file.path);
    row.size = file.st.st_size;
    row.peakDb = -100; // not known without the recorder's level meter
    const bool mp3 = file.name.ends_with(".mp3");
    row.format = mp3 ? "mp3" : "wav";
    const std::string absolute = fs::path(file.path).is_absolute() ? file.path : workDir + "/" + file.path;
    // O_NOFOLLOW refuses a link put in the file's place since the walk, and O_NONBLOCK keeps a
    // FIFO from stalling the open.
    const int fd = ::open(absolute.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // If the open fails, the sound fields keep TCallRow's defaults and the row is still built.
    if (fd >= 0) {
        const TSound sound = mp3 ? Mp3Sound(fd, static_cast<uint64_t>(file.st.st_size))
                                 : WavSound(fd, static_cast<uint64_t>(file.st.st_size));
        ::close(fd);
        row.seconds = sound.seconds;
        row.sampleRate = sound.sampleRate;
        // Only mp3 rows get a bit rate; a wav row stores zero.
        row.bitRate = mp3 ? sound.bitRate : 0;
    }
    row.startUtc = StartOfName(file);
    // Start and end each get their own offset, so a recording spanning a daylight-saving change
    // records both.
    row.startOffsetMin = OffsetAt(row.startUtc);
    // Seconds are truncated, so 59.9 s puts the end 59 s after the start.
    row.endUtc = row.startUtc + static_cast<std::int64_t>(row.seconds);
    row.endOffsetMin = OffsetAt(row.endUtc);
    // A file that cannot be hashed stores an empty hash instead of losing its row.
    row.sha256 = Sha256OfFile(absolute).value_or("");
    // The parts of a recording cannot be told apart from separate ones
    // afterwards: each file is a recording of its own.
    row.recordingId = NewRecordingId();
    row.part = 1;
    return row;
}

// symlink_status looks at the entry itself, so a link to a regular file does not count as one.
bool IsRegular(const fs::directory_entry& entry)
{
    std::error_code error;
    return entry.symlink_status(error).type() == fs::file_type::regular;
}

// The channel of the first naming that `name` fits among those recording in a folder.
const TKeptChannel* OwnerOf(const std::vector<const TKeptChannel*>& channels, const std::string& name,
                            const std::string& day)
{
    // When several namings fit, order decides: the channel listed first in the folder's group
    // wins.
    for (const TKeptChannel* channel : channels)
        if (IsRecordingName(channel->naming, name, day))
            return channel;
    return nullptr;
}

// Gathers recordings one level deep: regular files directly in folder, plus regular files in day
// folders directly below it. Names that no channel's naming accepts are skipped.
void Collect(const std::string& folder, const std::vector<const TKeptChannel*>& channels,
             std::vector<TFoundFile>& found)
{
    const std::string absolute = folder;
    std::error_code error;
    const auto add = [&](const fs::directory_entry& entry, const std::string& day, const std::string& path) {
        const std::string name = entry.path().filename().string();
        const TKeptChannel* owner = OwnerOf(channels, name, day);
        // The name test runs before the type check because it is cheap and needs no stat.
        if (owner == nullptr || !IsRegular(entry))
            return;
        TFoundFile file;
        file.path = path;
        file.name = name;
        file.day = day;
        file.channel = owner;
        // This lstat result later supplies mtime and size and drives the leave-alone check. A file
        // that vanished between listing and lstat is dropped.
        if (::lstat(entry.path().c_str(), &file.st) == 0)
            found.push_back(std::move(file));
    };
    for (fs::directory_iterator it(absolute, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // symlink_status keeps a link that is named like a day folder from being walked.
        const fs::file_type type = it->symlink_status(error).type();
        if (type == fs::file_type::directory && IsDayFolderName(name)) {
            // A separate error code lets a broken day folder end only its own walk, not the whole
            // channel's.
            std::error_code dayError;
            for (fs::directory_iterator day(it->path(), dayError), dayEnd; !dayError && day != dayEnd;
                 day.increment(dayError))
                add(*day, name, folder + "/" + name + "/" + day->path().filename().string());
        } else if (type == fs::file_type::regular) {
            add(*it, "", folder + "/" + name);
        }
    }
}

} // namespace

// Makes the index for station match the disk. It adds rows for new recordings, sets Missing rows
// back to Kept when their file has returned, and marks Kept rows Missing once the file is gone.
// stop ends it early. A nonzero leaveFromNs leaves files written from that moment on alone.
TReconcileResult Reconcile(TCallIndex& index, const std::vector<TKeptChannel>& channels, const std::string& station,
                           const std::string& workDir, const std::atomic<bool>* stop, std::int64_t leaveFromNs)
{
    const auto stopped = [stop] { return stop != nullptr && stop->load(); };
    TReconcileResult result;

    // The disk first, then the rows: a file finished meanwhile has its row
    // from the writer by then, or gets it from the writer after ours.
    std::map<std::string, std::vector<const TKeptChannel*>> folders;
    // Groups channels by the IndexPath form of their path, so two channels writing one folder walk
    // it once with all their namings. Channels with no path or an unusable naming are left out.
    for (const TKeptChannel& channel : channels)
        if (!channel.path.empty() && channel.naming.Usable())
            folders[IndexPath(workDir, channel.path)].push_back(&channel);
    std::vector<TFoundFile> found;
    for (const auto& [path, owners] : folders) {
        // The group's first channel's own path is the one opened; a relative path is taken under
        // workDir.
        const std::string folder = owners.front()->path;
        std::error_code error;
        const fs::path absolute = fs::path(folder).is_absolute() ? fs::path(folder) : fs::path(workDir) / folder;
        if (fs::is_directory(absolute, error))
            Collect(absolute.string(), owners, found);
    }
    result.files = found.size();

    std::map<std::string, TCallState> rows;
    // Takes a snapshot of every path the index holds for this station, with its state.
    index.ForEachPath(station, [&](const std::string& path, TCallState state) { rows.emplace(path, state); });

    std::set<std::string> onDisk;
    std::vector<TCallRow> batch;
    // Flushes the batch; added counts the rows handed to InsertAll.
    const auto write = [&] {
        if (!batch.empty())
            index.InsertAll(batch);
        result.added += batch.size();
        batch.clear();
    };
    for (const TFoundFile& file : found) {
        if (stopped())
            break;
        const std::string path = IndexPath(workDir, file.path);
        onDisk.insert(path);
        const auto row = rows.find(path);
        // A file that was marked Missing and is back gets set to Kept. It is counted in back only
        // when MarkState reports a change.
        if (row != rows.end() && row->second == TCallState::Missing) {
            if (index.MarkState(station, path, TCallState::Kept, 0))
                ++result.back;
            continue;
        }
        // Any other existing row is left as it is.
        if (row != rows.end())
            continue;
        // Converts mtime to nanoseconds, so 12 s and 5 ns give 12,000,000,005. A file changed at
        // or after a nonzero leaveFromNs is skipped.
        const std::int64_t changedNs =
            static_cast<std::int64_t>(file.st.st_mtim.tv_sec) * 1000000000 + file.st.st_mtim.tv_nsec;
        if (leaveFromNs != 0 && changedNs >= leaveFromNs)
            continue;
        batch.push_back(RowOf(file, station, workDir));
        if (batch.size() >= kRowsPerTransaction)
            write();
    }
    // Writes the last partial batch even after a stop, so rows already built are kept.
    write();
    // Returning here matters because onDisk is only partly filled, and the pass below would mark
    // every unseen file Missing.
    if (stopped())
        return result;

    const std::time_t now = std::time(nullptr);
    for (const auto& [path, state] : rows) {
        if (stopped())
            break;
        // Only Kept rows whose path the walk did not see are examined; Missing rows stay as they
        // are.
        if (state != TCallState::Kept || onDisk.count(path) != 0)
            continue;
        const std::string absolute = fs::path(path).is_absolute() ? path : workDir + "/" + path;
        struct stat st{};
        if (::lstat(absolute.c_str(), &st) == 0)
            continue; // outside the channels' folders now, but there
        // The file is really gone: it is marked Missing at the current time and counted only when
        // MarkState reports a change.
        if (index.MarkState(station, path, TCallState::Missing, now))
            ++result.missing;
    }
    return result;
}

TReconcileResult Reconcile(TCallIndex& index, const TConf& conf, const std::string& station,
                           const std::string& workDir)
{
    // Copies the channel list under confLock, then runs the long walk on the copy so the settings
    // are not held locked meanwhile.
    std::vector<TKeptChannel> channels;
    {
        TLockGuard guard(conf.confLock);
        channels = RetentionRulesOf(conf).channels;
    }
    return Reconcile(index, channels, station, workDir);
}

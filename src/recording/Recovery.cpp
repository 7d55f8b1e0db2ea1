#include "recording/Recovery.h"

#include "platform/EventLog.h"
#include "platform/FileIo.h"
#include "platform/LittleEndian.h"
#include "recording/Mp3File.h"
#include "recording/RecordingFile.h"
#include "recording/RecordingNames.h"
#include "recording/WavFile.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Holds the leftover open and locked until it is done with.
class TOpenLeftover {
public:
    explicit TOpenLeftover(const std::string& name)
    {
        fd_ = ::open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd_ < 0)
            return;
        struct stat byFd {}, byName {};
        // Only a regular file that no one else holds, and that still has
        // this name once it is ours.
        if (::fstat(fd_, &byFd) != 0 || !S_ISREG(byFd.st_mode) || ::flock(fd_, LOCK_EX | LOCK_NB) != 0 ||
            ::lstat(name.c_str(), &byName) != 0 || byName.st_ino != byFd.st_ino || byName.st_dev != byFd.st_dev) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        size_ = static_cast<uint64_t>(byFd.st_size);
    }
    ~TOpenLeftover()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TOpenLeftover(const TOpenLeftover&) = delete;
    TOpenLeftover& operator=(const TOpenLeftover&) = delete;

    int fd() const { return fd_; }
    uint64_t size() const { return size_; }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

enum class TRepair : uint8_t { Done, Delete, Leave };

// A WAV leftover: RIFF, WAVE, a PCM "fmt " chunk and the "data" chunk,
// maybe other chunks (a LIST/INFO) between them. The data runs to the end
// of the file, whatever its header says from the last sync, unless the
// header's data size points at a chunk that ends exactly with the file: a
// recording that was finished with a chunk after its data but not renamed.
TRepair RepairWav(int fd, uint64_t size, uint32_t minDurationTenths)
{
    if (size < kWavHeaderBytes)
        return TRepair::Delete; // killed before the header was out: no sound
    uint8_t riff[12];
    if (!ReadAt(fd, riff, sizeof riff, 0))
        return TRepair::Leave;
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        return TRepair::Leave; // not a header of ours: not ours to change
    uint32_t rate = 0;
    uint16_t blockAlign = 0;
    uint64_t at = 12;
    uint64_t dataStart = 0;
    // A few chunks at most come before the data in any file of ours.
    for (int chunks = 0; chunks < 16 && dataStart == 0; ++chunks) {
        uint8_t head[8];
        if (at + sizeof head > size)
            return rate != 0 ? TRepair::Delete : TRepair::Leave; // the header was cut short
        if (!ReadAt(fd, head, sizeof head, at))
            return TRepair::Leave;
        const uint32_t chunkSize = LE32(head + 4);
        if (std::memcmp(head, "fmt ", 4) == 0) {
            uint8_t f[16];
            if (chunkSize != 16 || !ReadAt(fd, f, sizeof f, at + 8))
                return TRepair::Leave;
            const uint16_t channels = LE16(f + 2);
            rate = LE32(f + 4);
            blockAlign = LE16(f + 12);
            if (LE16(f) != 1 || channels < 1 || LE16(f + 14) != 16 || blockAlign != channels * 2 || rate == 0)
                return TRepair::Leave;
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (rate == 0)
                return TRepair::Leave; // data before any format
            dataStart = at + 8;
        }
        at += 8 + chunkSize + (chunkSize & 1);
    }
    if (dataStart == 0)
        return TRepair::Leave;

    uint8_t sizeField[4];
    if (!ReadAt(fd, sizeField, sizeof sizeField, dataStart - 4))
        return TRepair::Leave;
    uint64_t data = (size - dataStart) / blockAlign * blockAlign;
    uint64_t end = dataStart + data;
    const uint64_t stated = LE32(sizeField);
    const uint64_t after = dataStart + stated + (stated & 1);
    uint8_t trailing[8];
    if (stated % blockAlign == 0 && after + sizeof trailing <= size && ReadAt(fd, trailing, sizeof trailing, after) &&
        std::memcmp(trailing, "LIST", 4) == 0 && after + 8 + LE32(trailing + 4) == size) {
        data = stated;
        end = size;
    }
    if (minDurationTenths > data / blockAlign * 10 / rate)
        return TRepair::Delete;
    if (end != size && ::ftruncate(fd, static_cast<off_t>(end)) != 0)
        return TRepair::Leave;
    uint8_t sizes[8];
    PutLE32(sizes, Clamp32(end - 8));
    PutLE32(sizes + 4, Clamp32(data));
    uint8_t old[4];
    if (!ReadAt(fd, old, sizeof old, 4))
        return TRepair::Leave;
    const bool ok = (std::memcmp(old, sizes, 4) == 0 || ::pwrite(fd, sizes, 4, 4) == 4) &&
                    (std::memcmp(sizeField, sizes + 4, 4) == 0 ||
                     ::pwrite(fd, sizes + 4, 4, static_cast<off_t>(dataStart - 4)) == 4);
    return ok ? TRepair::Done : TRepair::Leave;
}

} // namespace

TRecoveredFile RecoverFile(const std::string& tmpName, uint32_t minDurationTenths)
{
    TRecoveredFile result;
    result.tmpName = tmpName;
    if (!IsTmpRecordingName(tmpName))
        return result;
    TOpenLeftover file(tmpName);
    if (file.fd() < 0)
        return result;
    const int fd = file.fd();

    auto remove = [&] {
        if (::unlink(tmpName.c_str()) == 0)
            result.action = TRecoveredFile::TAction::Deleted;
        return result;
    };

    if (tmpName.ends_with(".wav.tmp")) {
        switch (RepairWav(fd, file.size(), minDurationTenths)) {
        case TRepair::Done:
            break;
        case TRepair::Delete:
            return remove();
        case TRepair::Leave:
            return result;
        }
    } else {
        // Without a frame at the start (after a tag) the length cannot be
        // told, and the file is kept as it is; a tag with nothing after it
        // is no sound.
        const TMp3Frames frames = ScanMp3Frames(fd, file.size());
        if (file.size() == 0 || frames.tagBytes >= file.size() ||
            (frames.rate != 0 && (frames.samples == 0 || minDurationTenths > frames.samples * 10 / frames.rate)))
            return remove();
        // A frame cut short by the kill goes; the whole ones stand alone.
        if (frames.cutShort && ::ftruncate(fd, static_cast<off_t>(frames.wholeBytes)) != 0)
            return result;
    }
    // A leftover of an older version may be readable by all; once finished
    // it is as private as a recording made now.
    if (struct stat st {}; ::fstat(fd, &st) == 0 && (st.st_mode & ~kDataFileMode & 07777) != 0)
        (void)::fchmod(fd, st.st_mode & kDataFileMode);
    if (DataSync(fd) != 0)
        return result;

    std::string target;
    if (RenameToFreeName(tmpName, FinalNameOfTmp(tmpName), 1, target) == 0) {
        SyncFolderOf(target);
        result.action = TRecoveredFile::TAction::Completed;
        result.finalName = target;
    }
    return result;
}

void RecoverFolder(const std::string& folder, const std::vector<TLeftoverOwner>& owners,
                   std::vector<TRecoveredFile>& done)
{
    // Each leftover with the smallest minimum among the channels whose
    // naming it fits; no fit, not ours.
    std::vector<std::pair<std::string, uint32_t>> ours;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!IsTmpRecordingName(name) || !it->is_regular_file(ec) || it->is_symlink(ec))
            continue;
        std::optional<uint32_t> minDuration;
        for (const TLeftoverOwner& owner : owners) {
            if (IsRecordingName(owner.naming, FinalNameOfTmp(name), owner.dayFolder))
                minDuration = std::min(minDuration.value_or(owner.minDurationTenths), owner.minDurationTenths);
        }
        if (minDuration)
            ours.emplace_back(name, *minDuration);
    }
    std::sort(ours.begin(), ours.end());
    for (const auto& [name, minDuration] : ours) {
        const TRecoveredFile& r = done.emplace_back(RecoverFile(folder + "/" + name, minDuration));
        switch (r.action) {
        case TRecoveredFile::TAction::Completed:
            LogEvent(TLogLevel::Info, "Unfinished recording completed: " + r.tmpName + " -> " + r.finalName);
            break;
        case TRecoveredFile::TAction::Deleted:
            LogEvent(TLogLevel::Info, "Unfinished recording deleted (too short or no sound): " + r.tmpName);
            break;
        case TRecoveredFile::TAction::Left:
            LogEvent(TLogLevel::Warning, "Unfinished recording left as it is (in use, not of our format, or "
                                         "could not be renamed): " + r.tmpName);
            break;
        }
    }
}

std::vector<TRecoveredFile> RecoverRecordings(const TConf& conf)
{
    // Every folder once, with every channel that writes into it, so that a
    // leftover is taken by the naming that made it and nothing one of them
    // keeps is deleted.
    std::map<std::string, std::vector<TLeftoverOwner>> folders;
    auto add = [&](const fs::path& folder, const TConfChannel& channel, const std::string& dayFolder) {
        std::error_code ec;
        fs::path key = fs::weakly_canonical(folder, ec);
        if (ec)
            key = folder.lexically_normal();
        folders[key.string()].push_back({TRecordingNaming::Of(channel), channel.minDuration, dayFolder});
    };
    for (const auto& channel : conf.channels) {
        // The recorder writes to path + "/" + date folder, or to path + "/".
        const fs::path base = channel->path + "/";
        std::error_code ec;
        if (!fs::is_directory(base, ec))
            continue;
        add(base, *channel, "");
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (HasDayFolderShape(name) && it->is_directory(ec))
                add(it->path(), *channel, name);
        }
    }
    std::vector<TRecoveredFile> done;
    for (const auto& [folder, owners] : folders)
        RecoverFolder(folder, owners, done);
    return done;
}

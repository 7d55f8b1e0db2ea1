#include "recording/Recovery.h"

#include "platform/FileIo.h"
#include "platform/LittleEndian.h"
#include "recording/Mp3File.h"
#include "recording/RecordingFile.h"
#include "recording/WavFile.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool EndsWith(const std::string& s, const char* tail)
{
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool IsRecordingTmp(const std::string& name) { return EndsWith(name, ".wav.tmp") || EndsWith(name, ".mp3.tmp"); }

// yyyy_MM_dd, digits only.
bool IsDateFolderName(const std::string& name)
{
    if (name.size() != 10 || name[4] != '_' || name[7] != '_')
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (i != 4 && i != 7 && (name[i] < '0' || name[i] > '9'))
            return false;
    return true;
}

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

} // namespace

TRecoveredFile RecoverFile(const std::string& tmpName, uint32_t minDurationTenths)
{
    TRecoveredFile result;
    result.tmpName = tmpName;
    if (!IsRecordingTmp(tmpName))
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

    if (EndsWith(tmpName, ".wav.tmp")) {
        if (file.size() < kWavHeaderBytes)
            return remove(); // killed before the header was out: no sound
        uint8_t h[kWavHeaderBytes];
        if (!ReadAt(fd, h, sizeof h, 0))
            return result;
        const uint16_t channels = LE16(h + 22);
        const uint32_t rate = LE32(h + 24);
        const uint16_t blockAlign = LE16(h + 32);
        const bool pcm = std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0 &&
                         std::memcmp(h + 12, "fmt ", 4) == 0 && LE32(h + 16) == 16 && LE16(h + 20) == 1 &&
                         channels >= 1 && LE16(h + 34) == 16 && blockAlign == channels * 2 && rate > 0 &&
                         std::memcmp(h + 36, "data", 4) == 0;
        if (!pcm)
            return result; // not a header of ours: not ours to change
        const uint64_t data = (file.size() - kWavHeaderBytes) / blockAlign * blockAlign;
        if (minDurationTenths > data / blockAlign * 10 / rate)
            return remove();
        if (kWavHeaderBytes + data != file.size() &&
            ::ftruncate(fd, static_cast<off_t>(kWavHeaderBytes + data)) != 0)
            return result;
        uint8_t sized[kWavHeaderBytes];
        std::memcpy(sized, h, sizeof sized);
        SetWavSizes(sized, data);
        if (std::memcmp(sized, h, sizeof sized) != 0 &&
            ::pwrite(fd, sized, sizeof sized, 0) != static_cast<ssize_t>(sizeof sized))
            return result;
    } else {
        // Without a frame at the start the length cannot be told, and the
        // file is kept as it is.
        const TMp3Frames frames = ScanMp3Frames(fd, file.size());
        if (file.size() == 0 || (frames.rate != 0 && (frames.samples == 0 ||
                                                      minDurationTenths > frames.samples * 10 / frames.rate)))
            return remove();
        // A frame cut short by the kill goes; the whole ones stand alone.
        if (frames.cutShort && ::ftruncate(fd, static_cast<off_t>(frames.wholeBytes)) != 0)
            return result;
    }
    if (DataSync(fd) != 0)
        return result;

    std::string target;
    if (RenameToFreeName(tmpName, tmpName.substr(0, tmpName.size() - 4), 1, target) == 0) {
        SyncFolderOf(target);
        result.action = TRecoveredFile::TAction::Completed;
        result.finalName = target;
    }
    return result;
}

void RecoverFolder(const std::string& folder, uint32_t minDurationTenths, std::vector<TRecoveredFile>& done)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (IsRecordingTmp(name) && it->is_regular_file(ec) && !it->is_symlink(ec))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        done.push_back(RecoverFile(folder + "/" + name, minDurationTenths));
}

std::vector<TRecoveredFile> RecoverRecordings(const TConf& conf)
{
    // Every folder once, with the smallest minimum length of the channels
    // that write into it, so that nothing one of them keeps is deleted.
    std::map<std::string, uint32_t> folders;
    auto add = [&](const fs::path& folder, uint32_t minDuration) {
        std::error_code ec;
        fs::path key = fs::weakly_canonical(folder, ec);
        if (ec)
            key = folder.lexically_normal();
        auto [it, added] = folders.emplace(key.string(), minDuration);
        if (!added)
            it->second = std::min(it->second, minDuration);
    };
    for (const auto& channel : conf.channels) {
        // The recorder writes to path + "/" + date folder, or to path + "/".
        const fs::path base = channel->path + "/";
        std::error_code ec;
        if (!fs::is_directory(base, ec))
            continue;
        add(base, channel->minDuration);
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            if (IsDateFolderName(it->path().filename().string()) && it->is_directory(ec))
                add(it->path(), channel->minDuration);
        }
    }
    std::vector<TRecoveredFile> done;
    for (const auto& [folder, minDuration] : folders)
        RecoverFolder(folder, minDuration, done);
    return done;
}

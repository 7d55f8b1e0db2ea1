#include "recording/RecordingFile.h"

#include "platform/FileIo.h"
#include "recording/Mp3File.h"
#include "recording/RecordingTags.h"
#include "recording/WavFile.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// Everything that lives only while a file is open.
struct TRecordingFile::TOpenFile {
    bool mp3 = false;
    std::string folder;
    std::string firstName; // the final name with index 1
    int nameIndex = 1;     // of fileName_
    int fd = -1;
    std::unique_ptr<TRecordingFormat> format;
    // Samples written since the last sync, and how many make the next one due.
    uint64_t unsyncedSamples = 0;
    uint64_t syncEvery = 0;
    bool folderSynced = false;
    // Samples the file takes before the recording goes on in the next one.
    uint64_t limit = UINT64_MAX;

    ~TOpenFile()
    {
        // The format may still have the descriptor's writes queued.
        format.reset();
        if (fd >= 0)
            ::close(fd);
    }
};

TRecordingFile::TRecordingFile() = default;
TRecordingFile::~TRecordingFile() = default;

int RenameToFreeName(const std::string& from, const std::string& name, int firstIndex, std::string& taken)
{
    // Two recordings within one second build the same name; the later one
    // takes the next free "-<n>" name instead of replacing or failing.
    for (int index = firstIndex;; ++index) {
        taken = IndexedName(name, index);
        const int err = RenameNoReplace(from, taken);
        if (err != EEXIST || index >= kMaxNameIndex)
            return err;
    }
}

TFileResult TRecordingFile::Fail(TFileFailure failure, std::string message)
{
    // Closing the descriptor and freeing the encoder is all that is done
    // with them: a failed file is neither written nor finished again.
    open_.reset();
    TFileResult result;
    result.failure = failure;
    result.message = std::move(message);
    result.report = true;
    if (failure == TFileFailure::Retry) {
        // The first of a run is news; the rest only repeat it until a file
        // reaches the disk.
        result.report = !failing_;
        failing_ = true;
    } else if (failure == TFileFailure::SwitchOff) {
        // Nothing is retried until the user switches the channel on again,
        // and whatever fails then is news.
        failing_ = false;
    }
    return result;
}

int TRecordingFile::Create()
{
    TOpenFile& f = *open_;
    // The first name whose final and temporary names are both free. The
    // temporary file is created exclusively, so a recording of another
    // channel, or one kept under its temporary name, is never overwritten.
    for (int index = 1; index <= kMaxNameIndex; ++index) {
        const std::string name = IndexedName(f.firstName, index);
        if (Exists(name))
            continue;
        fileName_ = name;
        tmpFileName_ = TmpName(name);
        f.nameIndex = index;
        int fd;
        do {
            fd = ::open(tmpFileName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kDataFileMode);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            // Held while the file is open: a recovery run by another
            // instance leaves a locked file alone.
            (void)::flock(fd, LOCK_EX | LOCK_NB);
            return fd;
        }
        if (errno != EEXIST)
            return fd;
    }
    return -1;
}

TFileResult TRecordingFile::Start(const TConfChannel& conf, int32_t sampleRate, const std::tm& now)
{
    conf_ = &conf;
    sampleRate_ = static_cast<uint32_t>(sampleRate);
    priorTenths_ = 0;
    return Open(now);
}

TFileResult TRecordingFile::Continue(const std::tm& now)
{
    priorTenths_ += durationTenths_;
    return Open(now);
}

uint64_t TRecordingFile::Room() const
{
    if (open_ == nullptr)
        return UINT64_MAX;
    return open_->limit > samples_ ? open_->limit - samples_ : 0;
}

TFileResult TRecordingFile::Open(const std::tm& now)
{
    open_.reset();
    const TConfChannel& conf = *conf_;
    const int32_t sampleRate = static_cast<int32_t>(sampleRate_);
    durationTenths_ = 0;
    samples_ = 0;
    notice_.clear();
    deletedAsShort_ = false;
    // The name parts must not lead out of the channel's folder.
    const TRecordingNaming naming = TRecordingNaming::Of(conf);
    if (!naming.Usable())
        return Fail(TFileFailure::Drop, "Error: bad file name prefix/suffix");

    const bool mp3 = conf.recMode != 0;
    mp3_ = mp3;
    bitRate_ = 0;
    fileSampleRate_ = sampleRate_;
    std::optional<TRecordingTags> tags;
    if (conf.tags)
        tags = TRecordingTags{conf.name, conf.info, now};
    std::string folder = conf.path + "/" + DayFolderName(now);
    if (MakeFolders(folder, kDataFolderMode) != 0) // also when something other than a folder has the name
        folder = conf.path;

    open_ = std::make_unique<TOpenFile>();
    TOpenFile& f = *open_;
    f.mp3 = mp3;
    f.folder = folder;
    f.firstName = folder + "/" + RecordingFileName(naming, now, mp3);
    fileName_ = f.firstName;
    tmpFileName_ = TmpName(fileName_);
    // Sound reaches the disk every few seconds, so that a power cut or a
    // kill leaves a playable file that lacks at most that much.
    f.syncEvery = static_cast<uint64_t>(kSyncSeconds) * sampleRate_;

    if (mp3) {
        TMp3EncoderConfig config;
        config.inSampleRate = sampleRate;
        config.outSampleRate = TMp3Encoder::OutputRate(conf.mp3BitRate, sampleRate);
        config.bitRate = conf.mp3BitRate;
        config.tags = tags;
        std::unique_ptr<TMp3Encoder> encoder = TMp3Encoder::Open(config);
        if (encoder == nullptr)
            return Fail(TFileFailure::SwitchOff, "Error: beInitStream()");
        // Recorded all the same, since a lost transmission is worse, but
        // not at another rate without a word.
        if (encoder->BitRate() != conf.mp3BitRate)
            notice_ = "Warning: MP3 at " + std::to_string(conf.mp3BitRate) + " kbit/s is not possible at " +
                      std::to_string(sampleRate) + " Hz; written at " + std::to_string(encoder->BitRate()) +
                      " kbit/s";
        bitRate_ = static_cast<uint32_t>(encoder->BitRate());
        fileSampleRate_ = static_cast<uint32_t>(config.outSampleRate);
        f.format = std::make_unique<TMp3Format>(std::move(encoder));
        f.fd = Create();
        if (f.fd < 0)
            return Fail(TFileFailure::SwitchOff, "Error: FileCreate(\"" + tmpFileName_ + "\")");
    } else {
        f.format = std::make_unique<TWavFormat>(sampleRate_, tags ? WavInfoChunk(*tags) : std::vector<uint8_t>{},
                                                wavMaxFileBytes_);
        f.fd = Create();
        if (f.fd < 0)
            return Fail(TFileFailure::Retry, "Cannot create file " + tmpFileName_);
    }
    f.limit = f.format->MaxSamples();
    if (conf.maxFileMinutes != 0)
        f.limit = std::min<uint64_t>(f.limit, uint64_t{conf.maxFileMinutes} * 60 * sampleRate_);
    if (!f.format->Begin(f.fd))
        return FailWrite();
    return {};
}

TFileResult TRecordingFile::Write(std::span<const int16_t> samples, bool switchedOn)
{
    if (sampleRate_ > 0)
        durationTenths_ += static_cast<uint32_t>(static_cast<uint64_t>(samples.size()) * 10 / sampleRate_);
    samples_ += samples.size();
    if (open_ == nullptr || samples.empty())
        return {};
    TOpenFile& f = *open_;
    if (!f.mp3 || switchedOn) {
        if (!f.format->Write(f.fd, samples))
            return FailWrite();
        f.unsyncedSamples += samples.size();
    }
    if (f.unsyncedSamples >= f.syncEvery)
        return Sync();
    return {};
}

TFileResult TRecordingFile::Sync()
{
    TOpenFile& f = *open_;
    if (!f.format->Update(f.fd) || (!f.format->SyncsItself() && DataSync(f.fd) != 0))
        return FailWrite();
    // The new file's own entry, once per file.
    if (!f.folderSynced) {
        SyncFolder(f.folder.c_str());
        f.folderSynced = true;
    }
    f.unsyncedSamples = 0;
    failing_ = false; // the disk takes files again
    return {};
}

TFileResult TRecordingFile::Finish() { return End(false); }

TFileResult TRecordingFile::FinishPart() { return End(true); }

bool TRecordingFile::TooShort(uint64_t tenths) const { return conf_->minDuration > priorTenths_ + tenths; }

TFileResult TRecordingFile::End(bool goesOn)
{
    if (open_ == nullptr)
        return {};
    TOpenFile& f = *open_;
    switch (f.format->End(f.fd)) {
    case TRecordingFormat::TEnd::Done:
        break;
    case TRecordingFormat::TEnd::WriteFailed:
        return FailWrite();
    case TRecordingFormat::TEnd::EncoderFailed:
        return Fail(TFileFailure::Drop, "Error: DeInitStream()");
    }
    // The data is on the disk before the final name points at it.
    if (DataSync(f.fd) != 0)
        return FailWrite();
    failing_ = false;

    // The file stays open, and locked, until it has its final name.
    // A part that the recording goes on from is kept whatever its length;
    // the last part is judged by the whole recording.
    if (!goesOn && TooShort(durationTenths_)) {
        ::unlink(tmpFileName_.c_str());
        open_.reset();
        deletedAsShort_ = true;
        return {};
    }
    std::string target;
    if (RenameToFreeName(tmpFileName_, f.firstName, f.nameIndex, target) != 0)
        return Fail(TFileFailure::Drop, "Error: RenameFile(\"" + tmpFileName_ + "\", \"" + target + "\")");
    fileName_ = target;
    SyncFolder(f.folder.c_str());
    open_.reset();
    return {};
}

TFileResult TRecordingFile::FailWrite()
{
    TOpenFile& f = *open_;
    std::string message = "Error: FileWrite(\"" + tmpFileName_ + "\")";
    const TRecordingFormat::TKept kept = f.format->Salvage(f.fd);
    DataSync(f.fd);
    if (kept.samples == 0 || TooShort(kept.samples * 10 / kept.rate)) {
        ::unlink(tmpFileName_.c_str());
    } else {
        // When no final name can be taken, the recording stays under its
        // temporary name, and the next start completes it.
        std::string target;
        if (RenameToFreeName(tmpFileName_, f.firstName, f.nameIndex, target) == 0) {
            fileName_ = target;
            SyncFolder(f.folder.c_str());
        }
    }
    return Fail(TFileFailure::Retry, std::move(message));
}

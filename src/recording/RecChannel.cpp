#include "recording/RecChannel.h"

#include "recording/Mp3Encoder.h"
#include "recording/RecFileOps.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Ring samples go to WAV files and to the encoder as they lie in memory.
static_assert(std::endian::native == std::endian::little, "16-bit samples must be little-endian");

namespace {

constexpr uint32_t kRing = kRingSamples;
constexpr uint32_t kSubBlock = 100;
constexpr int kHistory = 8;
constexpr int kQuietBlocksWritten = 3;
// Quiet blocks held back while recording stay in the ring until sound
// returns; past half a ring the oldest give way, because the capture side
// would overwrite them before they could be written.
constexpr uint32_t kMaxHeldBack = kRing / 2;
// Names tried for one recording ("x.wav", "x-2.wav", ...) before giving up.
constexpr int kMaxNameIndex = 10000;

std::tm LocalNow()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// Position kRing is the same slot as 0.
inline uint32_t Slot(uint32_t pos) { return pos >= kRing ? pos - kRing : pos; }

// a / b rounded to nearest, halves to even; b > 0.
inline uint64_t DivRoundHalfEven(uint64_t a, uint64_t b)
{
    uint64_t q = a / b;
    const uint64_t r2 = (a % b) * 2;
    if (r2 > b || (r2 == b && (q & 1) != 0))
        ++q;
    return q;
}

bool UnsafeNamePart(const std::string& text)
{
    return text.find('/') != std::string::npos || text.find('\0') != std::string::npos;
}

uint32_t LE32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

int DataSync(int fd)
{
    int result;
    do {
        result = ::fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
}

// A file failure of a channel whose disk has failed before without taking a
// file since: handled in full, but the user has been told already.
class TRepeatedFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace

// Everything that lives only while a recording file is open.
struct TRecChannel::FileState {
    bool mp3 = false;
    // fileName is base + ext for index 1, base + "-<index>" + ext after;
    // base starts with folder + "/".
    std::string folder;
    std::string base;
    std::string ext;
    int nameIndex = 1;

    int wavStream = -1;
    uint8_t wavHeader[kWavHeaderBytes] = {};
    bool headerWritten = false;

    // Bytes that reached the file after the header (MP3: in the file).
    uint64_t dataBytes = 0;
    // Written since the last sync, and how many make the next one due.
    uint64_t unsyncedSamples = 0;
    uint64_t syncEvery = 0;
    bool folderSynced = false;

    TMp3EncoderConfig encoderConfig;
    int32_t encoderResult = 0;
    uint32_t chunkSamples = 0;
    uint32_t outBufferSize = 0;
    std::unique_ptr<TMp3Encoder> encoderStream;
    std::unique_ptr<uint8_t[]> outBuffer;
    uint32_t outBytes = 0;
    int mp3File = -1;

    std::string NameFor(int index) const
    {
        return index == 1 ? base + ext : base + "-" + std::to_string(index) + ext;
    }

    int Fd() const { return mp3 ? mp3File : wavStream; }

    ~FileState()
    {
        if (wavStream >= 0)
            ::close(wavStream);
        if (mp3File >= 0)
            ::close(mp3File);
    }
};

TRecChannel::TRecChannel() : clock(LocalNow) {}

TRecChannel::~TRecChannel()
{
    // Destruction must not throw; the channel set stops recorders itself
    // and reports their errors, so this only catches what is left.
    try {
        StopRecording();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Error: recording could not be finished" << std::endl;
    }
}

const TSampleRing& TRecChannel::Ring() const
{
    // Any side but the left one is the right one, so that a hand-edited
    // setting cannot reach past the device's two rings.
    return device->rings[conf->stereoChan == 0 ? 0 : 1];
}

uint32_t TRecChannel::BlockSamples() const
{
    return static_cast<uint32_t>(static_cast<uint64_t>(conf->blockMs) *
                                 static_cast<uint32_t>(device->sampleRate) / 1000);
}

bool TRecChannel::Bind()
{
    recording = false;
    retryHold_ = 0;
    failing_ = false;
    const int32_t index = RecDevices != nullptr ? RecDevices->IndexOfName(conf->deviceName) : -1;
    if (index == -1) {
        device = nullptr;
        deviceReady = false;
        voxEnabled = false;
        manualRec = false;
        return false;
    }
    voxEnabled = conf->recVox;
    device = RecDevices->ItemAt(index);
    SyncReadPos();
    if (!device->ready || device->sampleRate <= 0) {
        deviceReady = false;
        voxEnabled = false;
        manualRec = false;
        return false;
    }
    deviceReady = true;
    return true;
}

void TRecChannel::SyncReadPos() { readPos = Slot(Ring().writeIndex.load(std::memory_order_acquire)); }

uint32_t TRecChannel::PendingSamples() const
{
    if (device == nullptr || conf == nullptr)
        return 0;
    // Acquire pairs with the capture side's release store: every sample
    // behind this index is in place.
    const uint32_t w = Slot(Ring().writeIndex.load(std::memory_order_acquire));
    const uint32_t r = Slot(readPos);
    return w >= r ? w - r : w + kRing - r;
}

uint32_t TRecChannel::PendingMs() const
{
    if (device == nullptr || device->sampleRate <= 0)
        return 0;
    return static_cast<uint32_t>(DivRoundHalfEven(static_cast<uint64_t>(PendingSamples()) * 1000,
                                                  static_cast<uint64_t>(device->sampleRate)));
}

void TRecChannel::MeasureLevel()
{
    const int16_t* s = Ring().samples.get();
    uint64_t sum = 0;
    uint32_t subBlocks = 0;
    // A sub-block that the ring's end cuts in two carries on at slot 0.
    uint32_t carried = 0;
    int16_t carriedPeak = 0;

    auto scan = [&](uint32_t from, uint32_t to) {
        while (carried != 0 && from < to) {
            carriedPeak = std::max(carriedPeak, s[from++]);
            if (++carried == kSubBlock) {
                sum += static_cast<uint64_t>(carriedPeak);
                ++subBlocks;
                carried = 0;
                carriedPeak = 0;
            }
        }
        for (; to - from >= kSubBlock; from += kSubBlock) {
            int16_t peak = 0; // negative samples never raise it
            const int16_t* p = s + from;
            for (uint32_t k = 0; k < kSubBlock; ++k)
                peak = std::max(peak, p[k]);
            sum += static_cast<uint64_t>(peak);
            ++subBlocks;
        }
        for (; from < to; ++from, ++carried)
            carriedPeak = std::max(carriedPeak, s[from]);
    };
    if (readPos <= blockEnd) {
        scan(readPos, blockEnd);
    } else {
        scan(readPos, kRing);
        scan(0, blockEnd);
    }
    // An incomplete last sub-block (still in `carried`) does not count.

    uint64_t mean = subBlocks == 0 ? 1 : DivRoundHalfEven(sum, subBlocks);
    mean = std::clamp<uint64_t>(mean, 1, 32767);
    // nearbyint in the default rounding mode rounds halves to even.
    const double db = std::nearbyint(20.0 * std::log10(32767.0 / static_cast<double>(mean)));
    levelDb = std::max(-60, -static_cast<int32_t>(db));
}

void TRecChannel::WriteRange(uint32_t from, uint32_t to)
{
    if (from <= to) {
        WriteSamples(from, to - from);
    } else {
        WriteSamples(from, kRing - from);
        WriteSamples(0, to);
    }
}

void TRecChannel::Tick()
{
    if (!deviceReady || device == nullptr || conf == nullptr)
        return;
    if (PendingMs() <= conf->blockMs)
        return; // more than one block's time must be waiting
    const uint32_t blockSamples = BlockSamples();
    blockEnd = readPos + blockSamples;
    if (blockEnd > kRing)
        blockEnd -= kRing;

    MeasureLevel();
    const int timeOn = std::clamp<int32_t>(conf->timeOn, 1, kHistory);
    for (int j = timeOn - 1; j >= 1; --j)
        levelHistory[j] = levelHistory[j - 1];
    levelHistory[0] = levelDb;

    // The block is consumed even when writing it fails, so that a failing
    // file does not hold the channel on the same block.
    try {
        if (recording) {
            const int32_t level = levelDb;
            const bool quiet = voxEnabled && level < conf->level && !manualRec;
            if (quiet) {
                ++quietCount;
                if (quietCount <= kQuietBlocksWritten || !conf->removeSilence) {
                    WriteRange(filePos, blockEnd);
                    filePos = blockEnd;
                    heldBack_ = 0;
                } else {
                    heldBack_ += blockSamples;
                    if (heldBack_ > kMaxHeldBack) {
                        filePos = Slot(Slot(filePos) + (heldBack_ - kMaxHeldBack));
                        heldBack_ = kMaxHeldBack;
                    }
                }
                if (quietCount > conf->timeOff) {
                    recording = false;
                    quietCount = 0;
                    heldBack_ = 0;
                    FinishFile();
                }
            } else {
                // Quiet blocks held back so far go out before this one.
                WriteRange(filePos, blockEnd);
                filePos = blockEnd;
                quietCount = 0;
                heldBack_ = 0;
            }
        }

        if (!recording && retryHold_ > 0) {
            --retryHold_; // a failed file is not retried at once
        } else if (!recording) {
            bool fire = manualRec;
            if (!fire && voxEnabled) {
                fire = true;
                for (int j = 0; j < timeOn; ++j)
                    if (levelHistory[j] < conf->level)
                        fire = false;
            }
            if (fire) {
                quietCount = 0;
                recording = true;
                durationTenths = 0;
                heldBack_ = 0;
                StartFile(clock ? clock() : LocalNow());
                if (conf->preRecTime != 0) {
                    const uint64_t wanted = static_cast<uint64_t>(conf->preRecTime) *
                                            static_cast<uint32_t>(device->sampleRate) / 1000;
                    const uint32_t p = static_cast<uint32_t>(std::min<uint64_t>(wanted, kRing));
                    if (readPos >= p) {
                        WriteSamples(readPos - p, p);
                    } else {
                        WriteSamples(kRing - (p - readPos), p - readPos);
                        WriteSamples(0, readPos);
                    }
                }
                WriteRange(readPos, blockEnd);
                filePos = blockEnd;
            }
        }
    } catch (const TRepeatedFileError&) {
        readPos = blockEnd;
        return;
    } catch (...) {
        readPos = blockEnd;
        throw;
    }
    readPos = blockEnd;
}

void TRecChannel::StopRecording()
{
    if (recording) {
        try {
            FinishFile();
        } catch (const TRepeatedFileError&) {
        }
        recording = false;
    }
}

[[noreturn]] void TRecChannel::Fail(const std::string& message, bool clearSwitches)
{
    // Closing the descriptors and freeing the encoder is all that is done
    // with them: a failed file is neither written nor finished again, and
    // whatever reached it stays under its temporary name.
    file_.reset();
    recording = false;
    quietCount = 0;
    heldBack_ = 0;
    if (clearSwitches) {
        voxEnabled = false;
        manualRec = false;
        // Nothing is retried until the user switches the channel on again,
        // and whatever fails then is news.
        failing_ = false;
    }
    throw std::runtime_error(message);
}

[[noreturn]] void TRecChannel::FailAndRetry(const std::string& message)
{
    file_.reset();
    recording = false;
    quietCount = 0;
    heldBack_ = 0;
    retryHold_ = kRetryHoldBlocks;
    const bool repeated = failing_;
    failing_ = true;
    if (repeated)
        throw TRepeatedFileError(message);
    throw std::runtime_error(message);
}

[[noreturn]] void TRecChannel::FailWrite()
{
    const std::string message = "Error: FileWrite(\"" + tmpFileName + "\")";
    KeepWhatWasWritten();
    FailAndRetry(message);
}

void TRecChannel::KeepWhatWasWritten()
{
    FileState& f = *file_;
    const int fd = f.Fd();
    uint64_t samples = 0;
    uint32_t rate = 1;
    if (!f.mp3) {
        if (f.headerWritten) {
            // A short write may have left half a sample.
            const uint64_t data = f.dataBytes & ~uint64_t{1};
            if (data != f.dataBytes)
                (void)!::ftruncate(fd, static_cast<off_t>(kWavHeaderBytes + data));
            SetWavSizes(f.wavHeader, data);
            (void)!::pwrite(fd, f.wavHeader, kWavHeaderBytes, 0);
            samples = data / 2;
            rate = std::max<uint32_t>(LE32(f.wavHeader + 24), 1);
        }
    } else {
        // The encoder's output does not end on frame boundaries: a frame
        // that the disk took only in part goes. The frames still inside the
        // encoder are not asked for from a disk that cannot take them.
        beCloseStream(f.encoderStream);
        const TMp3Frames frames = ScanMp3Frames(fd, f.dataBytes);
        (void)!::ftruncate(fd, static_cast<off_t>(frames.wholeBytes));
        samples = frames.samples;
        rate = std::max<uint32_t>(frames.rate, 1);
    }
    DataSync(fd);

    // Closed by the caller, once the file has its final name.
    if (samples == 0 || conf->minDuration > samples * 10 / rate) {
        ::unlink(tmpFileName.c_str());
        return;
    }
    // When no final name can be taken, the recording stays under its
    // temporary name, and the next start completes it.
    std::string target;
    if (TakeFinalName(target) == 0)
        SyncFolder(f.folder.c_str());
}

int TRecChannel::TakeFinalName(std::string& target)
{
    // Two recordings within one second build the same name; the later one
    // takes the next free "-<n>" name instead of replacing or failing.
    for (int index = file_->nameIndex;; ++index) {
        target = file_->NameFor(index);
        const int err = RenameNoReplace(tmpFileName, target);
        if (err == 0) {
            fileName = target;
            return 0;
        }
        if (err != EEXIST || index >= kMaxNameIndex)
            return err;
    }
}

void TRecChannel::SyncFile()
{
    FileState& f = *file_;
    if (!f.mp3) {
        SetWavSizes(f.wavHeader, f.dataBytes);
        if (::pwrite(f.wavStream, f.wavHeader, kWavHeaderBytes, 0) != static_cast<ssize_t>(kWavHeaderBytes))
            FailWrite();
    }
    if (DataSync(f.Fd()) != 0)
        FailWrite();
    // The new file's own entry, once per file.
    if (!f.folderSynced) {
        SyncFolder(f.folder.c_str());
        f.folderSynced = true;
    }
    f.unsyncedSamples = 0;
    failing_ = false; // the disk takes files again
}

int32_t TRecChannel::Mp3OutputRate(int32_t bitRate, int32_t inputRate)
{
    switch (inputRate) {
    case 11025:
        return bitRate <= 64 ? 11025 : 22050;
    case 22050:
        return 22050;
    case 44100:
        return bitRate <= 24 ? 22050 : 44100;
    default:
        return 22050;
    }
}

void TRecChannel::StartFile(const std::tm& now)
{
    file_.reset();
    const TConfChannel& c = *conf;
    // The name parts must not lead out of the channel's folder.
    if (UnsafeNamePart(c.prefix) || UnsafeNamePart(c.suffix))
        Fail("Error: bad file name prefix/suffix", false);

    const bool mp3 = c.recMode != 0;
    const int year = now.tm_year + 1900;
    const int month = now.tm_mon + 1;
    char dayFolder[64];
    std::snprintf(dayFolder, sizeof dayFolder, "%04d_%02d_%02d", year, month, now.tm_mday);
    char datePart[64] = "";
    if (c.addDate)
        std::snprintf(datePart, sizeof datePart, "%04d%02d%02d-", year, month, now.tm_mday);
    char timePart[64];
    std::snprintf(timePart, sizeof timePart, "%02d%02d%02d", now.tm_hour, now.tm_min, now.tm_sec);

    std::string folder = c.path + "/" + dayFolder;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) // also when something other than a folder has the name
        folder = c.path;

    auto state = std::make_unique<FileState>();
    state->mp3 = mp3;
    state->folder = folder;
    state->base = folder + "/" + c.prefix + datePart + timePart + c.suffix;
    state->ext = mp3 ? ".mp3" : ".wav";
    fileName = state->NameFor(1);
    tmpFileName = fileName + ".tmp";
    file_ = std::move(state);
    FileState& f = *file_;

    // The first name whose final and temporary names are both free. The
    // temporary file is created exclusively, so a recording of another
    // channel, or one kept under its temporary name, is never overwritten.
    auto create = [&]() -> int {
        for (int index = 1; index <= kMaxNameIndex; ++index) {
            const std::string name = f.NameFor(index);
            if (Exists(name))
                continue;
            fileName = name;
            tmpFileName = name + ".tmp";
            f.nameIndex = index;
            int fd;
            do {
                fd = ::open(tmpFileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
    };

    // Sound reaches the disk every few seconds, so that a power cut or a
    // kill leaves a playable file that lacks at most that much.
    f.syncEvery = static_cast<uint64_t>(kSyncSeconds) * static_cast<uint32_t>(device->sampleRate);

    if (mp3) {
        const int32_t rate = device->sampleRate;
        f.encoderConfig = TMp3EncoderConfig{};
        f.encoderConfig.inSampleRate = rate;
        f.encoderConfig.outSampleRate = Mp3OutputRate(c.mp3BitRate, rate);
        f.encoderConfig.bitRate = c.mp3BitRate;
        f.encoderResult = static_cast<int32_t>(
            beInitStream(f.encoderConfig, f.chunkSamples, f.outBufferSize, f.encoderStream));
        if (f.encoderResult != 0)
            Fail("Error: beInitStream()", true);
        f.outBuffer = std::make_unique<uint8_t[]>(f.outBufferSize); // zero-filled
        f.mp3File = create();
        if (f.mp3File < 0)
            Fail("Error: FileCreate(\"" + tmpFileName + "\")", true);
    } else {
        f.wavStream = create();
        if (f.wavStream < 0)
            FailAndRetry("Cannot create file " + tmpFileName);
        MakeWavHeader(f.wavHeader, static_cast<uint32_t>(device->sampleRate), 0);
        size_t written = 0;
        if (!WriteFull(f.wavStream, f.wavHeader, kWavHeaderBytes, written))
            FailWrite();
        f.headerWritten = true;
    }
}

void TRecChannel::WriteSamples(uint32_t start, uint32_t count)
{
    if (device != nullptr && device->sampleRate > 0)
        durationTenths += static_cast<uint32_t>(static_cast<uint64_t>(count) * 10 /
                                                static_cast<uint32_t>(device->sampleRate));
    FileState* f = file_.get();
    if (f == nullptr || count == 0)
        return;
    const int16_t* samples = Ring().samples.get() + start;

    if (!f->mp3) {
        size_t written = 0;
        const bool ok = WriteFull(f->wavStream, samples, static_cast<size_t>(count) * sizeof(int16_t), written);
        f->dataBytes += written;
        if (!ok)
            FailWrite();
        f->unsyncedSamples += count;
    } else {
        // Straight from the ring to the encoder, at most one call's worth at a time.
        while (count > 0 && (voxEnabled || manualRec)) {
            const uint32_t n = std::min(count, f->chunkSamples);
            f->encoderResult = beEncodeChunk(*f->encoderStream, n, samples, f->outBuffer.get(), f->outBytes);
            count -= n;
            samples += n;
            size_t written = 0;
            const bool ok = f->outBytes == 0 || WriteFull(f->mp3File, f->outBuffer.get(), f->outBytes, written);
            f->dataBytes += written;
            if (!ok)
                FailWrite();
            f->unsyncedSamples += n;
        }
    }
    if (f->unsyncedSamples >= f->syncEvery)
        SyncFile();
}

void TRecChannel::FinishFile()
{
    FileState* f = file_.get();
    if (f == nullptr)
        return;

    if (!f->mp3) {
        SetWavSizes(f->wavHeader, f->dataBytes);
        if (::pwrite(f->wavStream, f->wavHeader, kWavHeaderBytes, 0) != static_cast<ssize_t>(kWavHeaderBytes))
            FailWrite();
    } else {
        if (beDeinitStream(*f->encoderStream, f->outBuffer.get(), f->outBytes) != 0)
            Fail("Error: DeInitStream()", false);
        size_t written = 0;
        const bool ok = f->outBytes == 0 || WriteFull(f->mp3File, f->outBuffer.get(), f->outBytes, written);
        f->dataBytes += written;
        if (!ok)
            FailWrite();
        beCloseStream(f->encoderStream);
        f->outBuffer.reset();
    }
    // The data is on the disk before the final name points at it.
    if (DataSync(f->Fd()) != 0)
        FailWrite();
    failing_ = false;

    // The file stays open, and locked, until it has its final name.
    if (conf->minDuration > durationTenths) {
        ::unlink(tmpFileName.c_str());
        file_.reset();
        return;
    }
    std::string target;
    if (TakeFinalName(target) != 0)
        Fail("Error: RenameFile(\"" + tmpFileName + "\", \"" + target + "\")", false);
    SyncFolder(f->folder.c_str());
    file_.reset();
}

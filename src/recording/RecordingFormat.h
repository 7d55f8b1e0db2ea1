// What a recording file's format decides: what goes before and after the
// sound, how samples become bytes on the disk, and how much of a file that a
// full disk cut short still plays. TRecordingFile drives one of these for
// each file it writes.
#pragma once

#include <cstdint>
#include <span>

class TRecordingFormat {
public:
    virtual ~TRecordingFormat() = default;

    // Writes what goes before the sound. False when the disk did not take it.
    virtual bool Begin(int fd) = 0;

    // Appends samples. False when the disk did not take all of what they
    // became.
    virtual bool Write(int fd, std::span<const int16_t> samples) = 0;

    // Makes the file describe the sound written so far, ahead of a sync.
    // False when the disk did not take it.
    virtual bool Update(int fd) = 0;

    enum class TEnd : uint8_t { Done, WriteFailed, EncoderFailed };
    // Writes what the format still holds back and the file's final
    // description.
    virtual TEnd End(int fd) = 0;

    // After a failed write: cuts the file back to the whole samples or frames
    // that reached it and describes them, as far as the disk lets it. Nothing
    // is written to the file after this.
    struct TKept {
        uint64_t samples = 0;
        uint32_t rate = 1; // Hz, never 0
    };
    virtual TKept Salvage(int fd) = 0;

    // True when Update queues the sync of the data itself, so that the
    // caller must not sync the descriptor on its own.
    virtual bool SyncsItself() const { return false; }

    // The most samples one file of the format can hold; a recording goes
    // on in a new file before it would pass them.
    virtual uint64_t MaxSamples() const { return UINT64_MAX; }
};

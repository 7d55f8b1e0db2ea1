// MP3 files as the recorder writes them: the encoder's frames, behind an
// ID3v2 tag when the channel tags its files. The frame scan serves the
// start-up recovery as well.
#pragma once

#include "recording/Mp3Encoder.h"
#include "recording/RecordingFormat.h"

#include <atomic>
#include <cstdint>
#include <memory>

// The MPEG audio layer III frames from the start of an open file, after an
// ID3v2 tag there.
struct TMp3Frames {
    uint64_t tagBytes = 0;   // the ID3v2 tag's length as its header gives it; 0 without one
    uint64_t wholeBytes = 0; // bytes in the tag and the whole frames, unbroken from the start
    uint64_t samples = 0;    // decoded samples in those frames
    uint32_t rate = 0;       // the first frame's rate; 0 when the file does not begin with a frame
    // Nothing but the start of one frame, cut short, follows the whole ones.
    bool cutShort = false;
};
TMp3Frames ScanMp3Frames(int fd, uint64_t size);

// The sound is encoded and written on the encoding thread (TEncodeThread),
// one lane per file, in the order it came; so is the sync that Update asks
// for. A write that failed there fails the next Write, Update or End. End
// and Salvage wait for the file's lane first, and so does the destructor,
// which must run before the descriptor is closed.
class TMp3Format final : public TRecordingFormat {
public:
    explicit TMp3Format(std::unique_ptr<TMp3Encoder> encoder);
    ~TMp3Format() override;

    bool Begin(int fd) override;
    bool Write(int fd, std::span<const int16_t> samples) override;
    // Queues a sync of the data behind the sound queued so far.
    bool Update(int fd) override;
    bool SyncsItself() const override { return true; }
    TEnd End(int fd) override;
    TKept Salvage(int fd) override;

private:
    bool Put(int fd, std::span<const uint8_t> bytes);

    std::unique_ptr<TMp3Encoder> encoder_; // the encoding thread's until the lane is drained
    uint64_t fileBytes_ = 0;               // bytes that reached the file; likewise
    std::atomic<bool> failed_{false};      // a write or sync on the encoding thread failed
    uint64_t lane_ = 0;
};

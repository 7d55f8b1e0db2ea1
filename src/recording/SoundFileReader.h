// Reading back the sound of a finished recording: WAV (PCM 8/16-bit, mono
// or stereo) and MP3 (through libmp3lame's decoder), as mono 16-bit samples.
// The export's merged WAV and the web player's waveform read files this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

class TSoundFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The sound of one file as mono 16-bit samples and its rate.
struct TDecoded {
    uint32_t rate = 0;
    std::vector<int16_t> samples;
};

// Hands the samples of `path` to `onSamples` in blocks as they are read, so
// that a long file need not be in memory at once; stereo is mixed down.
// The format follows the name: ".mp3" (any case) is MP3, the rest WAV. A
// WAV file cut short or still growing gives what is there. Returns the
// sample rate; throws TSoundFileError naming a file it cannot read.
using TSampleSink = std::function<void(const int16_t* samples, std::size_t count)>;
// MP3 files are read one at a time in the process (the decoder is not
// thread-safe); `onSamples` must not read another file.
uint32_t ReadSoundFile(const std::string& path, const TSampleSink& onSamples);
// The whole file at once.
TDecoded ReadSoundFile(const std::string& path);

// What the recordings window hands over for an incident: the chosen files
// in one zip, with a CSV of their index rows (the hashes included) and one
// WAV of all of them in time order, a second of silence between calls.
// No Qt here; the window runs these on a thread of its own.
#pragma once

#include "index/CallRow.h"
#include "recording/SoundFileReader.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// what() is for the event log, in English; Shown() is the same in Russian,
// for the user.
class TExportError : public std::runtime_error {
public:
    TExportError(const std::string& logged, std::string shown) : std::runtime_error(logged), shown_(std::move(shown)) {}
    const std::string& Shown() const { return shown_; }

private:
    std::string shown_;
};

// CRC-32 as zip keeps it (the polynomial 0xEDB88320), continued from `crc`.
uint32_t Crc32(const void* data, std::size_t size, uint32_t crc = 0);

// A zip archive of stored (uncompressed) entries, written as it goes: each
// entry's header is put right once its data is in. Recordings do not
// compress enough to be worth the time. Names are UTF-8 and marked so.
// Without zip64, so an entry and the archive stay under 4 GiB.
class TStoredZip {
public:
    // Creates or truncates the archive; throws TExportError.
    explicit TStoredZip(const std::string& path);
    ~TStoredZip();
    TStoredZip(const TStoredZip&) = delete;
    TStoredZip& operator=(const TStoredZip&) = delete;

    // The file at `source` as entry `name`, with the file's modification time.
    void AddFile(const std::string& name, const std::string& source);
    // `data` as entry `name`, dated now.
    void AddData(const std::string& name, const std::string& data);
    // Writes the central directory; the archive is whole only after this.
    void Finish();

private:
    struct TEntry {
        std::string name;
        uint32_t crc = 0;
        uint32_t size = 0;
        uint32_t offset = 0;
        uint16_t dosTime = 0;
        uint16_t dosDate = 0;
    };
    TEntry& Begin(const std::string& name, std::int64_t mtime);
    void Write(const void* data, std::size_t size);
    void End(TEntry& entry);
    uint64_t Tell();

    std::string path_;
    std::fstream out_;
    std::vector<TEntry> entries_;
    bool finished_ = false;
};

// One WAV (mono, 16-bit) of `files` one after another, `gapSeconds` of
// silence between them. WAV (PCM 8/16-bit, mono or stereo) and MP3 are
// read; stereo is mixed down, and every file is brought to the highest
// sample rate among them by linear interpolation, so none loses detail.
// Returns that rate. Throws TExportError naming a file it cannot read.
uint32_t MergeToWav(const std::vector<std::string>& files, const std::string& outPath, double gapSeconds = 1.0);

// The sound of one file as mono 16-bit samples and its rate; throws
// TExportError naming a file it cannot read.
TDecoded DecodeAudioFile(const std::string& path);

// What an export wrote.
struct TExportResult {
    int files = 0;                      // recordings in the zip
    std::vector<std::string> missing;   // rows whose file was not on disk
    uint32_t mergedRate = 0;            // of merged.wav; 0 when there was nothing to merge
};

// The zip at `zipPath` for `rows` (files relative to the current folder):
// each file under its path in the index, "calls.csv" with the rows as the
// command line prints them, and "merged.wav" of the files in time order.
// `csv` is that CSV text.
TExportResult ExportCalls(const std::vector<TCallRow>& rows, const std::string& csv, const std::string& zipPath);

// The name a call's file gets in the zip: its index path made relative, with
// "." and ".." left out, so that unpacking never writes outside the folder
// it is unpacked in (a file outside the working folder has an absolute path
// in the index).
std::string ZipEntryName(const std::string& path);

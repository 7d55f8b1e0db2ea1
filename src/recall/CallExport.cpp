/*
 * Packs call recordings, a CSV text and one WAV merged from all of them into an uncompressed zip
 * archive. TStoredZip writes each entry's local header with zero CRC and sizes, streams the bytes
 * while summing their CRC-32, then seeks back to patch the header. Finish appends the central
 * directory and end record from the entries it kept. ExportCalls feeds recordings in start-time
 * order, then the CSV, then the merged sound.
 */
#include "recall/CallExport.h"

#include "recording/SoundFileReader.h"
#include "recording/WavFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>

namespace fs = std::filesystem;

// ------------------------------------------------------------------ zip

uint32_t Crc32(const void* data, std::size_t size, uint32_t crc)
{
    // A 256-entry table for the reflected CRC-32 polynomial used by zip, built once on the first
    // call; each entry is the CRC of one byte value after eight shift steps.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    const auto* p = static_cast<const uint8_t*>(data);
    // Inverting before and after lets a running CRC be passed back in to continue over the next
    // block, as AddFile does chunk by chunk.
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

namespace {

// The largest offset or size that the 32-bit fields of plain zip can hold; no zip64 records are
// written.
constexpr uint64_t kZipLimit = 0xFFFFFFFFull;
// General-purpose flag bit 11: the file names are UTF-8.
constexpr uint16_t kUtf8Names = 0x0800;

void Put16(std::string& out, uint16_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void Put32(std::string& out, uint32_t v)
{
    Put16(out, static_cast<uint16_t>(v & 0xFFFF));
    Put16(out, static_cast<uint16_t>(v >> 16));
}

// Local time in the two 16-bit fields of zip (from 1980, in 2 s steps).
void DosTime(std::int64_t utc, uint16_t& time, uint16_t& date)
{
    const std::time_t t = static_cast<std::time_t>(utc);
    std::tm local{};
    localtime_r(&t, &local);
    // Times before 1980 cannot be stored, so they are clamped to the earliest DOS date.
    if (local.tm_year < 80) {
        time = 0;
        date = (1 << 5) | 1; // 1980-01-01
        return;
    }
    // Seconds are halved, so 14:35:27 becomes (14<<11)|(35<<5)|13.
    time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    date = static_cast<uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
}

} // namespace

TStoredZip::TStoredZip(const std::string& path) : path_(path)
{
    // in|out with trunc creates or empties the file and opens it for both directions, so End can
    // seek back into what was already written.
    out_.open(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    if (!out_) {
        const std::string why = std::strerror(errno);
        throw TExportError("cannot create " + path + ": " + why, "не удалось создать " + path + ": " + why);
    }
}

TStoredZip::~TStoredZip() = default;

uint64_t TStoredZip::Tell()
{
    return static_cast<uint64_t>(static_cast<std::streamoff>(out_.tellp()));
}

void TStoredZip::Write(const void* data, std::size_t size)
{
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out_) {
        const std::string why = std::strerror(errno);
        throw TExportError("cannot write " + path_ + ": " + why, "не удалось записать " + path_ + ": " + why);
    }
}

TStoredZip::TEntry& TStoredZip::Begin(const std::string& name, std::int64_t mtime)
{
    if (finished_)
        throw TExportError("the archive is finished already", "архив уже закрыт");
    if (name.size() > 0xFFFF)
        throw TExportError("name too long for zip: " + name, "имя слишком длинно для zip: " + name);
    // The header must start within 4 GiB because its offset is stored in 32 bits.
    const uint64_t offset = Tell();
    if (offset > kZipLimit)
        throw TExportError("the archive passed 4 GiB: " + path_, "архив больше 4 ГиБ: " + path_);
    TEntry entry;
    entry.name = name;
    entry.offset = static_cast<uint32_t>(offset);
    DosTime(mtime, entry.dosTime, entry.dosDate);
    // The entry is kept so that Finish can write its directory record. The caller adds to crc as
    // data goes out and calls End before the next Begin, as AddFile and AddData do.
    entries_.push_back(entry);
    // The header with CRC and sizes still zero; End puts them in.
    std::string header;
    Put32(header, 0x04034b50);
    Put16(header, 10);           // version needed: 1.0, stored
    Put16(header, kUtf8Names);
    Put16(header, 0);            // stored
    Put16(header, entry.dosTime);
    Put16(header, entry.dosDate);
    Put32(header, 0);
    Put32(header, 0);
    Put32(header, 0);
    Put16(header, static_cast<uint16_t>(name.size()));
    Put16(header, 0);
    header += name;
    Write(header.data(), header.size());
    return entries_.back();
}

void TStoredZip::End(TEntry& entry)
{
    const uint64_t end = Tell();
    // The data is everything after the 30-byte fixed header and the name: for an entry at 0 named
    // "a.wav" that ends at 1035, the size is 1035-0-30-5 = 1000.
    const uint64_t size = end - entry.offset - 30 - entry.name.size();
    if (size > kZipLimit || end > kZipLimit)
        throw TExportError("too large for zip (4 GiB): " + entry.name,
                           "файл больше 4 ГиБ не помещается в zip: " + entry.name);
    entry.size = static_cast<uint32_t>(size);
    std::string fields;
    Put32(fields, entry.crc);
    Put32(fields, entry.size);
    Put32(fields, entry.size);
    // Offset 14 of the local header is the CRC, followed by the compressed and uncompressed sizes,
    // which are equal for stored data; the stream then returns to the end for the next entry.
    out_.seekp(static_cast<std::streamoff>(entry.offset + 14));
    Write(fields.data(), fields.size());
    out_.seekp(static_cast<std::streamoff>(end));
}

void TStoredZip::AddFile(const std::string& name, const std::string& source)
{
    std::ifstream in(source, std::ios::binary);
    struct stat info{};
    if (!in || ::stat(source.c_str(), &info) != 0) {
        const std::string why = std::strerror(errno);
        throw TExportError("cannot read " + source + ": " + why, "не удалось прочитать " + source + ": " + why);
    }
    TEntry& entry = Begin(name, info.st_mtime);
    std::vector<char> buffer(1 << 16);
    // Reads 64 KiB at a time, so a large recording never sits whole in memory.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        entry.crc = Crc32(buffer.data(), got, entry.crc);
        Write(buffer.data(), got);
    }
    if (in.bad()) {
        const std::string why = std::strerror(errno);
        throw TExportError("cannot read " + source + ": " + why, "не удалось прочитать " + source + ": " + why);
    }
    End(entry);
}

void TStoredZip::AddData(const std::string& name, const std::string& data)
{
    TEntry& entry = Begin(name, static_cast<std::int64_t>(std::time(nullptr)));
    entry.crc = Crc32(data.data(), data.size());
    Write(data.data(), data.size());
    End(entry);
}

void TStoredZip::Finish()
{
    if (finished_)
        return;
    const uint64_t start = Tell();
    std::string directory;
    for (const TEntry& entry : entries_) {
        Put32(directory, 0x02014b50);
        Put16(directory, (3 << 8) | 20); // made by: Unix, 2.0
        Put16(directory, 10);
        Put16(directory, kUtf8Names);
        Put16(directory, 0);
        Put16(directory, entry.dosTime);
        Put16(directory, entry.dosDate);
        Put32(directory, entry.crc);
        Put32(directory, entry.size);
        Put32(directory, entry.size);
        Put16(directory, static_cast<uint16_t>(entry.name.size()));
        Put16(directory, 0);     // extra
        Put16(directory, 0);     // comment
        Put16(directory, 0);     // disk
        Put16(directory, 0);     // internal attributes
        // The high 16 bits hold the Unix mode: a regular file, rw-r--r--.
        Put32(directory, 0100644u << 16);
        Put32(directory, entry.offset);
        directory += entry.name;
    }
    // Checked after the directory is built, so its whole size counts; the entry-count fields below
    // are 16 bits.
    if (entries_.size() > 0xFFFF || start + directory.size() > kZipLimit)
        throw TExportError("too large for zip (4 GiB, 65535 files): " + path_,
                           "архив больше 4 ГиБ или 65535 файлов: " + path_);
    std::string end;
    Put32(end, 0x06054b50);
    Put16(end, 0);
    Put16(end, 0);
    Put16(end, static_cast<uint16_t>(entries_.size()));
    Put16(end, static_cast<uint16_t>(entries_.size()));
    Put32(end, static_cast<uint32_t>(directory.size()));
    Put32(end, static_cast<uint32_t>(start));
    Put16(end, 0);
    directory += end;
    Write(directory.data(), directory.size());
    out_.flush();
    if (!out_) {
        const std::string why = std::strerror(errno);
        throw TExportError("cannot write " + path_ + ": " + why, "не удалось записать " + path_ + ": " + why);
    }
    finished_ = true;
}

// ------------------------------------------------------------------ merging

namespace {

// `in` at `from` Hz as `to` Hz (to >= from), appended to `out`.
void Resample(const std::vector<int16_t>& in, uint32_t from, uint32_t to, std::vector<int16_t>& out)
{
    // Equal rates, or no input, copy the samples as they are.
    if (from == to || in.empty()) {
        out.insert(out.end(), in.begin(), in.end());
        return;
    }
    // The output count scales with the rate ratio and is truncated: 1000 samples from 8000 to
    // 22050 Hz give 2756.
    const std::size_t count = static_cast<std::size_t>(static_cast<double>(in.size()) * to / from);
    out.reserve(out.size() + count);
    const double step = static_cast<double>(from) / to;
    // Linear interpolation between the two nearest inputs. From 8000 to 16000 Hz the step is 0.5,
    // so output 3 lies halfway between in[1] and in[2]; indexes past the end clamp to the last
    // sample.
    for (std::size_t i = 0; i < count; ++i) {
        const double pos = static_cast<double>(i) * step;
        const std::size_t j = static_cast<std::size_t>(pos);
        const double frac = pos - static_cast<double>(j);
        const double a = in[std::min(j, in.size() - 1)];
        const double b = in[std::min(j + 1, in.size() - 1)];
        out.push_back(static_cast<int16_t>(std::lround(a + (b - a) * frac)));
    }
}

} // namespace

TDecoded DecodeAudioFile(const std::string& path)
{
    try {
        return ReadSoundFile(path);
    } catch (const TSoundFileError& error) {
        throw TExportError(error.what(), "не удалось прочитать звук из " + path);
    }
}

uint32_t MergeToWav(const std::vector<std::string>& files, const std::string& outPath, double gapSeconds)
{
    // Every file is read twice (its rate, then its sound) so that only one
    // of them is in memory at a time.
    uint32_t rate = 0;
    for (const std::string& file : files)
        rate = std::max(rate, DecodeAudioFile(file).rate);
    // Rate 0 means no file was given or none of them reported a rate.
    if (rate == 0)
        throw TExportError("nothing to merge", "нечего объединять");

    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    if (!out) {
        const std::string why = std::strerror(errno);
        throw TExportError("cannot create " + outPath + ": " + why, "не удалось создать " + outPath + ": " + why);
    }
    uint8_t header[kWavHeaderBytes];
    // A header with zero data length holds the place; the real length is written over it once
    // every sample is out.
    MakeWavHeader(header, rate, 0);
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    uint64_t dataBytes = 0;
    // Silence goes before every file but the first: 0.5 s at 16000 Hz is 8000 zero samples.
    const std::vector<int16_t> gap(static_cast<std::size_t>(std::lround(gapSeconds * rate)), 0);
    std::vector<int16_t> samples;
    for (std::size_t i = 0; i < files.size(); ++i) {
        samples.clear();
        if (i > 0)
            samples = gap;
        const TDecoded decoded = DecodeAudioFile(files[i]);
        Resample(decoded.samples, decoded.rate, rate, samples);
        // Samples are little-endian on every machine this runs on.
        out.write(reinterpret_cast<const char*>(samples.data()),
                  static_cast<std::streamsize>(samples.size() * sizeof(int16_t)));
        dataBytes += samples.size() * sizeof(int16_t);
        if (dataBytes + kWavHeaderBytes > kWavMaxFileBytes)
            throw TExportError("the merged sound passes the 4 GiB of a WAV file",
                               "общая запись больше 4 ГиБ, предела файла WAV");
    }
    MakeWavHeader(header, rate, dataBytes);
    out.seekp(0);
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    out.flush();
    if (!out) {
        const std::string why = std::strerror(errno);
        throw TExportError("cannot write " + outPath + ": " + why, "не удалось записать " + outPath + ": " + why);
    }
    return rate;
}

std::string ZipEntryName(const std::string& path)
{
    std::string name;
    // relative_path drops any root, and '.', '..' and empty parts are skipped rather than
    // resolved, so "/srv/rec/../a.wav" becomes "srv/rec/a.wav".
    for (const fs::path& part : fs::path(path).relative_path()) {
        const std::string piece = part.string();
        if (piece.empty() || piece == "." || piece == "..")
            continue;
        name += (name.empty() ? "" : "/") + piece;
    }
    return name;
}

TExportResult ExportCalls(const std::vector<TCallRow>& rows, const std::string& csv, const std::string& zipPath)
{
    std::vector<TCallRow> inOrder = rows;
    // Sorted by start time, then by part; stable_sort keeps the given order among rows that are
    // equal in both.
    std::stable_sort(inOrder.begin(), inOrder.end(), [](const TCallRow& a, const TCallRow& b) {
        return a.startUtc != b.startUtc ? a.startUtc < b.startUtc : a.part < b.part;
    });
    TExportResult result;
    TStoredZip zip(zipPath);
    std::vector<std::string> present;
    for (const TCallRow& row : inOrder) {
        std::error_code error;
        // A path that is not a regular file, or that cannot be checked, is listed as missing
        // instead of failing the export.
        if (!fs::is_regular_file(row.path, error)) {
            result.missing.push_back(row.path);
            continue;
        }
        zip.AddFile(ZipEntryName(row.path), row.path);
        present.push_back(row.path);
        ++result.files;
    }
    // The CSV goes in after the recordings, whether or not any were found.
    zip.AddData("calls.csv", csv);
    if (!present.empty()) {
        // concat appends to the archive's name, so the merged sound is written beside the zip,
        // e.g. calls.zip.merged.wav.part.
        const fs::path merged = fs::path(zipPath).concat(".merged.wav.part");
        // The merged file is removed when this scope ends: after it is copied into the archive, or
        // when merging or adding throws.
        struct TRemove {
            fs::path path;
            ~TRemove()
            {
                std::error_code ignored;
                fs::remove(path, ignored);
            }
        } removeAfter{merged};
        result.mergedRate = MergeToWav(present, merged.string());
        zip.AddFile("merged.wav", merged.string());
    }
    // A throw before this point leaves the file without a central directory, so it does not read
    // as a zip.
    zip.Finish();
    return result;
}

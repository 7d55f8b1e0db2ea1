/*
 * Keeps the program's configuration in memory and moves it to and from settings.ini in the working
 * folder. LoadSettings reads every section with defaults, clamping some ranges, keeping an
 * in-memory access code when the file lacks one, and carrying channel ids across a reload by
 * position and name. SaveSettings rereads the existing file, overwrites the keys it manages,
 * rewrites the device and channel lists, and writes newer keys only once they are used. Helpers
 * read a version string from the running executable's ELF sections, make the random access code,
 * and name the station and call index.
 */
#include "config/Conf.h"

#include "platform/EventLog.h"
#include "platform/FileIo.h"
#include "platform/IniFile.h"

#include <algorithm>
#include <cerrno>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/random.h>
#include <unistd.h>


namespace {

std::string CurrentFolder()
{
    // current_path can fail, for instance when the working folder was removed; the error_code form
    // turns that into an empty string instead of an exception.
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::current_path(error);
    return error ? std::string() : folder.string();
}

// The name of the section ReadElfVersion looks for in the executable.
constexpr const char* kVersionSection = ".kestrova_version";
// Far more than a version string needs; keeps a damaged file from making us
// read megabytes.
constexpr uint64_t kMaxVersionBytes = 4096;
// Cap on the section-name table, 1 << 20 = 1048576 bytes, for the same reason.
constexpr uint64_t kMaxSectionNames = 1 << 20;

std::string ReadElfVersion(int fd)
{
    // Returns the version section's text up to its first NUL, or empty on any read failure, a
    // non-ELF, 32-bit or foreign-endian file, or no such section; every header is read at its own
    // file offset.
    Elf64_Ehdr header;
    if (!ReadAt(fd, &header, sizeof header, 0))
        return {};
    if (header.e_ident[EI_MAG0] != ELFMAG0 || header.e_ident[EI_MAG1] != ELFMAG1 ||
        header.e_ident[EI_MAG2] != ELFMAG2 || header.e_ident[EI_MAG3] != ELFMAG3 ||
        header.e_ident[EI_CLASS] != ELFCLASS64)
        return {};
    // Field values are read as they lie in memory.
    const unsigned char nativeData =
        __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    // Headers are used without byte swapping, so only files in this machine's byte order are
    // accepted; an entry smaller than Elf64_Shdr could not be read as one.
    if (header.e_ident[EI_DATA] != nativeData || header.e_shoff == 0 ||
        header.e_shentsize < sizeof(Elf64_Shdr))
        return {};

    const auto sectionHeader = [&](uint64_t index, Elf64_Shdr& out) {
        // Entry `index` lies at e_shoff + index * e_shentsize; e_shoff 0x1000, entsize 64 and
        // index 3 give offset 0x10C0.
        return ReadAt(fd, &out, sizeof out, header.e_shoff + index * header.e_shentsize);
    };

    // Very large files keep the true counts in the first section header.
    uint64_t count = header.e_shnum;
    uint64_t namesIndex = header.e_shstrndx;
    // An e_shnum of 0 moves the section count to section 0's sh_size, and SHN_XINDEX moves the
    // name-table index to its sh_link.
    if (count == 0 || namesIndex == SHN_XINDEX) {
        Elf64_Shdr first;
        if (!sectionHeader(0, first))
            return {};
        if (count == 0)
            count = first.sh_size;
        if (namesIndex == SHN_XINDEX)
            namesIndex = first.sh_link;
    }
    // Rejects a name-table index past the sections and more than a million sections, which keeps
    // the loop below bounded.
    if (namesIndex >= count || count > 1000000)
        return {};

    Elf64_Shdr namesHeader;
    // SHT_NOBITS sections take no bytes in the file, so there is nothing to read.
    if (!sectionHeader(namesIndex, namesHeader) || namesHeader.sh_type == SHT_NOBITS ||
        namesHeader.sh_size > kMaxSectionNames)
        return {};
    std::string names(namesHeader.sh_size, '\0');
    if (!ReadAt(fd, names.data(), names.size(), namesHeader.sh_offset))
        return {};

    for (uint64_t i = 0; i < count; ++i) {
        Elf64_Shdr section;
        if (!sectionHeader(i, section))
            return {};
        // A name offset outside the table skips that section instead of reading past the string.
        if (section.sh_name >= names.size())
            continue;
        // c_str stops at the name's NUL, and a name running to the table's end stops at the
        // std::string's own terminator.
        if (std::string_view(names.c_str() + section.sh_name) != kVersionSection)
            continue;
        if (section.sh_type == SHT_NOBITS || section.sh_size > kMaxVersionBytes)
            return {};
        std::string content(section.sh_size, '\0');
        if (!ReadAt(fd, content.data(), content.size(), section.sh_offset))
            return {};
        // Keeps only the text before the first NUL, so a zero-padded section yields just its
        // string.
        content.resize(content.find('\0') == std::string::npos ? content.size() : content.find('\0'));
        return content;
    }
    return {};
}

// Section and key names of the settings file.
constexpr const char* kMainForm = "mainForm";
constexpr const char* kRemoteCtl = "remoteCtl";
constexpr const char* kDevices = "devices";
constexpr const char* kChannels = "channels";
constexpr const char* kStorage = "storage";
constexpr const char* kWeb = "web";
constexpr const char* kAlarms = "alarms";
constexpr const char* kMetrics = "metrics";

// Writes `value` unless it is the default and the file has no such key.
void WriteIfUsed(TIniFile& ini, const std::string& section, const std::string& key, const std::string& value,
                 const std::string& defaultValue)
{
    // A missing key makes ReadString return its default, which is how this tells an absent key
    // from one holding the default. With tags "0" and default "0", the key is written only if the
    // file already has it; tags "1" is written either way.
    constexpr const char* kAbsent = "\x01";
    if (value != defaultValue || ini.ReadString(section, key, kAbsent) != kAbsent)
        ini.WriteString(section, key, value);
}

// Device parameters are kept by position: device 2's are in section device-2.
std::string DeviceSection(size_t i) { return "device-" + std::to_string(i); }
// The suffix is the value listed under channels; SaveSettings lists positions, so sections come
// out as channel-0, channel-1 and so on.
std::string ChannelSection(const std::string& n) { return "channel-" + n; }

} // namespace

std::string CallIndexTarget(const TConfStorage& storage)
{
    // An empty indexUrl gives the relative name calls.db.
    return storage.indexUrl.empty() ? std::string("calls.db") : storage.indexUrl;
}

std::string StationName(const TConfStorage& storage)
{
    if (!storage.station.empty())
        return storage.station;
    // Zeroed and passed one byte short, so the name stays NUL-terminated even when gethostname
    // truncates it.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return "localhost";
    return host;
}

std::string ReadFileVersion(const std::string& fileName)
{
    // Any failure to open gives an empty version, the same as a file without the section.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string version = ReadElfVersion(fd);
    ::close(fd);
    return version;
}

std::string MakeAccessCode()
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;
    // Bytes at or above this are dropped so that every character is equally likely.
    constexpr unsigned kUnbiasedLimit = 256 / kAlphabetSize * kAlphabetSize;
    constexpr size_t kLength = 21;

    std::string code;
    unsigned char bytes[64];
    while (code.size() < kLength) {
        // getrandom may return fewer than 64 bytes; the loop keeps what came and asks again until
        // 21 characters are kept.
        const ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Any error but EINTR ends with an exception; no other source is tried.
            throw std::runtime_error("No random source for the remote access code");
        }
        for (ssize_t i = 0; i < n && code.size() < kLength; ++i) {
            if (bytes[i] < kUnbiasedLimit)
                code += kAlphabet[bytes[i] % kAlphabetSize];
        }
    }
    return code;
}

TConf::TConf()
{
    saveCountdown = 0;
    processId = static_cast<uint32_t>(::getpid());
    // The lock name carries the process id, so each running instance has its own Configuration
    // lock.
    confLock = OpenNamedLock("Kestrova-Conf-" + std::to_string(processId));
    // The version comes from the running executable's own file, empty when it has no such section.
    version = ReadFileVersion("/proc/self/exe");
}

TConf::~TConf()
{
    // Channel and device records are freed before the lock is released.
    channels.clear();
    devices.clear();
    confLock.reset();
}

std::string TConf::SettingsPath()
{
    // Worked out on every call, so a change of working folder changes the file used.
    const std::string folder = CurrentFolder();
    // Without a known working folder, the name alone still refers to it.
    return folder.empty() ? std::string("settings.ini") : folder + "/settings.ini";
}

void TConf::InitNewChannel(int index)
{
    TConfChannel* channel = ChannelAt(index);
    // A record that already has an id keeps it; only a zero id draws a new one.
    if (channel->id == 0)
        channel->id = NewChannelId();
    // Index 3 in folder /srv gives the name "Новый канал 3" and the path /srv/Records/Новый канал
    // 3.
    channel->name = "Новый канал " + std::to_string(index);
    channel->deviceName.clear();
    channel->stereoChan = 0;
    channel->recVox = false;
    channel->level = -20;
    channel->timeOn = 2;
    channel->timeOff = 60;
    channel->blockMs = 250;
    channel->preRecTime = 400;
    channel->minDuration = 10;
    channel->removeSilence = true;
    const std::string folder = CurrentFolder();
    channel->path = (folder.empty() ? std::string("Records/") : folder + "/Records/") + channel->name;
    // A file without channels gives the call log no folder; the first one
    // made here (never by a remote client) does.
    if (index == 0 && loadedFirstChannelPath.empty())
        loadedFirstChannelPath = channel->path;
    channel->prefix.clear();
    channel->suffix.clear();
    channel->addDate = true;
    channel->recMode = 1;
    channel->mp3BitRate = 24;
}

void TConf::LoadSettings()
{
    TIniFile ini;
    // An unreadable file loads like a missing one: every key has a default.
    ini.LoadFromFile(SettingsPath());

    top = ini.ReadInteger(kMainForm, "top", 100);
    left = ini.ReadInteger(kMainForm, "left", 225);
    width = ini.ReadInteger(kMainForm, "width", 590);
    height = ini.ReadInteger(kMainForm, "height", 238);

    remoteEnabled = ini.ReadBool(kRemoteCtl, "enable", true);
    port = static_cast<uint16_t>(ini.ReadInteger(kRemoteCtl, "port", 5000));
    maxConn = ini.ReadInteger(kRemoteCtl, "maxConn", 10);
    // The file's code wins; without one, a code already in memory is kept, and only then is a new
    // one made, which stays in memory until SaveSettings writes it.
    const std::string code = ini.ReadString(kRemoteCtl, "accessCode", "");
    if (!code.empty())
        accessCode = code;
    else if (accessCode.empty())
        accessCode = MakeAccessCode();
    bindAddress = ini.ReadString(kRemoteCtl, "bindAddress", "");
    tlsCert = ini.ReadString(kRemoteCtl, "tlsCert", "");
    tlsKey = ini.ReadString(kRemoteCtl, "tlsKey", "");
    pathRoot = ini.ReadString(kRemoteCtl, "pathRoot", "");

    // Negative values in the file become 0.
    storage.keepDays = std::max(0, ini.ReadInteger(kStorage, "keepDays", 0));
    storage.minFreeMB = std::max(0, ini.ReadInteger(kStorage, "minFreeMB", 0));
    storage.callLog = ini.ReadBool(kStorage, "callLog", false);
    storage.callLogPath = ini.ReadString(kStorage, "callLogPath", "");
    storage.onFinished = ini.ReadString(kStorage, "onFinished", "");
    storage.index = ini.ReadBool(kStorage, "index", true);
    storage.indexUrl = ini.ReadString(kStorage, "indexUrl", "");
    storage.station = ini.ReadString(kStorage, "station", "");

    web.enable = ini.ReadBool(kWeb, "enable", false);
    const int webPort = ini.ReadInteger(kWeb, "port", 8080);
    // An out-of-range web port falls back: 0 or 70000 becomes 8080.
    web.port = static_cast<uint16_t>(webPort > 0 && webPort < 65536 ? webPort : 8080);
    web.bind = ini.ReadString(kWeb, "bind", "127.0.0.1");
    web.certFile = ini.ReadString(kWeb, "certFile", "");
    web.keyFile = ini.ReadString(kWeb, "keyFile", "");
    web.allowPlainHttp = ini.ReadBool(kWeb, "allowPlainHttp", false);

    alarms.enable = ini.ReadBool(kAlarms, "enable", false);
    // Clamped to between 1 second and a day: 0 becomes 1, 100000 becomes 86400.
    alarms.deviceLostSeconds = std::clamp(ini.ReadInteger(kAlarms, "deviceLostSeconds", 30), 1, 86400);
    alarms.overrunAlarm = ini.ReadBool(kAlarms, "overrunAlarm", true);
    alarms.retentionAlarm = ini.ReadBool(kAlarms, "retentionAlarm", true);
    alarms.writeErrorAlarm = ini.ReadBool(kAlarms, "writeErrorAlarm", true);
    alarms.indexAlarm = ini.ReadBool(kAlarms, "indexAlarm", true);
    alarms.freeMB = std::max(0, ini.ReadInteger(kAlarms, "freeMB", 0));
    alarms.onAlarm = ini.ReadString(kAlarms, "onAlarm", "");

    const int metricsPort = ini.ReadInteger(kMetrics, "port", 0);
    // An out-of-range metrics port becomes 0, the same as an absent key.
    metrics.port = static_cast<uint16_t>(metricsPort > 0 && metricsPort < 65536 ? metricsPort : 0);
    metrics.bind = ini.ReadString(kMetrics, "bind", "127.0.0.1");
    metrics.tokenSha256 = ini.ReadString(kMetrics, "tokenSha256", "");

    devices.clear();
    // The device list follows the order ReadKeys gives the devices keys; each key's value is a
    // device name.
    for (const std::string& key : ini.ReadKeys(kDevices)) {
        auto device = std::make_unique<TConfDevice>();
        device->name = ini.ReadString(kDevices, key, "");
        devices.push_back(std::move(device));
    }
    // Parameters belong to the position, not to the name.
    for (size_t i = 0; i < devices.size(); ++i) {
        const std::string section = DeviceSection(i);
        TConfDevice* device = devices[i].get();
        device->sampleRate = ini.ReadInteger(section, "sampleRate", 11025);
        device->gainL = ini.ReadInteger(section, "gainL", 0);
        device->gainR = ini.ReadInteger(section, "gainR", 0);
    }

    // The records of a reload replace the old ones; the old ids are kept for
    // the positions whose name did not change.
    const std::vector<std::unique_ptr<TConfChannel>> previous = std::move(channels);
    channels.clear();
    for (const std::string& key : ini.ReadKeys(kChannels)) {
        // A listed suffix without its section still makes a record, filled with defaults and named
        // Test.
        const std::string section = ChannelSection(ini.ReadString(kChannels, key, ""));
        auto channel = std::make_unique<TConfChannel>();
        channel->name = ini.ReadString(section, "name", "Test");
        channel->deviceName = ini.ReadString(section, "device-name", "");
        channel->info = ini.ReadString(section, "info", " ");
        channel->stereoChan = static_cast<uint8_t>(ini.ReadInteger(section, "stereo-chan", 0));
        channel->recVox = ini.ReadBool(section, "recVox", false);
        channel->level = ini.ReadInteger(section, "level", -15);
        channel->timeOn = ini.ReadInteger(section, "timeOn", 2);
        channel->timeOff = ini.ReadInteger(section, "timeOff", 20);
        // Fixed at 250, as in InitNewChannel; the file is never asked for it.
        channel->blockMs = 250;
        channel->removeSilence = ini.ReadBool(section, "removeSilence", true);
        channel->path = ini.ReadString(section, "path", "Records");
        channel->prefix = ini.ReadString(section, "prefix", "");
        channel->suffix = ini.ReadString(section, "suffix", "");
        channel->addDate = ini.ReadBool(section, "addDate", true);
        channel->recMode = static_cast<uint8_t>(ini.ReadInteger(section, "recMode", 1));
        channel->mp3BitRate = static_cast<uint16_t>(ini.ReadInteger(section, "mp3BitRate", 24));
        channel->preRecTime = static_cast<uint32_t>(ini.ReadInteger(section, "preRecTime", 200));
        channel->minDuration = static_cast<uint32_t>(ini.ReadInteger(section, "minDuration", 20));
        channel->maxFileMinutes = static_cast<uint32_t>(std::max(0, ini.ReadInteger(section, "maxFileMinutes", 0)));
        channel->tags = ini.ReadBool(section, "tags", false);
        // Limits are clamped: silence to 10080 minutes (seven days), open and dead to 1440 (one
        // day); negative values become 0.
        channel->silenceAlarmMinutes = std::clamp(ini.ReadInteger(section, "silenceAlarmMinutes", 0), 0, 10080);
        channel->openAlarmMinutes = std::clamp(ini.ReadInteger(section, "openAlarmMinutes", 0), 0, 1440);
        channel->deadAlarmMinutes = std::clamp(ini.ReadInteger(section, "deadAlarmMinutes", 0), 0, 1440);
        const size_t position = channels.size();
        // If position 1 was "Gate" with id 7, a reloaded "Gate" at position 1 keeps 7; a renamed
        // or moved channel, or one whose old id is 0, gets a new id.
        if (position < previous.size() && previous[position]->id != 0 && previous[position]->name == channel->name)
            channel->id = previous[position]->id;
        else
            channel->id = NewChannelId();
        channels.push_back(std::move(channel));
    }
    // The file's first channel path, empty when it has none; InitNewChannel fills an empty one for
    // channel 0.
    loadedFirstChannelPath = channels.empty() ? std::string() : channels[0]->path;
}

void TConf::SaveSettings()
{
    const std::string path = SettingsPath();
    TIniFile ini;
    // Saving over a file that could not be read would lose whatever else it holds.
    if (!ini.LoadFromFile(path))
        throw std::runtime_error("Unable to write to " + path);

    ini.WriteInteger(kMainForm, "top", top);
    ini.WriteInteger(kMainForm, "left", left);
    ini.WriteInteger(kMainForm, "width", width);
    ini.WriteInteger(kMainForm, "height", height);

    ini.WriteBool(kRemoteCtl, "enable", remoteEnabled);
    ini.WriteInteger(kRemoteCtl, "port", port.load());
    // port and maxConn are atomics, each read once here.
    ini.WriteInteger(kRemoteCtl, "maxConn", maxConn.load());
    // A configuration that was never loaded has no code; the file's own stays.
    if (!accessCode.empty())
        ini.WriteString(kRemoteCtl, "accessCode", accessCode);
    WriteIfUsed(ini, kRemoteCtl, "pathRoot", pathRoot, "");

    // Both list sections are erased and rewritten, so a removed device or channel leaves no entry
    // in the list.
    ini.EraseSection(kDevices);
    for (size_t i = 0; i < devices.size(); ++i)
        ini.WriteString(kDevices, "name" + std::to_string(i), devices[i]->name);
    for (size_t i = 0; i < devices.size(); ++i) {
        const std::string section = DeviceSection(i);
        ini.WriteInteger(section, "sampleRate", devices[i]->sampleRate);
        ini.WriteInteger(section, "gainL", devices[i]->gainL);
        ini.WriteInteger(section, "gainR", devices[i]->gainR);
    }

    ini.EraseSection(kChannels);
    for (size_t i = 0; i < channels.size(); ++i)
        ini.WriteString(kChannels, "index" + std::to_string(i), std::to_string(i));
    for (size_t i = 0; i < channels.size(); ++i) {
        const std::string section = ChannelSection(std::to_string(i));
        const TConfChannel& channel = *channels[i];
        ini.WriteString(section, "name", channel.name);
        ini.WriteString(section, "device-name", channel.deviceName);
        ini.WriteString(section, "info", channel.info);
        ini.WriteInteger(section, "stereo-chan", channel.stereoChan);
        ini.WriteBool(section, "recVox", channel.recVox);
        ini.WriteInteger(section, "level", channel.level);
        ini.WriteInteger(section, "timeOn", channel.timeOn);
        ini.WriteInteger(section, "timeOff", channel.timeOff);
        ini.WriteBool(section, "removeSilence", channel.removeSilence);
        ini.WriteString(section, "path", channel.path);
        ini.WriteString(section, "prefix", channel.prefix);
        ini.WriteString(section, "suffix", channel.suffix);
        ini.WriteBool(section, "addDate", channel.addDate);
        ini.WriteInteger(section, "recMode", channel.recMode);
        ini.WriteInteger(section, "mp3BitRate", channel.mp3BitRate);
        // Stored as the signed 32-bit value reading takes back, so every
        // value survives the trip.
        ini.WriteInteger(section, "preRecTime", static_cast<int32_t>(channel.preRecTime));
        ini.WriteInteger(section, "minDuration", static_cast<int32_t>(channel.minDuration));
        // Keys added later are written once they are used, so that a file
        // that never used them stays as it was.
        WriteIfUsed(ini, section, "maxFileMinutes", std::to_string(channel.maxFileMinutes), "0");
        WriteIfUsed(ini, section, "tags", channel.tags ? "1" : "0", "0");
        WriteIfUsed(ini, section, "silenceAlarmMinutes", std::to_string(channel.silenceAlarmMinutes), "0");
        WriteIfUsed(ini, section, "openAlarmMinutes", std::to_string(channel.openAlarmMinutes), "0");
        WriteIfUsed(ini, section, "deadAlarmMinutes", std::to_string(channel.deadAlarmMinutes), "0");
    }

    // Remote-control keys added later, written only once used, like the channel ones.
    WriteIfUsed(ini, kRemoteCtl, "bindAddress", bindAddress, "");
    WriteIfUsed(ini, kRemoteCtl, "tlsCert", tlsCert, "");
    WriteIfUsed(ini, kRemoteCtl, "tlsKey", tlsKey, "");

    WriteIfUsed(ini, kStorage, "keepDays", std::to_string(storage.keepDays), "0");
    WriteIfUsed(ini, kStorage, "minFreeMB", std::to_string(storage.minFreeMB), "0");
    WriteIfUsed(ini, kStorage, "callLog", storage.callLog ? "1" : "0", "0");
    WriteIfUsed(ini, kStorage, "callLogPath", storage.callLogPath, "");
    WriteIfUsed(ini, kStorage, "onFinished", storage.onFinished, "");
    // Each default here matches LoadSettings' default for the key, so a value left out of the file
    // reads back the same: index defaults to true in both.
    WriteIfUsed(ini, kStorage, "index", storage.index ? "1" : "0", "1");
    WriteIfUsed(ini, kStorage, "indexUrl", storage.indexUrl, "");
    WriteIfUsed(ini, kStorage, "station", storage.station, "");

    WriteIfUsed(ini, kWeb, "enable", web.enable ? "1" : "0", "0");
    WriteIfUsed(ini, kWeb, "port", std::to_string(web.port), "8080");
    WriteIfUsed(ini, kWeb, "bind", web.bind, "127.0.0.1");
    WriteIfUsed(ini, kWeb, "certFile", web.certFile, "");
    WriteIfUsed(ini, kWeb, "keyFile", web.keyFile, "");
    WriteIfUsed(ini, kWeb, "allowPlainHttp", web.allowPlainHttp ? "1" : "0", "0");

    WriteIfUsed(ini, kAlarms, "enable", alarms.enable ? "1" : "0", "0");
    WriteIfUsed(ini, kAlarms, "deviceLostSeconds", std::to_string(alarms.deviceLostSeconds), "30");
    WriteIfUsed(ini, kAlarms, "overrunAlarm", alarms.overrunAlarm ? "1" : "0", "1");
    WriteIfUsed(ini, kAlarms, "retentionAlarm", alarms.retentionAlarm ? "1" : "0", "1");
    WriteIfUsed(ini, kAlarms, "writeErrorAlarm", alarms.writeErrorAlarm ? "1" : "0", "1");
    WriteIfUsed(ini, kAlarms, "indexAlarm", alarms.indexAlarm ? "1" : "0", "1");
    WriteIfUsed(ini, kAlarms, "freeMB", std::to_string(alarms.freeMB), "0");
    WriteIfUsed(ini, kAlarms, "onAlarm", alarms.onAlarm, "");

    WriteIfUsed(ini, kMetrics, "port", std::to_string(metrics.port), "0");
    WriteIfUsed(ini, kMetrics, "bind", metrics.bind, "127.0.0.1");
    WriteIfUsed(ini, kMetrics, "tokenSha256", metrics.tokenSha256, "");

    // The access code is a secret: a file that holds it is for its owner only.
    ini.SaveToFile(path, !ini.ReadString(kRemoteCtl, "accessCode", "").empty());
    LogEvent(TLogLevel::Info, "Settings saved to " + path);
}

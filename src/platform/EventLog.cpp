/*
 * Writes one formatted line per event to stderr, or hands it to a test sink. One process-wide
 * mutex covers both the sink check and the write, so lines never mix. Whether stderr is the
 * journal is decided once and kept.
 */
#include "platform/EventLog.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <sys/stat.h>

namespace {

// Function-local statics are made on first use, so logging works even from other files' static
// initialisers.
std::mutex& LogMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<void(TLogLevel, const std::string&)>& Sink()
{
    static std::function<void(TLogLevel, const std::string&)> sink;
    return sink;
}

// Info, and any value outside the cases, gives "info".
const char* LevelWord(TLogLevel level)
{
    switch (level) {
    case TLogLevel::Error:
        return "error";
    case TLogLevel::Warning:
        return "warning";
    case TLogLevel::Notice:
        return "notice";
    case TLogLevel::Info:
        break;
    }
    return "info";
}

} // namespace

bool StderrIsJournal()
{
    // "device:inode" of the stream journald gave us; a redirected stderr no
    // longer matches it.
    static const bool journal = [] {
        const char* stream = std::getenv("JOURNAL_STREAM");
        if (stream == nullptr)
            return false;
        unsigned long long dev = 0;
        unsigned long long ino = 0;
        if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2)
            return false;
        struct stat st {};
        return ::fstat(2, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
    }();
    return journal;
}

std::string FormatLogLine(TLogLevel level, std::string_view text, bool journal)
{
    std::string line;
    line.reserve(text.size() + 32);
    if (journal) {
        line += '<';
        // The enum values are the syslog priorities 3 to 6, so level Error gives "<3>".
        line += static_cast<char>('0' + static_cast<int>(level));
        line += '>';
    } else {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
        line += stamp;
        line += LevelWord(level);
        line += ": ";
    }
    // Compared as unsigned, so bytes from 0x80 up (UTF-8) stay as they are; only 0x00–0x1f and
    // 0x7f become '?'.
    for (const char c : text)
        line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return line;
}

void LogEvent(TLogLevel level, std::string_view text)
{
    std::lock_guard<std::mutex> guard(LogMutex());
    // The sink gets the dated form without the line end and is called under LogMutex, so a sink
    // that calls LogEvent would wait on itself.
    if (Sink()) {
        Sink()(level, FormatLogLine(level, text, false));
        return;
    }
    const std::string line = FormatLogLine(level, text, StderrIsJournal()) + "\n";
    // One fwrite for the whole line, then a flush, so each event reaches stderr at once.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void SetEventLogSink(std::function<void(TLogLevel, const std::string&)> sink)
{
    std::lock_guard<std::mutex> guard(LogMutex());
    Sink() = std::move(sink);
}

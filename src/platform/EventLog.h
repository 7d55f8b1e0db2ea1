// The program's event log: one line per event on stderr, for the operator
// who wants to know at 9 a.m. what happened at 3. Under systemd, with stderr
// connected to the journal ($JOURNAL_STREAM names it), each line begins with
// its syslog priority ("<3>" error, "<4>" warning, "<6>" information) so
// that the journal files it right; anywhere else it begins with the local
// date and time.
//
// Only events go here (a recording started or finished, a device lost, a
// login, an error the user is shown), never anything per block or per tick,
// and never from the capture callback. Safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

enum class TLogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// Any thread; lines from two threads never mix.
void LogEvent(TLogLevel level, std::string_view text);

// The line as written, without its end: a text from outside (a channel or
// file name from a client) cannot start a line of its own, since control
// characters become "?".
std::string FormatLogLine(TLogLevel level, std::string_view text, bool journal);

// Whether stderr is the journal stream that $JOURNAL_STREAM names.
bool StderrIsJournal();

// Tests watch the log through this; an empty function restores stderr.
void SetEventLogSink(std::function<void(TLogLevel, const std::string& line)> sink);

// The call index from the command line: `--find` prints the calls that
// match, `--verify` hashes the files again. Both only read the index (a
// SQLite file is opened read-only, so they run beside the recording
// program) and work on the current folder as the working folder.
#pragma once

#include "index/CallRow.h"
#include "index/LocalTime.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

enum class TCallFormat { Table, Csv, Json };

// The rows in the order given, with every field of each.
//   table: one aligned line per call under a header line;
//   csv:   the same columns, quoted where CSV needs it;
//   json:  an array of objects, one per call.
void PrintCalls(const std::vector<TCallRow>& rows, TCallFormat format, std::ostream& out);

// --find on the index of the working folder's settings. 0, 1 when there is
// no index or it cannot be read (the reason goes to `err`).
int RunFind(const TCallQuery& query, TCallFormat format, std::ostream& out, std::ostream& err);

// --verify: every file of this station's rows that should be on disk, from
// `fromUtc` to before `toUtc`, hashed again; one line to `out` for each that
// is missing or altered. 0 when every one is as recorded, 1 otherwise.
int RunVerify(std::optional<std::int64_t> fromUtc, std::optional<std::int64_t> toUtc, std::ostream& out,
              std::ostream& err);

// --reindex: rebuilding the index from the channel folders.
int RunReindex(std::ostream& out, std::ostream& err);

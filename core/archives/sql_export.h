#pragma once
// Text files for an outside database loader in the "SQL" folder: the record file "TI.TI$",
// handed over by renaming it to "TI.TI2", and one ".kwt" UPDATE file per profile reading.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/archives/hda_csv.h"
#include "core/datetime.h"

namespace orv {

class Tables;

std::filesystem::path SqlFolder(const ArchivePlaces& places);

// A value in plain decimal notation with up to 15 significant digits (never an exponent).
std::string PlainDecimal15(double v);
// The loader's value text: the cleaned number with 2 decimals, or "NULL" when the text holds no
// number (or the conversion's failure marker 12345678).
std::string SqlValueText(std::string_view text);

// Appends the record of all polled parameters of meter m with the time `now`; nothing when the
// meter has no name. Write errors are swallowed: the record is lost, the export goes on.
void AppendMeterTIRecord(const ArchivePlaces& places, const Tables& tables, int32_t m, TDateTime now);

// Appends a record with one triple (a profile reading). `timeText` is "DD.MM.YY hh:nn".
void AppendTIRecord(const ArchivePlaces& places, std::string_view meterName, std::string_view timeText,
                    std::string_view unusedTime, std::string_view valueText, std::string_view paramName);

// What in `text` could change a statement it is written into: a quote character, ";", a
// backslash, a comment marker ("--", "/*"), a line break or another control character. Empty
// when there is nothing; otherwise a short description of the first such thing.
std::string StatementHazard(std::string_view text);

// Writes one new ".kwt" file with the UPDATE of one profile reading; the file's name holds the
// meter's file-name stem (MeterFileStem). Names go into the statement as they are, so a name with
// a statement hazard or a value that is no number refuses the file. Returns why the file was not
// written (refused or a write error); empty when it was.
std::string WriteProfileUpdateFile(const ArchivePlaces& places, std::string_view meterName, std::string_view meterStem,
                                   std::string_view dateText, std::string_view timeText, std::string_view valueText,
                                   std::string_view paramName);

// Renames "TI.TI$" to "TI.TI2" unless the loader has not yet taken the previous "TI.TI2".
bool HandOverTIFile(const ArchivePlaces& places);

}  // namespace orv

/*
 * Forms the names and the text of the history files: paths from a meter's stem and an item name,
 * and rows from a time and an already formatted value. Names are put together as UTF-8 and become
 * a path only at the end, through PathFromUtf8.
 */
#include "core/archives/hda_csv.h"

#include <cmath>
#include <cstdio>

#include "core/datetime.h"
#include "core/text.h"

namespace orv {
namespace fs = std::filesystem;

fs::path PathFromUtf8(std::string_view utf8) {
  // The char8_t text tells the library that the bytes are UTF-8; plain char would be read in the
  // platform's own narrow encoding.
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

fs::path HdaArchiveFile(const ArchivePlaces& places, std::string_view meterStem, std::string_view entryName) {
  std::string file = FileNamePart(meterStem);
  file += '_';
  file += FileNamePart(entryName);
  file += ".csv";
  return places.hdaDir / PathFromUtf8(file);
}

fs::path HdaProfileFile(const ArchivePlaces& places, std::string_view meterStem, int profile, std::string_view kind) {
  std::string file = FileNamePart(meterStem);
  file += "_N_" + std::to_string(profile) + "_";
  file += kind;
  file += ".csv";
  return places.hdaDir / PathFromUtf8(file);
}

std::string HdaRow(const CivilDateTime& time, std::string_view value, bool good) {
  std::string row = "VAL, ";
  row += FormatIsoLocalZ(EncodeDateTime({time.year, time.month, time.day, time.hour, time.minute, 0, 0}));
  row += ',';
  row += value;
  row += good ? ",0x000400C0" : ",0x00040000";
  return row;
}

std::string FormatHdaGeneral(double v) { return FormatGeneral15(v); }

std::string FormatFixedPrecision(double v, int decimals, int precision) {
  if (!std::isfinite(v) || v == 0) return std::isfinite(v) ? FormatFixed(0.0, decimals) : FormatGeneral15(v);
  // The digits rounded to `precision` significant ones, with their decimal exponent.
  char buf[64];
  // The exponent is read after rounding, because a carry can raise it: 9999999999.9 at 10 digits
  // becomes 1.000000000e+10 and ends as "1E10".
  std::snprintf(buf, sizeof buf, "%.*e", precision - 1, std::fabs(v));
  std::string s(buf);
  const size_t epos = s.find('e');
  const int exp10 = std::atoi(s.c_str() + epos + 1);
  std::string digits = s.substr(0, 1) + s.substr(2, epos - 2);
  const std::string sign = v < 0 ? "-" : "";
  if (exp10 + 1 > precision) {
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "E" + std::to_string(exp10);
  }
  // Where the decimals alone limit the digits, plain rounding to the decimals is the answer.
  if (exp10 + 1 + decimals <= precision) return FormatFixed(v, decimals);
  // Otherwise the significant digits run out inside the decimals: the rest are zeros.
  std::string intPart, frac;
  if (exp10 >= 0) {
    // With 6 decimals and precision 10, 1234567.891234 keeps the digits 1234567891 and becomes
    // "1234567.891000".
    intPart = digits.substr(0, static_cast<size_t>(exp10) + 1);
    frac = digits.substr(static_cast<size_t>(exp10) + 1);
  } else {
    intPart = "0";
    // A negative exponent needs leading zeros: 0.0012345 with 12 decimals and precision 3 gives
    // "00" and "123", then padding, so "0.001230000000".
    frac = std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
  }
  frac.resize(static_cast<size_t>(decimals), '0');
  return sign + intPart + (decimals > 0 ? "." + frac : "");
}

}  // namespace orv

#pragma once
// The pieces of the main/reserve link that are plain text and tables: reserv.ini, the line
// splitter, the value lines both ends speak, and the fill of the descriptor table.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.h"
#include "core/tables.h"

namespace orv {

// reserv.ini, section [reserv].
struct ReserveSettings {
  bool Use_Reserv = false;
  int32_t Role_reserv = 0;  // 0 main server, anything else reserve
  std::string IP_adr_Osn_komp = "127.0.0.1";
  int32_t IP_Port_Osn_komp = 4000;
  int32_t Timeout_razriv_svyazi = 30;  // s
  int32_t Timeout_reaktivacii = 30;    // s
  std::string IP_adr_Reserv_komp = "192.168.0.2";
  bool IsReserve() const { return Role_reserv != 0; }
};
ReserveSettings LoadReserveSettings(const std::filesystem::path& reservIni);
// Writes the keys, keeping anything else in the file; false when it could not be written.
bool SaveReserveSettings(const std::filesystem::path& reservIni, const ReserveSettings& s);

// TSplitArrayvvv: splits a line at a separator outside double quotes into at most `size` fields,
// each trimmed of blanks, quotes kept.
class TSplitArrayvvv {
 public:
  TSplitArrayvvv(int size, char separator) : FSize(size), Fdev(separator) {}
  void SplitString(std::string_view line);
  // Empty past the last field.
  std::string GetField(int index) const;
  // Index of the first field equal to `text`, -1 when none.
  int FindField(std::string_view text) const;
  int Count() const { return static_cast<int>(List.size()); }

 private:
  int FSize;
  char Fdev;
  std::vector<std::string> List;
};

// One value line as the reserve reads it.
struct ReserveValueLine {
  int32_t t_id = 0;
  double t_val = 0;
  int32_t t_Quality = 0;
  TDateTime t_timestamp = 0;
  std::string t_name;
  // The line names an item and a quality: it is handed to the main thread.
  bool Usable() const { return t_id > 0 && t_Quality != kBadQualityField; }
  static constexpr int32_t kBadQualityField = -123456;
};
// Parses a value line (without CR LF); fields that are not numbers take the link's defaults and
// a time that does not parse takes `now`.
ReserveValueLine ParseReserveValueLine(std::string_view line, TDateTime now);

// "dd.mm.yyyy hh:nn:ss" or with ".zzz"; nullopt for anything else.
std::optional<TDateTime> ParseDateTimeText(std::string_view text);

// A dump line: the time stamp in the default date-and-time form, CR LF at the end.
std::string ReserveDumpLine(int32_t item, double value, int32_t quality, TDateTime stamp, std::string_view name);

// FillIndentTable: describes every used item of every meter; returns the item count
// (the last meter's number × 1400 + 1401, or 0 without meters).
int32_t FillIndentTable(Tables& tables);

}  // namespace orv

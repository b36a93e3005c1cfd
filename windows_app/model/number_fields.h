#pragma once
// Numeric and time fields of the dialogs: the range each number holds, how a text is read, and
// what the user is told when OK meets a text that cannot be stored. The window only applies these
// rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::app {

struct NumberRange {
  int32_t min, max;
};

// The number a field's text gives: a whole number, optionally signed, with blanks around it and
// blanks (or no-break spaces) between groups of three digits, as in "2 000"; nullopt for any
// other text, empty included. A number too long for 32 bits reads as a huge one.
std::optional<int64_t> ReadWholeNumber(std::string_view text);
// The value of a text that passed the check below; for any other text the nearer end of the
// range (a number beyond it) or the minimum (no number).
int32_t ClampNumber(std::string_view text, NumberRange range);
// A value the program holds, as a field shows it: within the field's range, so that what the
// field shows is what OK stores.
int32_t ClampValue(int64_t value, NumberRange range);
// What a field shows once left: a number in its plain form ("2 000" becomes "2000"); any other
// text stays as it was typed, for the check at OK to name.
std::string LeftNumberText(std::string_view text);

// The check at OK: empty when `text` is a number within `range`; else what the user is told,
// naming the field by its label and giving its range. A dialog with such a field stays open and
// stores nothing.
std::string NumberFieldProblem(std::string_view label, std::string_view text, NumberRange range);
// The same for a time of day ("чч:мм:сс" or "чч:мм").
std::string TimeFieldProblem(std::string_view label, std::string_view text);
// The same for a computer to connect to: an IPv4 address in dotted decimal form, or a host name
// (letters, digits, "-" and "_" in labels joined by "."). Blanks around it are allowed and
// dropped (HostFieldText).
std::string HostFieldProblem(std::string_view label, std::string_view text);
std::string HostFieldText(std::string_view text);

// The meter dialog, meter half.
inline constexpr NumberRange kMeterAddressRange{0, 255};
inline constexpr NumberRange kVoltageRatioRange{1, 100000};   // Ku
inline constexpr NumberRange kCurrentRatioRange{1, 1000000};  // Ki
inline constexpr NumberRange kKcRange{1, 1000000};
inline constexpr NumberRange kCiRange{1, 1000000};
inline constexpr NumberRange kReplyTimeoutRange{1, 100000};   // TimeoutSE, ms
inline constexpr NumberRange kMeterConstantRange{100, 250000};  // PostA
inline constexpr NumberRange kMeterTcpPortRange{1, 66000};    // SE_Tcp_port
// Its global half and the additional settings.
inline constexpr NumberRange kLatchIntervalRange{0, 200000};  // SpinZach, s
inline constexpr NumberRange kRequestRepeatsRange{0, 99999};
inline constexpr NumberRange kRoundPauseRange{0, 99999};      // s
inline constexpr NumberRange kWebPortRange{80, 1000000};      // SE_Port_WebServ
inline constexpr NumberRange kSqlIntervalRange{1, 100000};    // SE_Interval_arch, min
inline constexpr NumberRange kClientModeRestartRange{1, 50000};  // min
// The small dialogs.
inline constexpr NumberRange kOpcUaPortRange{1, 65532};
inline constexpr NumberRange kReservePortRange{10, 65500};
inline constexpr NumberRange kReserveTimeoutRange{12, 600};  // s
inline constexpr NumberRange kRemotePortRange{1, 65535};

}  // namespace orv::app

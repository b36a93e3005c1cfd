#pragma once
// Numeric fields of the dialogs: the range each one holds and what a typed text becomes once the
// field is left, which is also the value OK stores. The window only applies these rules.
#include <cstdint>
#include <string>
#include <string_view>

namespace orv::app {

struct NumberRange {
  int32_t min, max;
};

// A whole number (blanks around it allowed) outside the range gives the nearer end; any other
// text, empty included, gives the minimum.
int32_t ClampNumber(std::string_view text, NumberRange range);
// What the field shows after it was left: the decimal text of ClampNumber.
std::string ClampedNumberText(std::string_view text, NumberRange range);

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

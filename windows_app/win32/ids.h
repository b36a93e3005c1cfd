#pragma once
// Command and control numbers of Orvanta's windows. A test program that drives the windows
// through messages uses the same numbers.

namespace orv::app::ids {

inline constexpr wchar_t kMainWindowClass[] = L"OrvantaMainWindow";
inline constexpr unsigned kTrayMessage = 0x0400 + 123;  // WM_USER + 123
inline constexpr unsigned kDispatchMessage = 0x8000 + 1;  // WM_APP + 1: values waiting from polling

enum : int {
  // Main window controls.
  kList = 100, kGrid, kPath, kClientsLabel, kClientCount, kGroupsLabel, kGroupCount, kThreadCount,
  kAddMeter = 110,  // BitBtn1
  kEdit,            // BitBtn2
  kDelete,          // BitBtn3
  kPolling,         // Button1
  kOpcUa,           // Button3
  kGroups,          // Gr_opros
  kTransparent,     // BitBtn5
  kLatchBan,        // CheckZach

  // Main menu.
  kOpenMeters = 200,   // N2
  kSaveMeters,         // N7
  kRemoteWrite,        // lin_N28
  kRemoteRead,         // lin_N29
  kOpenModems,         // GSM2
  kSaveModems,         // GSM3
  kExchangeLog,        // cc21
  kExit,               // N8
  kMenuAddMeter,       // N4
  kAddModem,           // GSM1
  kMenuEdit,           // N6
  kMenuDelete,         // N5
  kProfile1All,        // N13
  kProfile2All,        // N21
  kCopyMeter,          // Make_copy_d
  kRegister,           // N10
  kUnregister,         // N11
  kShowClients,        // N23
  kOpcUaSettings,      // OPCUA1
  kRemotePassword,     // lin_ustpwd
  kTransparentChannels,// N22
  kReserveSettings,    // N19
  kReserveState,       // N20
  kHelp,               // N17
  kAbout,              // N12

  // Tray menu.
  kRestore = 230, kHide, kTrayExit,

  // List pop-up menus.
  kPopupCopy = 240,    // N24
  kPopupDelete,        // N25
  kPopupProfile1,      // N26
  kPopupProfile2,      // N27
  kPopupProfileHda,    // N110

  // Meter dialog ("Параметры связи с устройством"): meter half.
  kNamePC = 1000, kAdress, kCommport, kSkorost, kParity, kPwd, kKu, kKi, kKc, kCi, kDTR, kTimeout, kPostA,
  kAutoOpenCH, kAutoCRC, kRbKC, kRbCRC, kReadZach, kZapretAvto, kRusName, kPhone, kPhoneInit, kUseTcp, kTcpPort,
  kVirtualCom, kProfil1Hda, kProfil2Hda, kTcpClientMode, kIgnoreNotAnswer,
  // Global half.
  kSpinZach = 1100, kAvgPQ, kTimeAvg, kRepeats, kPause, kSaveExchange, kGroupRead, kKvt, kUseWeb, kWebPort,
  kArchToSql, kSqlInterval, kSyncTime, kSyncOn, kMoreSettings,
  // Parameter lists.
  kCatalogueList = 1200, kPollList, kAddParam, kRemoveParam, kTaktButton,
  // Additional settings.
  kEday = 1300, kTcmRestart, kTcmInterval, kArchTimer, kArchTime, kSeparator, kArchPeriodOn, kArchPeriod,
  kDownloadProfile2,
  // Poll period dialog.
  kTakt = 1400,
  // Poll groups.
  kGroupList = 1500, kGroupAdd, kGroupEdit, kGroupDelete,
  kGroupName = 1550, kGroupTimes, kTimeText, kTimeAdd, kTimeDelete, kMeterCombo, kMeterAdd, kMeterDelete,
  kGroupMeters,
  // OPC UA.
  kUaUse = 1600, kUaWritable, kUaByPwd, kUaUser, kUaPassword, kUaPort, kUaPlainPassword, kUaPasswordNote,
  // Reserve.
  kReserveUse = 1700, kReserveRole, kReserveIp, kReservePort, kReserveBreak, kReserveReactivate,
  kStateRole = 1750, kStateLast, kStateOther, kStateClients,
  // Remote configuration.
  kRemoteIp = 1800, kRemotePort, kRemoteLogin, kRemotePwd,
  // GSM modem dialog.
  kGsmName = 1900, kGsmPort, kGsmType, kGsmPhone, kGsmDisconnect, kGsmRepeats, kGsmAttemptPause, kGsmCollectPause,
  kGsmCbst, kGsmTimeout, kGsmPerGroup, kGsmGatewayPort, kGsmGatewaySpeed, kGsmSkipTimeout, kGsmEndPause,
  // Transparent channels.
  kChannelGrid = 1950, kChannelAddRow, kChannelDeleteRow, kChannelPort, kChannelTcpPort, kChannelTimeout, kChannelComment,
};

}  // namespace orv::app::ids

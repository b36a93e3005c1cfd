#pragma once
// The program's dialogs. Each shows what the models hold and hands the user's changes back.
#include <windows.h>

#include <string>

#include "windows_app/model/meter_editor.h"
#include "windows_app/model/program.h"
#include "windows_app/model/remote_config.h"

namespace orv::app::win {

// "Параметры связи с устройством" for meter m (a new meter when m is above the meter count).
// The parameter lists act on meter m at once; OK also applies and writes the global settings.
// True on OK with `form` holding the meter half.
bool RunMeterDialog(HWND owner, Program& program, int32_t m, MeterForm& form);
// "Группы опроса счетчиков" with its editor; the caller writes SET4TM.gr afterwards.
void RunGroupsDialog(HWND owner, Program& program);
// "Настройки ОРС UA сервера (Отдача данных по OPC UA)": true on OK. The plain-password key of
// cnf.ini it offers is written at OK.
bool RunOpcUaDialog(HWND owner, Program& program);
void RunReserveSettingsDialog(HWND owner, const std::filesystem::path& programDir);
void RunReserveStateWindow(HWND owner, const MainReserveLink& link);
void RunAboutBox(HWND owner, bool configuratorMode);
// "Считать конфигурацию" / "Записать конфигурацию": the endpoint and the password; false on cancel.
bool RunRemoteDialog(HWND owner, const std::string& caption, RemoteEndpoint& endpoint, std::string& password);

}  // namespace orv::app::win

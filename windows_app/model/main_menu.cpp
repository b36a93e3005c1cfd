/*
 * Decides what the main menu shows and allows from flags the caller passes in; only
 * ToggleExchangeLog changes anything, namely the shared logging flag.
 */
#include "windows_app/model/main_menu.h"

#include <algorithm>
#include <array>

namespace orv::app {

std::vector<std::string> MainMenuTitles(bool configuratorMode) {
  if (configuratorMode) return {"Файл", "Устройство", "Сервер", "Помощь", "О программе"};
  return {"Файл", "Устройство", "Сервер", "Прозрачные каналы", "Резервирование серверов", "Помощь", "О программе"};
}

bool MenuCommandEnabled(std::string_view name, bool pollingActive) {
  static constexpr std::array<std::string_view, 7> kEditing = {"N4", "N6", "N5", "GSM1", "Make_copy_d", "GSM2", "OPCUA1"};
  // The list holds what polling blocks, so a name not in it stays enabled; a new editing command
  // must be added here.
  return !pollingActive || std::find(kEditing.begin(), kEditing.end(), name) == kEditing.end();
}

const char* ExchangeLogCaption(bool logging) {
  return logging ? "Выключить запись лог файлов" : "Временно включить запись лог файлов";
}

std::string ToggleExchangeLog(SharedFlag& logging) {
  // Kept in a local so that the returned text matches the value stored.
  const bool on = !logging;
  logging = on;
  return on ? "Потом обязательно Выключите запись лог файлов" : "";
}

std::string TrayExitQuestion(bool pollingActive) {
  return pollingActive ? "Завершить работу программы? Опрос счетчиков будет остановлен, клиенты OPC отключены."
                       : "Завершить работу программы? Клиенты OPC будут отключены.";
}

}  // namespace orv::app

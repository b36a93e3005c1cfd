/*
 * Tests the main menu's rules as plain function calls: the titles shown, the commands left usable
 * during polling, the caption of the exchange-log item and the question asked on exit from the
 * tray. Only the exchange-log test builds a Program: it writes a cnf.ini into a temporary folder,
 * runs Create and then follows the program's own flag through two clicks.
 */
#include "windows_app/model/main_menu.h"

#include <gtest/gtest.h>

#include "core/archives/tests/temp_dir.h"
#include "core/settings.h"
#include "windows_app/model/program.h"

namespace orv::app {
namespace {

TEST(MainMenuTest, TheConfiguratorHasNoEmptyReserveMenu) {
  EXPECT_EQ(MainMenuTitles(false), (std::vector<std::string>{"Файл", "Устройство", "Сервер", "Прозрачные каналы",
                                                             "Резервирование серверов", "Помощь", "О программе"}));
  // With true, the two titles for transparent channels and server reservation go altogether, and
  // the others keep their order.
  EXPECT_EQ(MainMenuTitles(true), (std::vector<std::string>{"Файл", "Устройство", "Сервер", "Помощь", "О программе"}));
}

TEST(MainMenuTest, EditingCommandsAreGreyWhilePolling) {
  struct Case {
    const char* name;
    bool enabledWhilePolling;
  } cases[] = {{"OPCUA1", false}, {"N4", false}, {"N6", false}, {"N5", false}, {"GSM1", false},
               {"Make_copy_d", false}, {"N2", true}, {"N7", true}, {"N13", true}, {"N20", true}};
  // The table holds only the answer during polling; when idle, the first six commands must be
  // enabled too.
  for (const Case& c : cases) {
    EXPECT_EQ(MenuCommandEnabled(c.name, true), c.enabledWhilePolling) << c.name;
    EXPECT_TRUE(MenuCommandEnabled(c.name, false)) << c.name;
  }
}

// The exchange-log item follows the state the program runs in: with the logs on in cnf.ini at
// start it offers to switch them off, and each click switches from the real state.
TEST(MainMenuTest, ExchangeLogItemFollowsTheStateReadFromCnfIni) {
  for (const bool onInFile : {true, false}) {
    orv::testing::TempDir dir;
    ASSERT_TRUE(WriteSettingsKeys(dir.path() / "cnf.ini",
                                  {{"Save_Obmen_v_File", "Save_Obmen_v_File", onInFile ? "1" : "0"}}));
    Program p(dir.path(), true);
    p.Create();
    // A reference, so that the clicks below switch the program's own setting and not a copy.
    SharedFlag& logging = p.settings().Save_Obmen_v_File;
    ASSERT_EQ(static_cast<bool>(logging), onInFile);
    EXPECT_EQ(ExchangeLogCaption(logging), std::string(onInFile ? "Выключить запись лог файлов"
                                                                : "Временно включить запись лог файлов"));
    for (int click = 1; click <= 2; ++click) {
      // An odd click inverts the state from the file, an even one restores it: from on, click 1
      // gives off and click 2 on again.
      const bool nowOn = onInFile != (click % 2 == 1);
      EXPECT_EQ(ToggleExchangeLog(logging), nowOn ? "Потом обязательно Выключите запись лог файлов" : "") << click;
      EXPECT_EQ(static_cast<bool>(logging), nowOn) << click;
      EXPECT_EQ(ExchangeLogCaption(logging),
                std::string(nowOn ? "Выключить запись лог файлов" : "Временно включить запись лог файлов"))
          << click;
    }
  }
}

TEST(MainMenuTest, TrayExitAsksAndSaysWhatEnds) {
  EXPECT_NE(TrayExitQuestion(true).find("Опрос счетчиков будет остановлен"), std::string::npos);
  EXPECT_EQ(TrayExitQuestion(false).find("Опрос"), std::string::npos);  // nothing polls that could stop
}

}  // namespace
}  // namespace orv::app

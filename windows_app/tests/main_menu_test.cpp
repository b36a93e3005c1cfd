#include "windows_app/model/main_menu.h"

#include <gtest/gtest.h>

namespace orv::app {
namespace {

TEST(MainMenuTest, TheConfiguratorHasNoEmptyReserveMenu) {
  EXPECT_EQ(MainMenuTitles(false), (std::vector<std::string>{"Файл", "Устройство", "Сервер", "Прозрачные каналы",
                                                             "Резервирование серверов", "Помощь", "О программе"}));
  EXPECT_EQ(MainMenuTitles(true), (std::vector<std::string>{"Файл", "Устройство", "Сервер", "Помощь", "О программе"}));
}

TEST(MainMenuTest, EditingCommandsAreGreyWhilePolling) {
  struct Case {
    const char* name;
    bool enabledWhilePolling;
  } cases[] = {{"OPCUA1", false}, {"N4", false}, {"N6", false}, {"N5", false}, {"GSM1", false},
               {"Make_copy_d", false}, {"N2", true}, {"N7", true}, {"N13", true}, {"N20", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(MenuCommandEnabled(c.name, true), c.enabledWhilePolling) << c.name;
    EXPECT_TRUE(MenuCommandEnabled(c.name, false)) << c.name;
  }
}

}  // namespace
}  // namespace orv::app

/*
 * Runs a table of argument lists through ParseComSwitches, covering both prefixes, mixed case, the
 * Automation alias, a missing prefix, an abbreviation and a switch after an ordinary argument.
 */
#include "opc_da/registration/switches.h"

#include <gtest/gtest.h>

namespace orv::opcda {
namespace {

TEST(ComSwitches, DashOrSlashAnyCase) {
  const struct {
    std::vector<std::string> args;
    ComSwitch expected;
  } cases[] = {
      {{}, ComSwitch::None},
      {{"/RegServer"}, ComSwitch::RegServer},
      {{"-regserver"}, ComSwitch::RegServer},
      {{"/UNREGSERVER"}, ComSwitch::UnregServer},
      {{"-Embedding"}, ComSwitch::Embedding},
      {{"/Automation"}, ComSwitch::Embedding},
      {{"/RegServerPerUser"}, ComSwitch::RegServerPerUser},
      {{"-unregserverperuser"}, ComSwitch::UnregServerPerUser},
      {{"RegServer"}, ComSwitch::None},
      {{"/Reg"}, ComSwitch::None},
      {{"file.cfg", "/regserver"}, ComSwitch::RegServer},
  };
  // The arguments are printed on failure, since the loop alone would not show which case broke.
  for (const auto& c : cases) EXPECT_EQ(ParseComSwitches(c.args), c.expected) << ::testing::PrintToString(c.args);
}

}  // namespace
}  // namespace orv::opcda

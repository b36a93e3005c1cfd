// The OPC declarations compile in both builds and carry the interface IDs of the standards.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "opc_da/opc/opc_da.h"
#include "opc_da/opc/opc_hda.h"

namespace {

// Writes the braced form in upper case: 32 digits, 4 hyphens and 2 braces make 38 characters,
// which fit the 40 together with the final zero. Data1 is cast because it is an unsigned long on
// Windows, while %X takes an unsigned int.
std::string Text(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return buf;
}

TEST(OpcDeclarations, InterfaceIdsAreThoseOfTheStandards) {
  struct Case {
    // A reference, so a row compares the declared constant itself and not a copy of it.
    const IID& iid;
    const char* text;
  };
  const Case cases[] = {
      {IID_IOPCShutdown, "{F31DFDE1-07B6-11D2-B2D8-0060083BA1FB}"},
      {IID_IOPCCommon, "{F31DFDE2-07B6-11D2-B2D8-0060083BA1FB}"},
      {IID_IOPCServer, "{39C13A4D-011E-11D0-9675-0020AFD8ADB3}"},
      {IID_IOPCItemMgt, "{39C13A54-011E-11D0-9675-0020AFD8ADB3}"},
      {IID_IEnumOPCItemAttributes, "{39C13A55-011E-11D0-9675-0020AFD8ADB3}"},
      {IID_IOPCDataCallback, "{39C13A70-011E-11D0-9675-0020AFD8ADB3}"},
      {IID_IOPCItemProperties, "{39C13A72-011E-11D0-9675-0020AFD8ADB3}"},
      {CATID_OPCDAServer20, "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}"},
      {IID_IOPCHDA_Server, "{1F1217B0-DEE0-11D2-A5E5-000086339399}"},
      {IID_IOPCHDA_Browser, "{1F1217B1-DEE0-11D2-A5E5-000086339399}"},
      {IID_IOPCHDA_DataCallback, "{1F1217B9-DEE0-11D2-A5E5-000086339399}"},
      {CATID_OPCHDAServer10, "{7DE5B060-E089-11D2-A5E6-000086339399}"},
      {IID_IEnumString, "{00000101-0000-0000-C000-000000000046}"},
      {IID_IConnectionPointContainer, "{B196B284-BAB4-101A-B69C-00AA00341D07}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.iid), c.text);
  // The loop checks the constants by name; this checks the way from an interface type to its IID,
  // with one type as the sample.
  EXPECT_TRUE(IsEqualIID(orv::com::InterfaceId<IOPCHDA_Server>::value(), IID_IOPCHDA_Server));
}

}  // namespace

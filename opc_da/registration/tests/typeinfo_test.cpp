// The type library embedded in the program file describes the server object's class.
#include <gtest/gtest.h>

#include "opc_da/registration/registration.h"

namespace orv::opcda {
namespace {

TEST(EmbeddedTypeLibrary, ServerObjectGivesItsClassInformation) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  {
    sOPC engine;
    engine.ClassTypeInfo = LoadClassTypeInfo;
    engine.Start();
    auto server = com::ComObject<IOPCServer>::Make<sOPCDataAccess>(engine);
    auto provide = server.As<IProvideClassInfo>();
    ASSERT_TRUE(provide);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(provide->GetClassInfo(&info), S_OK);
    BSTR name = nullptr, doc = nullptr;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(com::ToUtf8(name), "OPCDataAccess20");
    EXPECT_EQ(com::ToUtf8(doc), "OPC Data Access Object v2.1");
    SysFreeString(name);
    SysFreeString(doc);
    info->Release();

    ITypeInfo* group = nullptr;
    ASSERT_EQ(LoadClassTypeInfo(IID_IOPCGroup, &group), S_OK);
    ASSERT_EQ(group->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(com::ToUtf8(doc), "OPC Group Interface");
    SysFreeString(name);
    SysFreeString(doc);
    group->Release();
  }
  CoUninitialize();
}

// The unregister switches excuse the registry-access error of the type library (it was not
// registered) and no other: any other error makes the exit code 1, named with its code.
TEST(Unregistration, OnlyTheRegistryAccessErrorOfTheTypeLibraryIsExcused) {
  struct Case {
    HRESULT hr;
    const char* named;  // nullptr: no failure
  } cases[] = {
      {S_OK, nullptr},
      {TYPE_E_REGISTRYACCESS, nullptr},
      {E_ACCESSDENIED, "(0x80070005)"},
      {TYPE_E_IOERROR, "(0x80028CA2)"},
      {E_INVALIDARG, "(0x80070057)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hr);
    const std::string failure = TypeLibraryUnregistrationFailure(c.hr);
    if (!c.named) {
      EXPECT_EQ(failure, "");
      continue;
    }
    EXPECT_EQ(failure.rfind("Библиотека типов не снята с регистрации: ", 0), 0u) << failure;
    EXPECT_NE(failure.find(c.named), std::string::npos) << failure;
  }
}

}  // namespace
}  // namespace orv::opcda

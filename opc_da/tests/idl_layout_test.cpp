// Our C++ declarations of the OPC interfaces against what widl made of our IDL: the proxy/stub
// calls methods by vtable slot and copies structures by size, so both must agree exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "opc_da/opc/opc_da.h"
#include "opc_da/opc/opc_hda.h"
#include "opc_da/tests/idl_side.h"

namespace {

// Slot of a virtual method from its member pointer (Itanium C++ ABI: 1 + byte offset).
template <class C, class F>
std::size_t SlotOf(F C::*pmf) {
  struct Rep {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
  } rep;
  static_assert(sizeof pmf == sizeof rep);
  std::memcpy(&rep, &pmf, sizeof rep);
  return (rep.ptr - 1) / sizeof(void*);
}

struct CppMethod {
  const char* iface;
  const char* method;
  std::size_t slot;
};
const CppMethod kCppMethods[] = {
#define ORV_OPC_METHOD(i, m) {#i, #m, SlotOf(&i::m)},
#include "opc_da/tests/opc_methods.inc"
#undef ORV_OPC_METHOD
};

TEST(OpcDeclarations, MethodsSitInTheSlotsOfTheIdl) {
  std::map<std::string, std::size_t> idl;
  std::map<std::string, std::size_t> methods_per_iface;
  for (const IdlMethod* m = idl_methods; m->iface; ++m) idl[std::string(m->iface) + "::" + m->method] = m->slot;
  for (const auto& m : kCppMethods) {
    const std::string name = std::string(m.iface) + "::" + m.method;
    ASSERT_TRUE(idl.count(name)) << name;
    EXPECT_EQ(m.slot, idl[name]) << name;
    ++methods_per_iface[m.iface];
  }
  // Every method of the IDL is declared in C++ (three slots are IUnknown's).
  for (const IdlInterface* i = idl_interfaces; i->iface; ++i)
    EXPECT_EQ(methods_per_iface[i->iface] + 3, i->slots) << i->iface;
}

TEST(OpcDeclarations, InterfaceIdsAndStructureSizesAgree) {
  std::map<std::string, const GUID*> iids;
  for (const IdlInterface* i = idl_interfaces; i->iface; ++i) iids[i->iface] = i->iid;
  std::map<std::string, std::size_t> sizes;
  for (const IdlStruct* s = idl_structs; s->name; ++s) sizes[s->name] = s->size;
#define ORV_OPC_INTERFACE(i) EXPECT_TRUE(IsEqualGUID(IID_##i, *iids.at(#i))) << #i;
#define ORV_OPC_STRUCT(s) EXPECT_EQ(sizeof(s), sizes.at(#s)) << #s;
#include "opc_da/tests/opc_types.inc"
#undef ORV_OPC_INTERFACE
#undef ORV_OPC_STRUCT
}

}  // namespace

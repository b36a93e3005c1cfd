// OPC DA item IDs and browse positions as clients send them: ChangeBrowsePosition,
// BrowseOPCItemIDs with filter strings, data-type and access-rights filters, and the item
// definitions of ValidateItems and AddItems, over an address space whose names come from the
// input as well (the program takes meter names from the meter list).
// Checks: a filtered list is the unfiltered one with entries left out, and "*" leaves none out;
// every branch or leaf listed is a child of the position (GetItemID knows it); every flat entry
// is an item ID that ValidateItems and AddItems accept; at the root the flat list holds every
// leaf; down and up again lists what it listed before; ValidateItems and AddItems answer every
// definition and name as unknown what is no node; RemoveItems takes every added item; no task
// memory is left behind.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "opc_da/engine/data_access.h"
#include "opc_da/engine/group.h"
#include "platform/com/strings.h"

using namespace orv;
using namespace orv::opcda;
using com::ComPtr;

namespace {

const VARTYPE kTypes[] = {VT_EMPTY, VT_R8, VT_BOOL, VT_BSTR, VT_DATE, VT_INT, VT_I2, VT_UI4, VT_CY, VT_UNKNOWN};

// A name as it crosses the COM interface: UTF-8 through UTF-16, ending at the first NUL.
std::string Normal(std::string_view s) { return com::ToUtf8(com::FromUtf8(s.substr(0, s.find('\0')))); }

std::vector<std::string> Drain(IEnumString* e) {
  std::vector<std::string> out;
  LPOLESTR s[8];
  ULONG got = 0;
  while (e && SUCCEEDED(e->Next(8, s, &got)) && got > 0) {
    for (ULONG i = 0; i < got; ++i) {
      out.push_back(com::ToUtf8(s[i]));
      CoTaskMemFree(s[i]);
    }
  }
  return out;
}

std::vector<std::string> List(sOPCDataAccess* server, DWORD type, const std::string* criteria, VARTYPE vt,
                              DWORD rights) {
  ComPtr<IEnumString> e;
  const com::ComString w = com::FromUtf8(criteria ? *criteria : std::string());
  const HRESULT hr = server->BrowseOPCItemIDs(static_cast<OPCBROWSETYPE>(type), criteria ? w.c_str() : nullptr, vt,
                                              rights, e.Put());
  FUZZ_CHECK(hr == S_OK, "BrowseOPCItemIDs failed");
  return Drain(e.get());
}

// ValidateItems (or AddItems and then RemoveItems) for these IDs; the error of each.
std::vector<HRESULT> Define(IOPCItemMgt* group, const std::vector<std::string>& ids, const std::string& path,
                            VARTYPE vt, bool add) {
  std::vector<com::ComString> w, p;
  for (const auto& id : ids) w.push_back(com::FromUtf8(id)), p.push_back(com::FromUtf8(path));
  std::vector<OPCITEMDEF> defs(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    defs[i] = OPCITEMDEF{};
    defs[i].szItemID = w[i].data();
    defs[i].szAccessPath = path.empty() ? nullptr : p[i].data();
    defs[i].bActive = TRUE;
    defs[i].hClient = static_cast<OPCHANDLE>(i + 1);
    defs[i].vtRequestedDataType = vt;
  }
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  const DWORD n = static_cast<DWORD>(ids.size());
  const HRESULT hr = add ? group->AddItems(n, defs.data(), &results, &errors)
                         : group->ValidateItems(n, defs.data(), FALSE, &results, &errors);
  std::vector<HRESULT> out;
  if (n == 0) {
    FUZZ_CHECK(hr == E_INVALIDARG && !results && !errors, "no definitions must be refused");
    return out;
  }
  FUZZ_CHECK(hr == S_OK || hr == S_FALSE, "definitions refused as a whole");
  bool anyFailed = false;
  std::vector<OPCHANDLE> added;
  for (DWORD i = 0; i < n; ++i) {
    out.push_back(errors[i]);
    anyFailed = anyFailed || errors[i] != S_OK;
    if (add && errors[i] == S_OK) added.push_back(results[i].hServer);
  }
  FUZZ_CHECK((hr == S_FALSE) == anyFailed, "the call's result disagrees with its entries");
  CoTaskMemFree(results);
  CoTaskMemFree(errors);
  if (!added.empty()) {
    HRESULT* removed = nullptr;
    FUZZ_CHECK(group->RemoveItems(static_cast<DWORD>(added.size()), added.data(), &removed) == S_OK,
               "an added item could not be removed");
    CoTaskMemFree(removed);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::fuzz::FuzzInput in(data, size);
  const long blocks = com::LiveTaskMemBlocks();
  {
    sOPC engine;
    std::vector<std::string> ids;  // every node's item ID
    size_t leaves = 0;
    // The address space: root leaves, then branches with leaves; names from the input.
    struct Leaf {
      uint32_t parent;
      std::string name;
      VARTYPE vt;
      DWORD rights;
    };
    std::vector<std::pair<std::string, std::vector<Leaf>>> branches;
    std::vector<Leaf> rootLeaves;
    const int nRoot = in.Range(0, 3);
    for (int i = 0; i < nRoot; ++i)
      rootLeaves.push_back({0, Normal(in.Take(in.Range(0, 12))), kTypes[in.Range(0, 5)],
                            static_cast<DWORD>(in.Range(1, 3))});
    const int nBranches = in.Range(0, 3);
    for (int b = 0; b < nBranches; ++b) {
      branches.push_back({Normal(in.Take(in.Range(0, 12))), {}});
      const int n = in.Range(0, 3);
      for (int i = 0; i < n; ++i)
        branches.back().second.push_back({0, Normal(in.Take(in.Range(0, 12))), kTypes[in.Range(0, 5)],
                                          static_cast<DWORD>(in.Range(1, 3))});
    }
    engine.FOnInitAddressSpace = [&] {
      uint32_t ident = 1;
      for (const Leaf& l : rootLeaves) engine.AddLeaf(0, ident++, l.name, l.vt, l.rights), ++leaves;
      uint32_t branchIdent = 1400;
      for (const auto& [name, list] : branches) {
        engine.AddBranch(0, branchIdent, name);
        for (size_t i = 0; i < list.size(); ++i)
          engine.AddLeaf(branchIdent, branchIdent + 1 + static_cast<uint32_t>(i), list[i].name, list[i].vt,
                         list[i].rights),
              ++leaves;
        branchIdent += 1400;
      }
    };
    engine.FOnRead = [](sOPCNode&, const std::string&, VARTYPE) {};
    engine.Start();
    auto server = com::ComObject<IOPCServer>::Make<sOPCDataAccess>(engine);
    engine.InitAddressSpace();
    for (const sOPCNode& n : engine.Nodes()) ids.push_back(Normal(n.stItemID));

    ComPtr<IOPCItemMgt> group;
    OPCHANDLE hGroup = 0;
    DWORD rate = 0;
    FUZZ_CHECK(server->AddGroup(u"fuzz", TRUE, 1000, 1, nullptr, nullptr, 0, &hGroup, &rate, IID_IOPCItemMgt,
                                reinterpret_cast<LPUNKNOWN*>(group.Put())) == S_OK,
               "AddGroup failed");

    FUZZ_CHECK(List(server.get(), OPC_FLAT, nullptr, VT_EMPTY, 0).size() == leaves,
               "the flat list at the root does not hold every leaf");

    std::vector<std::string> seen;  // flat entries listed so far
    for (int step = 0; step < 24 && in.Left() > 0; ++step) {
      switch (in.Byte() % 4) {
        case 0: {  // a position, then down and up again where that works
          const auto dir = static_cast<OPCBROWSEDIRECTION>(in.Range(0, 4));
          const std::string text(in.Piece());
          const com::ComString w = com::FromUtf8(text);
          server->ChangeBrowsePosition(dir, in.Bool() ? nullptr : w.c_str());
          const auto before = List(server.get(), OPC_LEAF, nullptr, VT_EMPTY, 0);
          for (const auto& b : List(server.get(), OPC_BRANCH, nullptr, VT_EMPTY, 0)) {
            const com::ComString wb = com::FromUtf8(b);
            if (server->ChangeBrowsePosition(OPC_BROWSE_DOWN, wb.c_str()) != S_OK) continue;
            FUZZ_CHECK(server->ChangeBrowsePosition(OPC_BROWSE_UP, u"") == S_OK, "no way back up from a branch");
            FUZZ_CHECK(List(server.get(), OPC_LEAF, nullptr, VT_EMPTY, 0) == before, "down and up lists otherwise");
            break;
          }
          break;
        }
        case 1: {  // a browse with filters
          const DWORD type = in.Range(0, 4);
          const bool hasCriteria = in.Bool();
          const std::string criteria(in.Piece());
          const VARTYPE vt = in.Bool() ? kTypes[in.Range(0, 9)] : static_cast<VARTYPE>(in.U16());
          const DWORD rights = in.Bool() ? in.Range(0, 3) : in.U32();
          const auto all = List(server.get(), type, nullptr, VT_EMPTY, 0);
          const auto typed = List(server.get(), type, nullptr, vt, rights);
          const auto filtered = List(server.get(), type, hasCriteria ? &criteria : nullptr, vt, rights);
          const std::string star = "*";
          FUZZ_CHECK(orv::fuzz::IsSubsequence(typed, all), "a type or rights filter added entries");
          FUZZ_CHECK(orv::fuzz::IsSubsequence(filtered, typed), "the filter criteria added entries");
          FUZZ_CHECK(List(server.get(), type, &star, vt, rights) == typed, "\"*\" left entries out");
          if (type == OPC_FLAT) {
            for (const auto& id : all) {
              FUZZ_CHECK(std::find(ids.begin(), ids.end(), id) != ids.end(), "a flat entry is no item ID");
              seen.push_back(id);
            }
          } else {
            for (const auto& name : all) {
              com::ComString wn = com::FromUtf8(name);
              LPWSTR id = nullptr;
              FUZZ_CHECK(server->GetItemID(wn.data(), &id) == S_OK, "GetItemID failed");
              FUZZ_CHECK(com::ToUtf8(id) != "?" || name == "?", "a listed name is no child of the position");
              CoTaskMemFree(id);
            }
          }
          break;
        }
        default: {  // item definitions: IDs seen in flat lists and IDs from the input
          const bool add = in.Bool();
          std::vector<std::string> defs;
          std::vector<bool> known;
          const int n = in.Range(0, 4);
          for (int i = 0; i < n; ++i) {
            if (!seen.empty() && in.Bool()) {
              defs.push_back(seen[in.Range(0, static_cast<int>(seen.size()) - 1)]);
              known.push_back(true);
            } else {
              defs.push_back(std::string(in.Piece()));
              known.push_back(false);
            }
          }
          const std::string path(in.Take(in.Range(0, 8)));
          const auto errors = Define(group.get(), defs, path, kTypes[in.Range(0, 9)], add);
          for (size_t i = 0; i < errors.size(); ++i) {
            if (known[i]) FUZZ_CHECK(errors[i] == S_OK, "a listed item ID was refused");
            const bool isNode = std::find(ids.begin(), ids.end(), Normal(defs[i])) != ids.end();
            if (!isNode) FUZZ_CHECK(errors[i] == OPC_E_UNKNOWNITEMID, "an ID that names no node was accepted");
          }
          break;
        }
      }
    }
    group.Put();
    FUZZ_CHECK(server->RemoveGroup(hGroup, TRUE) == S_OK, "RemoveGroup failed");
  }
  FUZZ_CHECK(com::LiveTaskMemBlocks() == blocks, "task memory left behind");
  return 0;
}

/*
 * Holds the address space as a flat list of nodes linked by parent ident, and the lists of live
 * server objects and groups that use it. The first server object triggers InitAddressSpace, which
 * lets the program add its nodes and then derives the dotted item IDs that lookups rely on. Reads
 * and writes go to the program's handlers, whose standard exceptions are logged and stopped here.
 * TickGroups drives the groups on one shared time. The server and group lists hold plain pointers,
 * so both sides must sign off: objects remove themselves, and the engine detaches the rest when it
 * ends.
 */
#include "opc_da/engine/engine.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "opc_da/engine/data_access.h"
#include "opc_da/engine/group.h"
#include "opc_da/services/engine_log.h"
#include "platform/files.h"

namespace orv::opcda {

sOPC::sOPC(const Clock& clock) : clock_(clock) {}

sOPC::~sOPC() {
  // Server objects and groups that clients still hold must not reach a dead engine.
  for (auto* s : FDataAccessServers) s->DetachEngine();
  for (auto* g : groups_) g->DetachEngine();
}

sOPC& sOPC::Instance() {
  static sOPC instance;
  return instance;
}

void sOPC::Init(const std::string& serverName, const std::string& serverDescription, bool setExePath, bool logFlag) {
  FServerName = serverName;
  FServerDescription = serverDescription;
  // Done before the log is opened, because the log has a relative name and would otherwise land in
  // the old working directory. The error code overload keeps a failed change from throwing.
  if (setExePath) {
    const auto exe = platform::ProgramPath();
    std::error_code ec;
    if (!exe.empty()) std::filesystem::current_path(exe.parent_path(), ec);
  }
  if (logFlag && !EngineLogOpen()) {
    OpenEngineLog("OPCLog.txt", clock_);
    WriteEngineLog("Start Log");
  }
}

void sOPC::ShutDown() {
  // A client may release its server object inside the shutdown request: hold each one.
  std::vector<com::ComPtr<sOPCDataAccess>> servers;
  for (auto* s : FDataAccessServers) servers.emplace_back(s);
  for (auto& s : servers) s->ShutDown();
}

void sOPC::AddNode(sOPCNode node) {
  const int index = static_cast<int>(FNodes.size());
  // The first node with an ident keeps it; a later duplicate is stored but cannot be found by
  // ident.
  byIdent_.try_emplace(node.Ident, index);
  FNodes.push_back(std::move(node));
}

void sOPC::AddBranch(uint32_t parent, uint32_t ident, const std::string& name) {
  sOPCNode n;
  n.NodeType = 0;
  n.Ident = ident;
  n.Parent = parent;
  n.stItemDataID = name;
  AddNode(std::move(n));
}

void sOPC::AddLeaf(uint32_t parent, uint32_t ident, const std::string& name, VARTYPE type, DWORD rights) {
  sOPCNode n;
  n.NodeType = 1;
  n.Ident = ident;
  n.Parent = parent;
  n.stItemDataID = name;
  n.vtCanonicalDataType = type;
  n.dwAccessRights = rights;
  AddNode(std::move(n));
}

int sOPC::GetIndexOfNode(uint32_t ident) const {
  auto it = byIdent_.find(ident);
  return it == byIdent_.end() ? -1 : it->second;
}

int sOPC::GetIndexOfstItemID(std::string_view itemId) const {
  auto it = byItemId_.find(std::string(itemId));
  return it == byItemId_.end() ? -1 : it->second;
}

sOPCNode* sOPC::GetOPCNode(std::string_view itemId, int64_t ident) {
  // ident is 64 bits wide so that -1 can mean "search by item ID" without taking away any 32-bit
  // ident.
  const int i = ident == -1 ? GetIndexOfstItemID(itemId) : GetIndexOfNode(static_cast<uint32_t>(ident));
  return i < 0 ? nullptr : &FNodes[static_cast<std::size_t>(i)];
}

int sOPC::GetGroupCount() const {
  int n = 0;
  for (auto* s : FDataAccessServers) n += s->GroupCount(false) + s->GroupCount(true);
  return n;
}

void sOPC::ItemRead(sOPCNode& node, const std::string& path, VARTYPE type) {
  if (!FOnRead) return;
  try {
    FOnRead(node, path, type);
  } catch (const std::exception& e) {
    WriteEngineException("sOPC.ItemRead", e);
    // After a failed read no old value may pass for a current one: it is emptied, stamped with the
    // present time and marked out of service.
    VariantClear(node.CurrentValue.get());
    node.LastUpdate = Now();
    node.Quality = OPC_QUALITY_OUT_OF_SERVICE;
  }
}

void sOPC::ItemWrite(sOPCNode& node, const VARIANT& value, const std::string& path, VARTYPE type) {
  try {
    if (FOnWrite) {
      FOnWrite(node, value, path, type);
    } else {
      // Copied aside first, so a failed VariantCopy leaves the node's current value untouched.
      com::Variant copy;
      if (FAILED(VariantCopy(copy.get(), const_cast<VARIANT*>(&value)))) throw std::bad_alloc();
      node.CurrentValue = std::move(copy);
      node.LastUpdate = Now();
    }
  } catch (const std::exception& e) {
    WriteEngineException("sOPC.ItemWrite", e);
  }
}

void sOPC::InitAddressSpace() {
  if (FAddressSpaceInit) return;
  FAddressSpaceInit = true;  // first, so a failing builder never runs twice
  if (FOnInitAddressSpace) {
    try {
      FOnInitAddressSpace();
    } catch (const std::exception& e) {
      WriteEngineException("InitAddressSpace", e);
      // Nodes added before the exception stay, and this leaf joins them, so a browsing client can
      // see what happened.
      AddLeaf(0, 1, "No address space defined (Exception)!", VT_I4, OPC_READABLE | OPC_WRITEABLE);
    }
  } else {
    AddLeaf(0, 1, "No address space defined!", VT_I4, OPC_READABLE | OPC_WRITEABLE);
  }
  // Runs after the tree is complete, since a node may be added before its parent.
  BuildItemIds();
}

void sOPC::BuildItemIds() {
  byItemId_.clear();
  byItemId_.reserve(FNodes.size());
  for (std::size_t i = 0; i < FNodes.size(); ++i) {
    sOPCNode& n = FNodes[i];
    std::string id = n.stItemDataID;
    // Walk up while the parent names a node; a broken chain (or a loop) ends the walk.
    uint32_t parent = n.Parent;
    // A leaf "U" under branch "Meter1", itself at the root, starts as "U", becomes "Meter1.U" and
    // stops at parent 0. No valid chain is longer than the node count, so that bound ends loops.
    for (std::size_t depth = 0; parent != 0 && depth < FNodes.size(); ++depth) {
      const int p = GetIndexOfNode(parent);
      if (p < 0) break;
      const sOPCNode& pn = FNodes[static_cast<std::size_t>(p)];
      id = pn.stItemDataID + "." + id;
      // A node that is its own parent contributes its name once.
      if (pn.Parent == parent) break;
      parent = pn.Parent;
    }
    n.stItemID = std::move(id);
    // When two nodes get the same item ID, the first one added is the one found.
    byItemId_.try_emplace(n.stItemID, static_cast<int>(i));
  }
}

void sOPC::AddDataAccessServer(sOPCDataAccess* server) { FDataAccessServers.push_back(server); }

void sOPC::RemoveDataAccessServer(sOPCDataAccess* server) {
  std::erase(FDataAccessServers, server);
  // Raised after the erase, so the handler already sees an empty list.
  if (FDataAccessServers.empty() && OnLastServerReleased) OnLastServerReleased();
}

void sOPC::AddGroupTimer(sOPCGroup* group) { groups_.push_back(group); }

void sOPC::RemoveGroupTimer(sOPCGroup* group) { std::erase(groups_, group); }

void sOPC::TickGroups() {
  if (tickInProgress_) return;
  // Counted snapshot: a client may release any group inside a callback of this tick.
  std::vector<com::ComPtr<sOPCGroup>> groups;
  groups.reserve(groups_.size());
  for (auto* g : groups_) groups.emplace_back(g);
  // Now() returns this frozen time until the loop ends, so all groups of one tick agree on it.
  tickNow_ = clock_.NowLocal();
  tickNowValid_ = true;
  for (auto& g : groups) {
    // An earlier callback may have taken this group off the list; the snapshot only keeps it
    // alive, so it must be skipped.
    if (std::find(groups_.begin(), groups_.end(), g.get()) == groups_.end()) continue;
    g->Timer();
  }
  tickNowValid_ = false;
}

TDateTime sOPC::Now() const { return tickNowValid_ ? tickNow_ : clock_.NowLocal(); }

PerformanceCounter sOPC::Counter() const {
  // Captures the clock and not the engine, so the clock must outlive the counter. The rate of 1000
  // goes with readings in milliseconds.
  const Clock* c = &clock_;
  return PerformanceCounter{1000, [c] { return static_cast<std::int64_t>(c->MonotonicMs()); }};
}

// Keeps C++ exceptions from crossing into COM. Outputs written before the throw stay as they are,
// which is why callers clear theirs first.
HRESULT Guarded(const char* context, const std::function<HRESULT()>& body) {
  try {
    return body();
  } catch (const std::exception&) {
  } catch (...) {
  }
  EngineLogf("%s - Exception", context);
  return E_UNEXPECTED;
}

void EngineLogf(const char* format, ...) {
  // Skips the formatting when no log is open; text beyond 1023 characters is cut off.
  if (!EngineLogOpen()) return;
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  WriteEngineLog(buf);
}

}  // namespace orv::opcda

#pragma once
// The OPC DA engine: the address space of nodes, the connected server objects and the program's
// three callbacks. One process-wide instance serves every client; tests make their own.
//
// Everything runs on one thread (the program's main thread, a single-threaded apartment): client
// calls, the group ticks (TickGroups, driven every 50 ms by the host's timer) and the callbacks.
// The host's part:
//
//   auto& opc = sOPC::Instance();
//   opc.Init("Orvanta.OPCServer", "Orvanta OPC Server", true, false);
//   opc.FOnInitAddressSpace = ...; opc.FOnRead = ...; opc.FOnWrite = ...;
//   opc.Start();                // before the message loop
//   opc.TickGroups();           // every 50 ms
//   opc.ShutDown();             // when the program closes
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/datetime.h"
#include "opc_da/opc/opc_da.h"
#include "opc_da/services/stopwatch.h"
#include "platform/com/dispatch.h"
#include "platform/com/objects.h"
#include "platform/com/variant.h"

namespace orv::opcda {

// One node of the address space: a branch or a leaf with its cached value.
struct sOPCNode {
  int32_t NodeType = 0;            // 0 branch, 1 leaf
  uint32_t Ident = 0;              // the program's number; 0 is the root, no node bears it
  uint32_t Parent = 0;             // Ident of the parent branch
  std::string stItemDataID;        // own (browse) name
  std::string stItemID;            // fully qualified item ID
  VARTYPE vtCanonicalDataType = VT_EMPTY;
  DWORD dwAccessRights = 0;
  bool InitCurrent = false;        // false until the first read, which always goes to the device
  com::Variant CurrentValue;
  WORD Quality = OPC_QUALITY_OUT_OF_SERVICE;
  TDateTime LastUpdate = 0;        // local time of the last change; what data changes compare
};

// The program's callbacks. `path` is the item's access path, `type` the VARTYPE the client asked for.
using sOnRead = std::function<void(sOPCNode& node, const std::string& path, VARTYPE type)>;
using sOnWrite = std::function<void(sOPCNode& node, const VARIANT& value, const std::string& path, VARTYPE type)>;
using sOnInitAddressSpace = std::function<void()>;

class sOPCDataAccess;
class sOPCGroup;

class sOPC {
 public:
  explicit sOPC(const Clock& clock = SystemClock::Instance());
  ~sOPC();
  sOPC(const sOPC&) = delete;
  sOPC& operator=(const sOPC&) = delete;

  // The process-wide engine.
  static sOPC& Instance();

  // Stores ProgID and description; `setExePath` makes the program's folder the current
  // directory; `logFlag` opens the engine log "OPCLog.txt".
  void Init(const std::string& serverName, const std::string& serverDescription, bool setExePath, bool logFlag);
  // Client activations are served from now on.
  void Start() { FCanStart = true; }
  bool CanStart() const { return FCanStart; }
  // Sends every connected client the shutdown request.
  void ShutDown();

  void AddBranch(uint32_t parent, uint32_t ident, const std::string& name);
  void AddLeaf(uint32_t parent, uint32_t ident, const std::string& name, VARTYPE type, DWORD rights);
  // With ident -1 the first node whose full item ID is `itemId` (exact); else the first with
  // that Ident. nullptr when none.
  sOPCNode* GetOPCNode(std::string_view itemId, int64_t ident);
  int GetIndexOfNode(uint32_t ident) const;
  int GetIndexOfstItemID(std::string_view itemId) const;
  std::size_t NodeCount() const { return FNodes.size(); }
  sOPCNode& Node(std::size_t i) { return FNodes[i]; }
  const std::deque<sOPCNode>& Nodes() const { return FNodes; }

  int GetServerCount() const { return static_cast<int>(FDataAccessServers.size()); }
  int GetGroupCount() const;

  void ItemRead(sOPCNode& node, const std::string& path, VARTYPE type);
  void ItemWrite(sOPCNode& node, const VARIANT& value, const std::string& path, VARTYPE type);
  // Builds the address space once; later calls do nothing.
  void InitAddressSpace();
  bool AddressSpaceBuilt() const { return FAddressSpaceInit; }

  void AddDataAccessServer(sOPCDataAccess* server);
  void RemoveDataAccessServer(sOPCDataAccess* server);
  const std::string& ServerName() const { return FServerName; }
  const std::string& ServerDescription() const { return FServerDescription; }

  // Group ticks: every live group registers itself; the host calls TickGroups every 50 ms.
  void AddGroupTimer(sOPCGroup* group);
  void RemoveGroupTimer(sOPCGroup* group);
  void TickGroups();
  // Shared by all groups: a tick that finds another tick in progress returns at once.
  bool& TickGuard() { return tickInProgress_; }

  // Local now; during a tick the value taken at its start, so a tick stamps alike.
  TDateTime Now() const;
  const Clock& clock() const { return clock_; }
  // The counter of the groups' stopwatches (the clock's monotonic milliseconds).
  PerformanceCounter Counter() const;

  // Counters of the handles of items and groups, shared by all groups and servers.
  DWORD itemHandleCounter = 0;
  DWORD groupHandleCounter = 0;

  // Type information of a class of the server's type library (IProvideClassInfo); the Windows
  // program supplies it from its embedded library. Unset: none.
  std::function<HRESULT(REFGUID clsid, ITypeInfo** info)> ClassTypeInfo;

  // Called when the last server object goes (a program started by COM ends then).
  std::function<void()> OnLastServerReleased;

  sOnRead FOnRead;
  sOnWrite FOnWrite;
  sOnInitAddressSpace FOnInitAddressSpace;

 private:
  void AddNode(sOPCNode node);
  void BuildItemIds();

  const Clock& clock_;
  std::string FServerName;
  std::string FServerDescription;
  bool FAddressSpaceInit = false;
  bool FCanStart = false;
  // Nodes never move once added: items keep pointers to them.
  std::deque<sOPCNode> FNodes;
  std::unordered_map<uint32_t, int> byIdent_;
  std::unordered_map<std::string, int> byItemId_;
  std::vector<sOPCDataAccess*> FDataAccessServers;
  std::vector<sOPCGroup*> groups_;
  bool tickInProgress_ = false;
  bool tickNowValid_ = false;
  TDateTime tickNow_ = 0;
};

// Runs `body` and turns an escaping exception into E_UNEXPECTED with the log line
// "<context> - Exception".
HRESULT Guarded(const char* context, const std::function<HRESULT()>& body);

// Writes a formatted line to the engine log, only when the log is open.
void EngineLogf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace orv::opcda

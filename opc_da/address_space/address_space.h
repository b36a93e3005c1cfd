#pragma once
// The program's address space and its item callbacks: the item tree built from the meter list,
// the catalogue, the poll groups and the modems; reads that copy values from the value store
// into the nodes and decide what counts as a change; writes that switch a meter's polling,
// start and stop poll groups and request latching.
//
//   ProgramAddressSpace space(sOPC::Instance(), tables, &polling, hooks);
//   space.Attach();   // before the engine is started
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/polling/polling.h"
#include "core/tables.h"
#include "opc_da/engine/engine.h"

namespace orv::opcda {

// What the address space takes from the Windows program rather than from core's tables.
struct AddressSpaceHooks {
  bool configuratorMode = false;       // no tree, no reads
  std::filesystem::path meterListPath; // re-read when the tree is built; empty: the tables as they are
  std::filesystem::path logFolder;     // where "Thread_OPC.txt" goes (the program's folder)
  std::function<TDateTime()> latchTime;            // item TimeFixPar: time of the last latch request
  std::function<void()> latchCommand;              // a write to Command_To_FixPar
  std::function<std::string(int)> modemName;       // modem m (1-based)
  std::function<std::string(int)> modemStatus;     // modem m's status text
  std::function<std::vector<std::string>()> phoneGroups;  // phone numbers of the telephone groups
};

class ProgramAddressSpace {
 public:
  ProgramAddressSpace(sOPC& engine, Tables& tables, PollingEngine* polling, AddressSpaceHooks hooks = {});

  // Gives the engine the three callbacks.
  void Attach();

  void InitOPCAddressSpace();
  void ReadOPCItem(sOPCNode& node);
  void WriteOPCItem(sOPCNode& node, const VARIANT& value, VARTYPE requestedType);

  int32_t LifebitItem() const { return lifebit_; }

 private:
  void ReadProgramWide(sOPCNode& node, int32_t k);
  void WriteOprosDev(sOPCNode& node, int32_t k, bool allow, const VARIANT& value);
  void Log(const std::string& text);

  sOPC& engine_;
  Tables& tables_;
  PollingEngine* polling_;
  AddressSpaceHooks hooks_;
  int32_t lifebit_ = ItemNumbers::kLifebit;
  int32_t modemItems_ = 0;  // modems in the tree
};

// How a client's written value reads as "allow": with requested type VT_BOOL a true value,
// otherwise a value equal to 1 or -1.
bool WriteAllows(const VARIANT& value, VARTYPE requestedType);

}  // namespace orv::opcda

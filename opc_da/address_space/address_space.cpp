#include "opc_da/address_space/address_space.h"

#include <cmath>

#include "core/meter_list_file.h"
#include "core/polling/poll_thread.h"
#include "core/protocol/exchange_log.h"
#include "platform/com/variant.h"

namespace orv::opcda {

namespace {

constexpr int32_t kFirstDaily = 205;
constexpr int32_t kLastDaily = 240;
constexpr int32_t kLastModemItem = 500;
constexpr DWORD kRead = OPC_READABLE;
constexpr DWORD kReadWrite = OPC_READABLE | OPC_WRITEABLE;

int DayOfMonth(TDateTime t) { return DecodeDateTime(t).day; }

bool IsEmpty(const sOPCNode& n) { return n.CurrentValue->vt == VT_EMPTY; }

// The node's value as a number (Booleans as 0 or 1); NaN when it is none.
double NodeNumber(const sOPCNode& n) {
  const VARIANT& v = *n.CurrentValue.get();
  if (v.vt == VT_BOOL) return v.boolVal ? 1.0 : 0.0;
  VARIANT r;
  VariantInit(&r);
  if (FAILED(com::ChangeVariantType(&r, &v, VT_R8))) return std::nan("");
  return r.dblVal;
}

void SetValue(sOPCNode& n, VARTYPE vt, double number) {
  VARIANT& v = *n.CurrentValue.get();
  VariantClear(&v);
  v.vt = vt;
  switch (vt) {
    case VT_BOOL: v.boolVal = number != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_DATE: v.date = number; break;
    case VT_INT: v.intVal = static_cast<INT>(number); break;
    default: v.dblVal = number; break;
  }
}

void CopyValue(sOPCNode& n, const VARIANT& value) {
  com::Variant copy;
  VariantCopy(copy.get(), const_cast<VARIANT*>(&value));
  n.CurrentValue = std::move(copy);
}

bool SameValue(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_BOOL: return (a.boolVal != 0) == (b.boolVal != 0);
    case VT_DATE: return a.date == b.date;
    case VT_BSTR: return com::View(a.bstrVal) == com::View(b.bstrVal);
    default: return false;
  }
}

std::string ValueText(const VARIANT& value) {
  VARIANT text;
  VariantInit(&text);
  if (FAILED(com::ChangeVariantType(&text, &value, VT_BSTR))) return "?";
  std::string out = com::ToUtf8(text.bstrVal);
  VariantClear(&text);
  return out;
}

}  // namespace

bool WriteAllows(const VARIANT& value, VARTYPE requestedType) {
  VARIANT n;
  VariantInit(&n);
  if (requestedType == VT_BOOL) {
    if (FAILED(com::ChangeVariantType(&n, &value, VT_BOOL))) return false;
    return n.boolVal != 0;
  }
  if (FAILED(com::ChangeVariantType(&n, &value, VT_R8))) return false;
  return n.dblVal == 1.0 || n.dblVal == -1.0;
}

ProgramAddressSpace::ProgramAddressSpace(sOPC& engine, Tables& tables, PollingEngine* polling, AddressSpaceHooks hooks)
    : engine_(engine), tables_(tables), polling_(polling), hooks_(std::move(hooks)) {}

void ProgramAddressSpace::Attach() {
  engine_.FOnInitAddressSpace = [this] { InitOPCAddressSpace(); };
  engine_.FOnRead = [this](sOPCNode& node, const std::string&, VARTYPE) { ReadOPCItem(node); };
  engine_.FOnWrite = [this](sOPCNode& node, const VARIANT& value, const std::string&, VARTYPE type) {
    WriteOPCItem(node, value, type);
  };
}

void ProgramAddressSpace::InitOPCAddressSpace() {
  if (hooks_.configuratorMode) return;
  engine_.AddLeaf(0, ItemNumbers::kTimeFixPar, "TimeFixPar", VT_DATE, kRead);
  engine_.AddLeaf(0, ItemNumbers::kZapretFixPar, "ZapretFixPar", VT_BOOL, kReadWrite);
  engine_.AddLeaf(0, ItemNumbers::kCommand_To_FixPar, "Command_To_FixPar", VT_BOOL, kReadWrite);
  engine_.AddLeaf(0, ItemNumbers::kLifebit, "lifebit", VT_INT, kRead);
  lifebit_ = ItemNumbers::kLifebit;

  // The tree follows the meter list as the file says now.
  // The pages read the list meanwhile: it changes once, whole, under the list's lock.
  if (!hooks_.meterListPath.empty()) {
    MeterListOptions options;
    options.fromEmptyList = true;
    try {
      if (!LoadMeterListFile(hooks_.meterListPath, tables_, options)) {
        auto edit = tables_.EditList();
        tables_.MeterCount = 0;
      }
    } catch (const MeterListError&) {
      // A damaged file changes nothing; the program has said so at start.
    }
  }
  auto cat = tables_.catalogue.Get();
  const int32_t n = tables_.MeterCount;
  ValueStore::ShapeEditor ed(tables_.store);
  // A meter list that grew since the store was sized gets no descriptors beyond it.
  auto describe = [&](int32_t item, const std::string& name, const std::string& meter, int32_t m, uint16_t vt) {
    if (item < 0 || item >= ed.Size()) return;
    TIndent& d = ed.Indent(item);
    if (!name.empty()) d.Name = name;
    if (!meter.empty()) d.NamePC = meter;
    if (m > 0) d.NomerPC = m;
    d.vtDataType = vt;
  };
  for (int32_t i = 1; i <= n && i < static_cast<int32_t>(tables_.SET4TM_Array.size()); ++i) {
    const TSET4TM& meter = tables_.SET4TM_Array[static_cast<size_t>(i)];
    const std::string branch = meter.Name.empty() ? "SET4TM" + std::to_string(i) : meter.Name;
    const auto b = static_cast<uint32_t>(ItemNumbers::MeterBranch(i));
    engine_.AddBranch(0, b, branch);
    for (int32_t j = 0; j <= kParamsPerMeter; ++j) {
      const int32_t item = ItemNumbers::Meter(i, j);
      if (j < kCatalogueSlots && !(*cat)[j].Name.empty() && tables_.MeterHasParam(i, j)) {
        engine_.AddLeaf(b, static_cast<uint32_t>(item), (*cat)[j].Name, j == 0 ? VT_BOOL : VT_R8, kRead);
        describe(item, (*cat)[j].Name, meter.Name, i, j == 0 ? kVtBool : kVtDouble);
      }
      if (j == cat->Opros_DEV) {
        engine_.AddLeaf(b, static_cast<uint32_t>(item), "Opros_DEV", VT_BOOL, kReadWrite);
        describe(item, "", "", i, kVtBool);
      }
      if (j == cat->Date_Last_opros) {
        engine_.AddLeaf(b, static_cast<uint32_t>(item), "Date_Last_opros", VT_DATE, kRead);
        describe(item, "", "", i, kVtDate);
      }
    }
  }
  const int32_t groups = tables_.PollGroupCount();
  for (int32_t g = 1; g <= groups; ++g) {
    const int32_t item = ItemNumbers::Group(n, g);
    engine_.AddLeaf(0, static_cast<uint32_t>(item), tables_.Group_Array[static_cast<size_t>(g)].Name + "_opros",
                    VT_BOOL, kReadWrite);
    describe(item, "", "", 0, kVtBool);
  }
  const std::vector<std::string> phones = hooks_.phoneGroups ? hooks_.phoneGroups() : std::vector<std::string>{};
  for (std::size_t p = 0; p < phones.size(); ++p) {
    const int32_t item = ItemNumbers::PhoneGroup(n, groups, static_cast<int32_t>(p + 1));
    if (!phones[p].empty())
      engine_.AddLeaf(0, static_cast<uint32_t>(item), phones[p] + "_Alarm", VT_BOOL, kReadWrite);
    describe(item, "", "", 0, kVtBool);
  }
  modemItems_ = std::min(tables_.ModemCount(), kMaxModems);
  for (int32_t m = 1; m <= modemItems_; ++m) {
    const int32_t item = ItemNumbers::Modem(m);
    engine_.AddLeaf(0, static_cast<uint32_t>(item), (hooks_.modemName ? hooks_.modemName(m) : "") + "_stat", VT_BSTR,
                    kReadWrite);
    describe(item, "", "", 0, kVtString);
  }
}

void ProgramAddressSpace::ReadProgramWide(sOPCNode& node, int32_t k) {
  com::Variant fresh;
  VARIANT& v = *fresh.get();
  if (k == ItemNumbers::kTimeFixPar) {
    v.vt = VT_DATE;
    v.date = hooks_.latchTime ? hooks_.latchTime() : 0;
  } else if (k == ItemNumbers::kZapretFixPar) {
    v.vt = VT_BOOL;
    v.boolVal = polling_ && polling_->ZapretFixPar.load() ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (k == ItemNumbers::kCommand_To_FixPar) {
    v.vt = VT_BOOL;
    v.boolVal = VARIANT_FALSE;
  } else {
    v.vt = VT_BSTR;
    v.bstrVal = com::AllocBstrUtf8(hooks_.modemStatus ? hooks_.modemStatus(k - ItemNumbers::kFirstModemItem + 1) : "");
    if (!v.bstrVal) throw std::bad_alloc();
  }
  if (!IsEmpty(node) && SameValue(*node.CurrentValue.get(), v)) return;
  node.CurrentValue = std::move(fresh);
  node.Quality = OPC_QUALITY_GOOD;
  node.LastUpdate = engine_.Now();
}

void ProgramAddressSpace::ReadOPCItem(sOPCNode& node) {
  if (hooks_.configuratorMode) return;
  const auto k = static_cast<int32_t>(node.Ident);
  if (k == lifebit_) {
    // The second of the minute, in the type the node announces.
    SetValue(node, node.vtCanonicalDataType == VT_EMPTY ? VARTYPE{VT_INT} : node.vtCanonicalDataType,
             DecodeDateTime(engine_.Now()).second);
    node.Quality = OPC_QUALITY_GOOD;
    node.LastUpdate = engine_.Now();
    return;
  }
  if ((k >= 1 && k <= 3) || (k >= ItemNumbers::kFirstModemItem && k <= kLastModemItem)) {
    ReadProgramWide(node, k);
    return;
  }
  auto cat = tables_.catalogue.Get();
  ValueStore::Writer w(tables_.store);
  if (!w.Contains(k)) {
    // Beyond the store (a meter list that grew): no data, reported once as bad.
    if (node.Quality != OPC_QUALITY_BAD || IsEmpty(node)) {
      SetValue(node, VT_R8, 0);
      node.Quality = OPC_QUALITY_BAD;
      node.LastUpdate = engine_.Now();
    }
    return;
  }
  const TIndent& d = w.Indent(k);
  const double stored = w.Value(k);
  const int32_t dq = d.Quality.load();
  const int32_t index = k % kParamsPerMeter;
  const int32_t m = k / kParamsPerMeter;
  const bool dateLast = index == cat->Date_Last_opros;

  bool keep = true;
  if (node.Quality == OPC_QUALITY_GOOD && dq != kQualityGood) keep = false;
  if (node.Quality == OPC_QUALITY_BAD && dq == kQualityGood) keep = false;
  if (IsEmpty(node)) keep = false;

  TEdayCapture* cap = nullptr;
  if (index >= kFirstDaily && index <= kLastDaily && tables_.settings.Eday_opros_one_raz && m > 0 &&
      m < static_cast<int32_t>(tables_.SET4TM_Array.size())) {
    TEdayCapture& c = tables_.SET4TM_Array[static_cast<size_t>(m)].Eday_before[static_cast<size_t>(index)];
    if (c.CaptureTime > 40000) {
      cap = &c;
      if (DayOfMonth(c.Unused) != DayOfMonth(engine_.Now())) keep = false;
    }
  }

  if (!IsEmpty(node) || keep) {
    bool unchanged;
    if (d.vtDataType == kVtBool)
      unchanged = NodeNumber(node) == (stored == 1.0 ? 1.0 : 0.0);
    else if (d.vtDataType == kVtString)
      unchanged = true;
    else
      unchanged = std::fabs(stored - NodeNumber(node)) < 0.0001 && keep && !dateLast;
    if (unchanged) return;
  }

  double value = stored;
  if (cap) {
    node.LastUpdate = cap->CaptureTime;
    w.SetValue(k, cap->Value);
    value = cap->Value;
    node.Quality = cap->CaptureFailed == 0 ? OPC_QUALITY_GOOD : OPC_QUALITY_BAD;
    cap->Unused = cap->CaptureTime;
  } else {
    node.LastUpdate = engine_.Now();
    node.Quality = dq == kQualityGood ? OPC_QUALITY_GOOD : OPC_QUALITY_BAD;
  }
  if (d.vtDataType == kVtBool)
    SetValue(node, VT_BOOL, value == 1.0 ? 1 : 0);
  else if (dateLast)
    SetValue(node, VT_DATE, value);
  else
    SetValue(node, VT_R8, value);
}

void ProgramAddressSpace::Log(const std::string& text) {
  if (!tables_.settings.Save_Obmen_v_File) return;
  ExchangeLog log(hooks_.logFolder / "Thread_OPC.txt", engine_.clock());
  log.SetEnabled(true);
  log.Line(text);
}

void ProgramAddressSpace::WriteOprosDev(sOPCNode& node, int32_t k, bool allow, const VARIANT& value) {
  CopyValue(node, value);
  const int32_t m = k / kParamsPerMeter;
  if (!polling_ || !polling_->PollingActive() || m < 1 || m > tables_.MeterCount) return;
  int32_t thread = 0, place = 0;
  {
    ValueStore::Writer w(tables_.store);
    if (!w.Contains(k)) return;
    thread = w.Indent(k).Nomer_Th;
    place = w.Indent(k).NomerPC_in_thread;
    if (allow) w.SetValue(k, 1.0);
  }
  // Only a meter that a running thread really holds is switched.
  TOpros_device* th = polling_->Thread(thread);
  if (!th || place < 1 || place > th->Kol_Devices_In_Thread) return;
  TSET4TM& copy = th->Meter(place);
  const std::string& name = tables_.SET4TM_Array[static_cast<size_t>(m)].Name;
  copy.Must_Opros_Data = allow;
  if (allow) th->Must_opros_thread = true;
  if (!copy.Zapret_Avto_Opros) {
    copy.Zapret_opros_from_OPC = !allow;
    Log((allow ? " Разрешить опрос " : " Запретить опрос ") + name);
  }
}

void ProgramAddressSpace::WriteOPCItem(sOPCNode& node, const VARIANT& value, VARTYPE requestedType) {
  node.LastUpdate = engine_.Now();
  const auto k = static_cast<int32_t>(node.Ident);
  if (k == ItemNumbers::kZapretFixPar) {
    VARIANT b;
    VariantInit(&b);
    const bool on = SUCCEEDED(com::ChangeVariantType(&b, &value, VT_BOOL)) && b.boolVal != 0;
    if (polling_) polling_->ZapretFixPar = on;
    CopyValue(node, value);
    return;
  }
  if (k == ItemNumbers::kCommand_To_FixPar) {
    if (hooks_.latchCommand) hooks_.latchCommand();
    CopyValue(node, value);
    return;
  }
  auto cat = tables_.catalogue.Get();
  const int32_t n = tables_.MeterCount;
  if (k >= kParamsPerMeter && k % kParamsPerMeter == cat->Opros_DEV && k / kParamsPerMeter <= n) {
    Log(" Write " + std::to_string(k) + " val=" + ValueText(value));
    WriteOprosDev(node, k, WriteAllows(value, requestedType), value);
    return;
  }
  const int32_t g = k - ItemNumbers::Group(n, 0);
  if (g >= 1 && g <= tables_.PollGroupCount()) {
    if (WriteAllows(value, requestedType)) {
      if (polling_) polling_->StartGroupPoll(g, k);
      ValueStore::Writer w(tables_.store);
      if (w.Contains(k)) {
        w.SetValue(k, 1.0);
        w.SetQuality(k, kQualityGood);
      }
    } else if (polling_) {
      polling_->StopGroupPoll(g, k);
    }
    CopyValue(node, value);
    node.Quality = OPC_QUALITY_GOOD;
  }
  // Other writable items (phone groups, modem status) only renew their time stamp.
}

}  // namespace orv::opcda

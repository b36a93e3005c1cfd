/*
 * Publishes meter values through an OPC UA server library loaded at run time. Starting numbers the
 * tags, loads the library, registers groups and variables, then runs the server on its own thread.
 * The tag number ties an item in the value store to its variable in the library: pushes send
 * values out under it, and client writes come back with it. Pushes hold `libraryLock_` shared
 * while loading and unloading hold it exclusively, so no function pointer is used after the
 * library has gone.
 */
#include "core/opcua_binding/opcua_binding.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "platform/utf8.h"

namespace orv {

namespace {

// Size of the buffers handed to the library, for names and for the credentials alike.
constexpr size_t kNameBuffer = 100;
constexpr int32_t kUaCannotListen = -4;  // UA_ServerNetworkLayerTCP_dll: the port could not be bound

// The binding whose library is running; the library's write callback has no context argument.
std::atomic<OpcUaBinding*> g_current{nullptr};

// UTF-8 to code points; a byte that starts no valid sequence stands for itself as U+FFFD.
std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t k = 0; k < s.size();) out.push_back(platform::DecodeUtf8(s, k));
  return out;
}

using platform::AppendUtf8;

// Latin letter of each Cyrillic capital in the order "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ".
constexpr std::string_view kLatinOfCyrillic = "ABVGDEEGZIIKLMNOPRSTYFHCCSSIIIEUA";

// Position of a Cyrillic letter in that alphabet (Ё after Е), or -1.
int CyrillicIndex(char32_t cp, bool& lower) {
  lower = false;
  // Ё and ё lie outside the contiguous Unicode block of the other letters, so they are matched on
  // their own.
  if (cp == 0x0401 || cp == 0x0451) {
    lower = cp == 0x0451;
    return 6;
  }
  if (cp >= 0x0430 && cp <= 0x044F) {
    lower = true;
    cp -= 0x20;
  }
  if (cp >= 0x0410 && cp <= 0x042F) {
    int k = static_cast<int>(cp - 0x0410);
    // Letters from Ж on move up one place to make room for Ё. For ж, U+0436 becomes U+0416, the
    // offset is 6, the index 7 and the Latin letter G, which TranslitToLatin then lowers to g.
    return k < 6 ? k : k + 1;
  }
  return -1;
}

constexpr std::string_view kToUnderscore = " !@#$%^&*(/,.<>?:;'\"`";

// The current time in OPC UA form, without a trip through local time: pushes must be cheap.
int64_t NowUaTicks() {
  using namespace std::chrono;
  // OPC UA counts 100 ns steps from 1601, so the nanoseconds since 1970 are divided by 100 and
  // shifted by the ticks between the two epochs.
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 + kFileTicksUnixEpoch;
}

// Converting NaN or an out-of-range double to an integer is undefined, so these cases are settled
// before the cast. 1e12 gives 2147483647 and -3.7 gives -3.
int32_t Saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(v);  // toward zero
}

template <typename F>
bool Bind(const DynamicLibrary& lib, const char* name, F& out) {
  out = reinterpret_cast<F>(lib.Symbol(name));
  return out != nullptr;
}

}  // namespace

std::filesystem::path UaLibraryPath(const std::filesystem::path& folder) {
#if defined(_WIN32)
  return folder / "opc_ua3.dll";
#else
  return folder / "libopcua3.so";
#endif
}

// Works on code points, so a Cyrillic letter counts as one character. A leading digit is replaced
// by n, not prefixed with it: "3 Ввод" becomes "n_Vvod". Characters that are neither Cyrillic
// letters nor in kToUnderscore pass through unchanged.
std::string TranslitToLatin(std::string_view utf8) {
  std::vector<char32_t> cps = CodePoints(utf8);
  std::string out;
  for (size_t k = 0; k < cps.size(); ++k) {
    char32_t cp = cps[k];
    if (k == 0 && cp >= U'0' && cp <= U'9') cp = U'n';
    bool lower = false;
    int cyr = CyrillicIndex(cp, lower);
    if (cyr >= 0) {
      char latin = kLatinOfCyrillic[static_cast<size_t>(cyr)];
      out.push_back(lower ? static_cast<char>(latin - 'A' + 'a') : latin);
    } else if (cp < 0x80 && kToUnderscore.find(static_cast<char>(cp)) != std::string_view::npos) {
      out.push_back('_');
    } else {
      AppendUtf8(out, cp);
    }
  }
  return out;
}

// Writes one byte per code point, not UTF-8; anything above U+00FF becomes an underscore. The
// result has at most 99 bytes, so a copy in a zeroed kNameBuffer array keeps its terminating zero.
std::string UaNameBytes(std::string_view utf8) {
  std::string out;
  for (char32_t cp : CodePoints(utf8)) {
    if (out.size() >= kNameBuffer - 1) break;
    out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '_');
  }
  return out;
}

int32_t UaTypeOfVarType(uint16_t varType) {
  if (varType == kVtDate) return kUaDateTime;
  if (varType == kVtBool) return kUaBoolean;
  return kUaDouble;
}

int64_t DateTimeToUaTicks(TDateTime local) { return LocalDateTimeToUtcTicks(local); }

// Numbers the tags by meter, then by catalogue slot, starting at 5, and returns the last number
// given, or 4 when there was none. One meter with the two special slots and three named parameters
// gets 5 to 9. The numbers shift when meters or parameters change, so they hold only until the
// next call.
int32_t AssignUaTagNumbers(Tables& tables) {
  auto cat = tables.catalogue.Get();
  ValueStore::ShapeEditor ed(tables.store);
  int32_t counter = 4;
  for (int32_t m = 1; m <= tables.MeterCount; ++m) {
    for (int32_t k = 0; k < kCatalogueSlots; ++k) {
      int32_t item = ItemNumbers::Meter(m, k);
      // Leaving the loop, not just skipping the slot, relies on a meter's item numbers rising with
      // `k`.
      if (item >= ed.Size()) break;
      const bool special = k == cat->Opros_DEV || k == cat->Date_Last_opros;
      // These two slots get a tag for each meter, whatever its parameter list says.
      const bool tagged = special || (!(*cat)[k].Name.empty() && tables.MeterHasParam(m, k));
      if (!tagged && !ed.Has(item)) continue;  // no slot, so no tag either
      TIndent& d = ed.Indent(item);
      if (k == cat->Opros_DEV) {
        d.OPC_UA_nomer_tag = ++counter;
        d.vtDataType_OPC_UA = kVtBool;
        d.Name = "Opros_DEV";
      } else if (k == cat->Date_Last_opros) {
        d.OPC_UA_nomer_tag = ++counter;
        d.vtDataType_OPC_UA = kVtDate;
        d.Name = "Date_Last_opros";
      } else if (!(*cat)[k].Name.empty()) {
        if (tables.MeterHasParam(m, k)) {
          d.OPC_UA_nomer_tag = ++counter;
          d.vtDataType_OPC_UA = k == 0 ? kVtBool : kVtDouble;
          d.NomerPC = m;
        } else {
          // The meter no longer has this parameter. Zero makes the pushes ignore the item and
          // keeps an old number from pointing at another variable.
          d.OPC_UA_nomer_tag = 0;
        }
      }
    }
  }
  return counter;
}

OpcUaBinding::OpcUaBinding(Tables& tables, std::filesystem::path programFolder, ThreadMeterAccess threadMeters, Log log,
                           std::chrono::milliseconds listenRetry)
    : tables_(tables), programFolder_(std::move(programFolder)), threadMeters_(std::move(threadMeters)),
      log_(std::move(log)), listenRetry_(listenRetry) {}

OpcUaBinding::~OpcUaBinding() {
  StopOpcUaServer();
  if (thread_.joinable()) thread_.join();
  OpcUaBinding* self = this;
  // Cleared only if it still points here, so a binding started later keeps its place.
  g_current.compare_exchange_strong(self, nullptr);
}

// A failed library load sets `offForRun_`, which turns the server off even though the settings
// enable it.
bool OpcUaBinding::Enabled() const { return tables_.opcUa.Enabled && !offForRun_.load(); }

bool OpcUaBinding::LoadOpcUaLibrary(const std::filesystem::path& folder) {
  if (running_.load() || thread_.joinable()) return true;  // a serving library is never swapped
  std::unique_lock lock(libraryLock_);
  // Entry points are collected in a local copy and reach `fn_` only when the required ones are all
  // found, so `fn_` never holds a partial set.
  UaFunctions f;
  bool ok = library_.Open(UaLibraryPath(folder));
  if (ok) {
    ok = Bind(library_, "DLL_add", f.DLL_add) && Bind(library_, "UA_ServerNetworkLayerTCP_dll", f.UA_ServerNetworkLayerTCP_dll) &&
         Bind(library_, "setrunning_bool", f.setrunning_bool) && Bind(library_, "getrunning_bool", f.getrunning_bool) &&
         Bind(library_, "add_new_group", f.add_new_group) && Bind(library_, "Add_new_perem", f.Add_new_perem) &&
         Bind(library_, "Add_All_perem_to_serv", f.Add_All_perem_to_serv) &&
         Bind(library_, "Set_new_val_to_perem", f.Set_new_val_to_perem) &&
         Bind(library_, "get_int32_valwrite_by_index", f.get_int32_valwrite_by_index) &&
         Bind(library_, "get_double_valwrite_by_index", f.get_double_valwrite_by_index) &&
         Bind(library_, "get_bool_valwrite_by_index", f.get_bool_valwrite_by_index) &&
         Bind(library_, "Set_new_quality_to_perem", f.Set_new_quality_to_perem) &&
         Bind(library_, "create_din_arrays", f.create_din_arrays);
    if (!ok) lastError_ = "an entry point is missing in " + UaLibraryPath(folder).string();
    // This entry point is optional: without it the pointer stays null and the start skips the
    // security options.
    if (ok) Bind(library_, "set_security_options", f.set_security_options);
  } else {
    lastError_ = library_.Error();
  }
  if (!ok) {
    library_.Close();
    fn_ = UaFunctions{};
    offForRun_.store(true);
    return false;
  }
  fn_ = f;
  return true;
}

void OpcUaBinding::StartOpcUaServer() {
  if (!Enabled() || running_.load()) return;
  if (thread_.joinable()) thread_.join();  // a previous server thread has finished its unload
  // Must follow the join above. While `thread_` is joinable the loader returns true without
  // loading, yet a finished thread has already cleared `fn_`.
  if (!LoadOpcUaLibrary(programFolder_)) return;
  if (!fn_.create_din_arrays) return;

  const int32_t meters = tables_.MeterCount;
  const int32_t last = AssignUaTagNumbers(tables_);
  // Sized from the last tag and the meter count before anything is added. With one meter and tags
  // 5 to 9 the call is (12, 5).
  fn_.create_din_arrays(last + 3, meters + 4);

  // Slot 0 stays unused, slots 1 to `meters` belong to the meters and the next one to the lifebit
  // group. With two meters there are six slots, and lifebit has slot 3 and id kUaGroupBase + 3.
  groups_.assign(static_cast<size_t>(meters) + 4, {});
  auto addGroup = [&](size_t slot, const std::string& name, int32_t id) {
    groups_[slot] = {TranslitToLatin(name), {}, id};
    std::string bytes = UaNameBytes(groups_[slot].Name);
    char buffer[kNameBuffer] = {};
    std::copy(bytes.begin(), bytes.end(), buffer);
    fn_.add_new_group(static_cast<int32_t>(bytes.size()), id, buffer, static_cast<int32_t>(kNameBuffer));
  };
  for (int32_t i = 1; i <= meters; ++i) addGroup(static_cast<size_t>(i), tables_.SET4TM_Array.at(static_cast<size_t>(i)).Name, kUaGroupBase + i);
  addGroup(static_cast<size_t>(meters) + 1, "lifebit", kUaGroupBase + 1 + meters);

  auto addVariable = [&](const std::string& name, int32_t tag, int32_t type, int32_t group, bool writable) {
    std::string bytes = UaNameBytes(TranslitToLatin(name));
    char buffer[kNameBuffer] = {};
    std::copy(bytes.begin(), bytes.end(), buffer);
    fn_.Add_new_perem(static_cast<int32_t>(bytes.size()), tag, type, group, 1, writable ? 1 : 0, buffer,
                      static_cast<int32_t>(kNameBuffer));
  };
  {
    auto cat = tables_.catalogue.Get();
    ValueStore::Reader r(tables_.store);
    for (int32_t j = 1; j <= meters; ++j) {
      for (int32_t k = 0; k < kCatalogueSlots; ++k) {
        int32_t item = ItemNumbers::Meter(j, k);
        if (!r.Contains(item)) break;
        const bool perMeter = k == cat->Opros_DEV || k == cat->Date_Last_opros;
        // Repeats the choice made in AssignUaTagNumbers; the two must stay in step, or a numbered
        // item would have no variable in the library.
        if (!perMeter && ((*cat)[k].Name.empty() || !tables_.MeterHasParam(j, k))) continue;
        const TIndent& d = r.Indent(item);
        if (d.OPC_UA_nomer_tag <= 0) continue;
        int32_t type = d.vtDataType_OPC_UA == kVtBool ? kUaBoolean : d.vtDataType_OPC_UA == kVtDate ? kUaDateTime : kUaDouble;
        // Only Opros_DEV takes writes: any other variable would accept a value that changes nothing.
        bool writable = tables_.opcUa.WritesAllowed && k == cat->Opros_DEV;
        // The per-meter slots take the fixed name stored by AssignUaTagNumbers, the others their
        // catalogue name.
        addVariable(perMeter ? static_cast<const std::string&>(d.Name) : (*cat)[k].Name, d.OPC_UA_nomer_tag, type, kUaGroupBase + j, writable);
      }
    }
  }
  addVariable("lifebit", ItemNumbers::kLifebit, kUaInt32, kUaGroupBase + 1 + meters, false);

  // The server's certificate lives in the program's folder; a plain password only where cnf.ini allows it.
  if (fn_.set_security_options) {
    const std::u8string folder = programFolder_.u8string();
    fn_.set_security_options(reinterpret_cast<const char*>(folder.data()), static_cast<int32_t>(folder.size()),
                             tables_.settings.OPC_UA_allow_plain_password ? 1 : 0);
  }

  // The credentials: user name, then at once the password, together at most 100 bytes.
  const OpcUaSettings& s = tables_.opcUa;
  // The user name takes its bytes first and the password gets what is left: a name of 30 bytes
  // leaves 70. The library is given both lengths, since nothing separates the two in the buffer.
  std::string user = s.UserName.substr(0, kNameBuffer);
  std::string password = s.Password.substr(0, kNameBuffer - user.size());
  // Set before the thread starts, because a client's write may call back as soon as the server
  // runs.
  g_current.store(this);
  running_.store(true);  // before the thread starts, so a quick stop is never lost
  // The settings are passed by value, so the thread does not read `tables_.opcUa` while it may be
  // changing.
  thread_ = std::thread(&OpcUaBinding::OPCUAThreadExecute, this, s.Port, s.PasswordAccess, user + password,
                        static_cast<int32_t>(user.size()), static_cast<int32_t>(password.size()));
}

// Body of the server thread. The library call returns when the server has ended or could not
// start; only kUaCannotListen leads to another attempt. On the way out the thread unloads the
// library itself.
void OpcUaBinding::OPCUAThreadExecute(int32_t port, bool passwordAccess, std::string credentials, int32_t userLength,
                                      int32_t passwordLength) {
  char buffer[kNameBuffer] = {};
  std::copy(credentials.begin(), credentials.end(), buffer);
  // Rounded up to whole seconds for the message: 1500 ms is shown as 2.
  const std::string seconds = std::to_string((listenRetry_.count() + 999) / 1000);
  for (bool told = false;;) {
    const int32_t result = fn_.UA_ServerNetworkLayerTCP_dll(port, passwordAccess ? 1 : 0, userLength, passwordLength,
                                                            &OpcUaBinding::UaWriteCallback, buffer,
                                                            static_cast<int32_t>(kNameBuffer));
    if (result != kUaCannotListen) {
      if (result != 0 && log_) log_("OPC UA: сервер не запущен (код " + std::to_string(result) + ")");
      break;
    }
    // Another program holds the port, or the last run's socket lingers: say so once and try
    // again until the port is free, while polling goes on.
    if (!told && log_)
      log_("OPC UA: порт " + std::to_string(port) + " занят, сервер не слушает; новая попытка каждые " + seconds + " с");
    told = true;
    std::unique_lock lock(retryLock_);
    // True means that a stop was asked for, which ends the wait early; false means the interval
    // has passed and the port is tried again.
    if (stopped_.wait_for(lock, listenRetry_, [this] { return !running_.load(); })) break;
  }
  std::fill(std::begin(buffer), std::end(buffer), '\0');
  // Cleared before unloading, so that pushes arriving from now on do nothing.
  running_.store(false);
  Unload();
}

void OpcUaBinding::Unload() {
  std::unique_lock lock(libraryLock_);  // waits for pushes that are inside the library
  fn_ = UaFunctions{};
  library_.Close();
}

void OpcUaBinding::StopOpcUaServer() {
  {
    // The shared lock keeps the library loaded during the call. It has to be released before the
    // join below, because the server thread needs the exclusive lock in Unload to finish.
    std::shared_lock lock(libraryLock_);
    if (running_.load() && fn_.setrunning_bool) fn_.setrunning_bool(0);
    running_.store(false);
  }
  {
    std::lock_guard lock(retryLock_);  // a thread between its look at the flag and its wait sees it
  }
  stopped_.notify_all();
  // Once this returns, the library is unloaded too. StopOpcUaServer must not run on the server
  // thread, for instance from a write callback, as a thread cannot join itself.
  if (thread_.joinable()) thread_.join();
}

int32_t OpcUaBinding::UaWriteCallback(int32_t index) {
  OpcUaBinding* self = g_current.load();
  if (!self) return 0;
  // Runs inside the library's server loop: the library is loaded throughout.
  int32_t i = self->fn_.get_int32_valwrite_by_index(index);
  double d = self->fn_.get_double_valwrite_by_index(index);
  self->fn_.get_bool_valwrite_by_index(index);
  self->ApplyUaWrite(index, i, d);
  return 0;
}

// Finds the meter whose Opros_DEV item carries the tag and changes its copy through
// `threadMeters_`. A tag of another variable matches nothing and the write is ignored.
void OpcUaBinding::ApplyUaWrite(int32_t tag, int32_t intValue, double /*doubleValue*/) {
  int32_t thread = 0, place = 0;
  bool found = false;
  {
    auto cat = tables_.catalogue.Get();
    ValueStore::Reader r(tables_.store);
    for (int32_t m = 1; m <= tables_.MeterCount; ++m) {
      int32_t item = ItemNumbers::Meter(m, cat->Opros_DEV);
      if (!r.Contains(item) || r.Indent(item).OPC_UA_nomer_tag != tag) continue;
      found = true;  // the last match wins
      thread = r.Indent(item).Nomer_Th;
      place = r.Indent(item).NomerPC_in_thread;
    }
  }
  // Thread and place count from 1, so zero means that the meter is not assigned to a thread.
  if (!found || thread < 1 || place < 1 || !threadMeters_) return;
  threadMeters_(thread, place, [intValue](TSET4TM& copy) {
    if (copy.Zapret_Avto_Opros) return;  // polled on request only
    // Writing 0 sets the flag and writing 1 clears it.
    copy.Zapret_opros_from_OPC = intValue < 1;
  });
}

// Already true while the server thread is still waiting for its port, since `running_` is set
// before the thread starts.
bool OpcUaBinding::Active() const { return Enabled() && running_.load(); }

// Items without a tag are left out before the clock or the lock is touched. The value goes out
// twice, as a saturated integer and as a double, along with its type.
void OpcUaBinding::PushValue(const TIndent& item, double value) {
  int32_t tag = item.OPC_UA_nomer_tag;
  if (tag <= 0) return;
  int64_t now = NowUaTicks();
  int32_t type = UaTypeOfVarType(item.vtDataType);
  // A date travels as UTC days, so the library needs no time zone.
  double carried = type == kUaDateTime ? static_cast<double>(DateTimeToUaTicks(value)) / static_cast<double>(kFileTicksPerDay) - static_cast<double>(kDaysFrom1601To1899) : value;
  // Pushes from several threads may hold this lock together. `running_` and the pointer are tested
  // under it, because Unload may have cleared them while the push was waiting.
  std::shared_lock lock(libraryLock_);
  if (running_.load() && fn_.Set_new_val_to_perem) fn_.Set_new_val_to_perem(type, tag, Saturate(value), carried, 0, now, now);
}

// Changes only the quality and its time stamps; no value is passed.
void OpcUaBinding::PushBad(const TIndent& item) {
  int32_t tag = item.OPC_UA_nomer_tag;
  if (tag <= 0) return;
  int64_t now = NowUaTicks();
  std::shared_lock lock(libraryLock_);
  if (running_.load() && fn_.Set_new_quality_to_perem) fn_.Set_new_quality_to_perem(tag, kUaQualityBad, now, now);
}

// Uses the fixed tag under which the start registered lifebit, so no item from the store is
// needed. A `second` of 59.9 goes out as the integer 59.
void OpcUaBinding::PushLifebit(double second) {
  int64_t now = NowUaTicks();
  std::shared_lock lock(libraryLock_);
  if (running_.load() && fn_.Set_new_val_to_perem)
    fn_.Set_new_val_to_perem(kUaInt32, ItemNumbers::kLifebit, Saturate(second), second, 0, now, now);
}

}  // namespace orv

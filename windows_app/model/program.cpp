#include "windows_app/model/program.h"

#include <utility>

#include "core/archives/hda_config_xml.h"
#include "core/gsm_modems.h"
#include "core/meter_list_file.h"
#include "core/settings.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "core/polling/poll_thread.h"
#include "core/polling/value_files.h"
#include "core/protocol/text_lines.h"
#include "windows_app/model/config_file_messages.h"
#include "windows_app/model/poll_groups.h"

namespace orv::app {
namespace fs = std::filesystem;

bool IsConfiguratorMode(const fs::path& programDir) {
  std::error_code ec;
  return fs::exists(programDir / kConfiguratorMarker, ec);
}

Program::Program(fs::path programDir, bool configuratorMode, Clock& clock, const std::string& listenAddress)
    : dir_(std::move(programDir)), configuratorMode_(configuratorMode), clock_(clock),
      channels_(loop_, listenAddress), clientMode_(loop_, clock_, listenAddress),
      reserve_(tables_, dispatch_, clock_,
               ReserveLinkOptions{.reservIni = dir_ / "reserv.ini", .logFile = dir_ / "reserv.txt", .bindAddress = listenAddress, .timings = {}}),
      places_(ArchivePlacesFor(Host::WindowsProgram, dir_)) {
  // The converters of TCP client mode and the tools of transparent channels are read as their
  // bytes arrive, not when a window timer comes round: a line waits for its answer on them.
  loop_.StartThread();
  ua_ = std::make_unique<OpcUaBinding>(
      tables_, dir_,
      [this](int32_t th, int32_t place, const std::function<void(TSET4TM&)>& change) {
        TOpros_device* t = engine_ ? engine_->Thread(th) : nullptr;
        if (t && place >= 1 && place <= t->Kol_Devices_In_Thread) change(t->Meter(place));
      },
      [this](const std::string& text) { LogException(text, "EOpcUa"); });
  archives_ = std::make_unique<ArchiveDownloads>(places_);
  PollingHost host;
  host.host = Host::WindowsProgram;
  host.dispatcher = &dispatch_;
  host.clock = &clock_;
  host.ua = ua_.get();
  host.archives = archives_.get();
  host.grid = &grid_;
  host.dataDir = dir_;
  host.logDir = dir_;
  host.startOpcUaServer = [this](Tables&) { ua_->StartOpcUaServer(); };
  host.stopOpcUaServer = [this](Tables&) { ua_->StopOpcUaServer(); };
  // The listeners open and close with polling, so in configurator mode, where polling does not
  // start by itself, none of them listens.
  host.reserve = &reserve_;
  host.transparent = &channels_;
  host.clientMode = &clientMode_;
  host.reachModems = true;  // this program talks to the modems on its lines
  host.logProblem = [this](const std::string& text) { LogException(text, "EPolling"); };
  engine_ = std::make_unique<PollingEngine>(tables_, host);
  webHandler_ = std::make_unique<PublicWebHandler>(tables_, dir_ / "web");
}

Program::~Program() {
  if (web_) web_->Stop();
  engine_->StopPolling();
}

void Program::Create() {
  // Before anything is read: a write cut short by a kill must not leave its copy for ever.
  RemoveStaleTemporaryFiles(places_);
  std::vector<std::string> problems;
  try {
    LoadMeterListFile(dir_ / "SET4TM.cfg", tables_);
  } catch (const MeterListError& e) {
    // A broken list: start without it, say so, and never write over it unseen.
    LogException(e.what(), "MeterListError");
    meterListDamaged_ = true;
    problems.push_back(MeterListErrorText(dir_ / "SET4TM.cfg", e.problem()) +
                       "\nСчетчики из этого файла не загружены. Файл оставлен как есть; перед первой записью списка "
                       "счетчиков он будет сохранен рядом под именем «SET4TM.cfg.bad».");
  }
  LoadGsmModemFile(dir_ / "SET4TM.gsm", tables_.GsmModems);  // missing: no modems
  const GroupsFileProblem groups = LoadGroupsFile(dir_ / "SET4TM.gr", tables_);
  groupsOnDisk_ = GroupsFileText(tables_);
  if (groups) {
    // The groups before the fault are used; the file stays as it is until the user changes them.
    LogException("SET4TM.gr could not be read at line " + std::to_string(groups.line) + "; it is kept as it is", "EGroupFile");
    groupsFileDamaged_ = true;
    problems.push_back(GroupsFileErrorText(dir_ / "SET4TM.gr", groups) + "\nЗагружено групп, прочитанных до ошибки: " +
                       std::to_string(groups.groupsKept) +
                       ". Файл оставлен как есть и не будет перезаписан, пока группы опроса не изменены; перед записью "
                       "измененных групп он будет сохранен рядом под именем «SET4TM.gr.bad».");
  }
  TextProblem cnfProblem;
  tables_.settings = Settings::Load(dir_ / "cnf.ini", Host::WindowsProgram, &cnfProblem);
  separator_ = ";";
  if (cnfProblem) {
    LogException("cnf.ini is no windows-1251 text", "ESettingsFile");
    problems.push_back(SettingsFileErrorText(dir_ / "cnf.ini", cnfProblem) +
                       "\nНастройки взяты по умолчанию. Файл оставлен как есть; перед первой записью настроек он будет "
                       "сохранен рядом под именем «cnf.ini.bad».");
  }
  for (const auto& p : problems) startupMessage_ += (startupMessage_.empty() ? "" : "\n\n") + p;
  startupToldPending_ = !startupMessage_.empty();
  ua_->LoadOpcUaLibrary(dir_);  // without the library OPC UA is off for this run
  if (tables_.settings.Eday_opros_one_raz) LoadDailyEnergyFile(dir_ / "E.val", tables_);
  LoadValuesFile(dir_ / "SET4TM.val", tables_);
  RebuildCatalogue();
  if (tables_.MeterCount > 0 && !configuratorMode_) {
    if (std::string refused = BeginPolling(true); !refused.empty()) LogException(refused, "EPolling");
  }
  if (tables_.MeterCount > 0) SelectListIndex(0);
}

std::string Program::TakeStartupMessage() {
  startupToldPending_ = false;
  return std::exchange(startupMessage_, {});
}

void Program::ReloadSettings() {
  tables_.settings = Settings::Load(dir_ / "cnf.ini", Host::WindowsProgram);
  separator_ = ";";
}

void Program::RebuildCatalogue() {
  tables_.catalogue.Rebuild({tables_.settings.Group_Read_P_I_U, tables_.settings.P_S_Q_kVt});
}

std::string Program::SaveOnClose() {
  std::string told;
  auto notWritten = [&](ListFile list, const char* name, bool changed) {
    const std::string text = NotWrittenAtExitText(list, dir_ / name);
    LogException(text, "EListFile");
    if (changed) told += (told.empty() ? "" : "\n\n") + text;
  };
  // The meter and modem lists are written here only when their last save failed.
  if (unsaved_[static_cast<size_t>(ListFile::Meters)] && !WriteMeterList()) notWritten(ListFile::Meters, "SET4TM.cfg", true);
  if (unsaved_[static_cast<size_t>(ListFile::Modems)] && !WriteModemList()) notWritten(ListFile::Modems, "SET4TM.gsm", true);
  // Groups the file holds already lose nothing when it cannot be written again.
  if (!WriteGroups(nullptr)) notWritten(ListFile::Groups, "SET4TM.gr", GroupsFileText(tables_) != groupsOnDisk_);
  SaveValuesFile(dir_ / "SET4TM.val", tables_);
  if (tables_.settings.Eday_opros_one_raz) SaveDailyEnergyFile(dir_ / "E.val", tables_);
  return told;
}

void Program::LogException(const std::string& message, const std::string& className) {
  try {
    AppendLineToFile(ExceptionLogLine(clock_.NowLocal(), message, className), dir_ / "error_set4.log");
  } catch (...) {
  }
}

std::vector<std::string> Program::ListLines() const { return MeterListLines(tables_, tables_.GsmModems.ListLines()); }

void Program::SelectListIndex(int32_t index) {
  const ListEntry e = EntryAt(index);
  if (e.kind == ListEntry::Kind::Meter) {
    selectedMeter_ = e.number;
    selectedModem_ = 0;
    rows_ = MeterGridRows(tables_, e.number);
    grid_.Show(e.number);
  } else if (e.kind == ListEntry::Kind::Modem) {
    selectedMeter_ = 0;
    selectedModem_ = e.number;
    rows_.clear();
    grid_.Show(0);
  }
}

// The modem status grid's row 0 is the header; the list view shows it as its column titles.
size_t Program::GridRowCount() const {
  return selectedModem_ > 0 ? tables_.GsmModems.StatusGrid(selectedModem_).size() - 1 : rows_.size();
}

std::string Program::GridHeaderText(int column) const {
  if (selectedModem_ > 0) return tables_.GsmModems.StatusGrid(selectedModem_).at(0).at(static_cast<size_t>(column));
  return GridHeader(column);
}

std::string Program::GridText(size_t row, int column) const {
  if (selectedModem_ > 0) {
    // Refreshed with the grid: the status texts change while the line dials and polls.
    const auto grid = tables_.GsmModems.StatusGrid(selectedModem_);
    return row + 1 < grid.size() && column >= 0 && column < static_cast<int>(grid[row + 1].size())
               ? grid[row + 1][static_cast<size_t>(column)]
               : std::string();
  }
  if (row >= rows_.size()) return {};
  ValueStore::Reader r(tables_.store);
  return GridCell(r, grid_, selectedMeter_, rows_[row], column);
}

std::string Program::BeginPolling(bool active) {
  if (active) {
    grid_.Show(selectedMeter_);  // answers of an earlier run name the rows of its poll lists
    if (std::string refused = engine_->StartPolling(); !refused.empty()) return refused;
    std::vector<std::string> changes;
    WriteHdaConfigXml(tables_, HdaConfigXmlPath(dir_), &changes);
    for (const std::string& line : changes) LogException(line, "EPolling");
    const Settings& s = tables_.settings;
    timers_.latchMs = s.Inteval_Zasch >= 1 ? s.Inteval_Zasch * 1000 : 0;
    timers_.averaging = s.Calc_PQ_avg;
    timers_.sqlExportMs = s.Arch_To_bd_SQL ? std::max(1, s.Interval_arch) * 60000 : 0;
    if (s.UseWebServer) StartWebServer();
  } else {
    engine_->StopPolling();
    timers_.sqlExportMs = 0;  // latching and averaging go on ticking; with no thread they only mark the time
  }
  if (selectedMeter_ > 0) rows_ = MeterGridRows(tables_, selectedMeter_);
  return {};
}

void Program::StartWebServer() {
  const int32_t port = tables_.settings.Port_WebServ;
  if (port < 1 || port > 65535) return;  // such a port cannot be served: the server stays off
  if (web_ && webPort_ == port) return;
  if (web_) web_->Stop();
  web_ = std::make_unique<HttpServer>(*webHandler_, HttpServerOptions{.bindAttempts = 1});
  if (web_->Start("0.0.0.0", static_cast<uint16_t>(port))) {
    web_.reset();
    webPort_ = 0;
    return;
  }
  webPort_ = web_->Port();
}

uint16_t Program::WebPort() const { return web_ ? webPort_ : 0; }

void Program::MainTick() { engine_->ProcessMainTick(); }

void Program::LatchTick() {
  Requests().LatchAll();
  MarkTimeFixPar(tables_, clock_.NowLocal());
}

void Program::AveragingTick() {
  const Settings& s = tables_.settings;
  if (s.Time_Integr_PQ_avg <= 0) return;
  const CivilDateTime c = DecodeDateTime(clock_.NowLocal());
  if (c.minute % s.Time_Integr_PQ_avg != 0 || c.second != 0) return;
  engine_->PQ_Begin();
  MarkTimeFixPar(tables_, clock_.NowLocal());
}

void Program::ProfileTick() {
  const ProfileTimerActions a = profileTimer_.Tick(tables_.settings, clock_.NowLocal());
  if (a.syncClocks) Requests().SyncClocksAll();
  if (a.AnyProfiles()) {
    ProfileOfAllMeters(1);
    ProfileOfAllMeters(2);
  }
}

void Program::ProfileOfAllMeters(int k) {
  Requests().ProfileAll(k);
  if (k == 1) WriteHdaConfigXml(tables_, HdaConfigXmlPath(dir_));
}

void Program::SqlExportTick() {
  if (tables_.settings.Arch_To_bd_SQL) ExportValuesToSql(places_, tables_, clock_.NowLocal());
}

bool Program::SaveMeterList() { return Saved(ListFile::Meters, WriteMeterList()); }
bool Program::SaveModemList() { return Saved(ListFile::Modems, WriteModemList()); }
bool Program::SaveGroups(std::string* told) { return Saved(ListFile::Groups, WriteGroups(told)); }

bool Program::Saved(ListFile list, bool written) {
  unsaved_[static_cast<size_t>(list)] = !written;
  // What a message promised to write at the next save.
  for (ListFile other : {ListFile::Meters, ListFile::Modems, ListFile::Groups}) {
    bool& pending = unsaved_[static_cast<size_t>(other)];
    if (other == list || !pending) continue;
    pending = !(other == ListFile::Meters ? WriteMeterList() : other == ListFile::Modems ? WriteModemList() : WriteGroups(nullptr));
  }
  return written;
}

bool Program::WriteMeterList() {
  const fs::path file = dir_ / "SET4TM.cfg";
  if (meterListDamaged_) {
    if (startupToldPending_) return false;
    if (platform::KeepDamagedCopy(file)) {
      LogException("SET4TM.cfg could not be kept as SET4TM.cfg.bad; it is not written", "EMeterListFile");
      return false;
    }
    meterListDamaged_ = false;
  }
  return SaveMeterListFile(file, tables_);
}

bool Program::WriteModemList() { return SaveGsmModemFile(dir_ / "SET4TM.gsm", tables_.GsmModems); }

bool Program::WriteGroups(std::string* told) {
  const fs::path file = dir_ / "SET4TM.gr";
  fs::path copy;
  const std::string text = GroupsFileText(tables_);
  if (groupsFileDamaged_) {
    if (text == groupsOnDisk_) return true;  // nothing of the user's to write
    if (std::error_code ec = platform::KeepDamagedCopy(file, &copy)) {
      LogException("SET4TM.gr could not be kept as a copy; it is not written", "EGroupFile");
      if (told) *told = DamagedNotKeptText(ListFile::Groups, file, platform::ErrorText(ec));
      return false;
    }
  }
  if (!SaveGroupsFile(file, tables_)) {
    if (told) *told = NotWrittenText(ListFile::Groups, file);
    return false;
  }
  // A damaged file removed meanwhile left nothing to keep.
  if (groupsFileDamaged_ && told && !copy.empty()) *told = DamagedKeptText(ListFile::Groups, file, copy);
  groupsFileDamaged_ = false;
  groupsOnDisk_ = text;
  return true;
}

bool Program::SaveMeterListAs(const fs::path& file) {
  std::error_code ec;
  if (fs::equivalent(file, dir_ / "SET4TM.cfg", ec)) return SaveMeterList();
  return SaveMeterListFile(file, tables_);
}

std::string Program::OpenMeterList(const fs::path& file) {
  const auto bytes = platform::ReadWholeFile(file);
  if (!bytes) return "Файл «" + PathText(file) + "» не найден или не читается.";
  const bool polling = PollingActive();
  try {
    // The running lines poll the meters of the list in use: a list that cannot be read must
    // not stop them, so it is tried on a table of its own first.
    if (polling) {
      Tables trial;
      ParseMeterList(*bytes, trial);
    } else {
      ParseMeterList(*bytes, tables_);
    }
  } catch (const MeterListError& e) {
    return MeterListErrorText(file, e.problem()) + "\nСписок счетчиков не изменен.";
  }
  // Polling follows the list opened: lines left running would go on writing the old meters'
  // values under the numbers the new list gives to other meters.
  if (polling) {
    BeginPolling(false);
    ParseMeterList(*bytes, tables_);
  }
  selectedMeter_ = selectedModem_ = 0;
  rows_.clear();
  grid_.Show(0);
  if (tables_.MeterCount > 0) SelectListIndex(0);
  if (polling && tables_.MeterCount > 0) return BeginPolling(true);
  return {};
}

RemoteOutcome Program::ReadRemoteConfiguration(const RemoteEndpoint& endpoint, const std::string& password) {
  const fs::path file = dir_ / "SET4TM.cfg";
  if (meterListDamaged_) {
    if (std::error_code ec = platform::KeepDamagedCopy(file)) {
      RemoteOutcome refused;
      refused.error = true;
      refused.message = "Ошибка: файл «" + PathText(file) + "» не удалось сохранить как «SET4TM.cfg.bad» (" +
                        platform::ErrorText(ec) + "), поэтому он не заменен.";
      return refused;
    }
    meterListDamaged_ = false;
  }
  RemoteOutcome r = ReadRemoteConfig(endpoint, password, dir_, tables_);
  if (r.meterListDamaged) meterListDamaged_ = true;  // the user has just been told
  return r;
}

bool Program::SaveModemListAs(const fs::path& file) {
  std::error_code ec;
  if (fs::equivalent(file, dir_ / "SET4TM.gsm", ec)) return SaveModemList();
  return SaveGsmModemFile(file, tables_.GsmModems);
}

void Program::TransparentTableChanged() {
  if (PollingActive()) channels_.Open(tables_.TransparentChannels);  // closes the old listeners first
}

}  // namespace orv::app

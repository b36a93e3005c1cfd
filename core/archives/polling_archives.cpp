/*
 * Runs the archive downloads on a polling thread's own line. The download hooks go through
 * WithArchives, which builds a ThreadLink and a MeterArchives on the stack, passes them the
 * thread's current meter and drops both when the call ends, so only the places are kept between
 * calls. ThreadLink turns the downloads' requests into calls on the thread and picks the answer
 * shape expected for each frame. The SQL export takes its values from the tables and needs no
 * link.
 */
#include "core/archives/polling_archives.h"

#include "core/archives/hda_config_xml.h"
#include "core/archives/meter_archives.h"
#include "core/archives/sql_export.h"
#include "core/polling/poll_thread.h"
#include "core/polling/polling.h"
#include "core/protocol/exchange_log.h"
#include "platform/files.h"

namespace orv {

namespace {

// The answer an archive request gets, read from the request itself: a memory page the length
// asked for, a day's energy four registers, a month's maxima two records, the profile pointer
// the bytes the readers use. Anything else is judged by its address only.
AnswerShape ArchiveAnswerShape(const Bytes& frame) {
  // Byte 5 of a memory request is the length asked for, so 0x10 there expects exactly 16 bytes;
  // the size test comes first because a shorter frame has no such byte.
  if (frame.size() >= 6 && frame[1] == kReqReadMemory) return AnswerShape::Exactly(frame[5]);
  if (frame.size() >= 2 && frame[1] == 0x0A) return AnswerShape::Exactly(16);
  if (frame.size() >= 3 && frame[1] == kReqReadAux && frame[2] == 0x1C) return AnswerShape::AtLeast(16);
  if (frame.size() >= 3 && frame[1] == kReqReadAux && frame[2] == 0x04) return AnswerShape::AtLeast(7);
  return AnswerShape::Any();
}

// The downloads' view of a polling thread.
class ThreadLink final : public ArchiveLink {
 public:
  explicit ThreadLink(TOpros_device& t)
      : t_(t),
        log_(t.Engine().host().logDir / ExchangeLog::ThreadLogName(t.Number_of_Thread), t.Engine().clock()) {
    log_.Follow(t.Engine().tables().settings.Save_Obmen_v_File);
  }
  Bytes Exchange(const Bytes& frame) override { return t_.Exchange(frame, ArchiveAnswerShape(frame)); }
  Bytes ReceiveAgain() override { return t_.ReceiveAgain(); }
  bool Sleep(int ms) override { return t_.Sleep(ms); }
  bool OpenAndSetup() override { return t_.OpenAndSetup(); }
  bool PollingActive() const override { return t_.Engine().PollingActive() && !t_.Terminated(); }
  void Log(std::string_view text) override { log_.Line(text); }
  // Goes straight to the log's file with a time text in front, not through log_.Line as Log does.
  void Fault(std::string_view text) override { AppendLineToFile(log_.TimeText() + std::string(text), log_.File()); }
  void HandOver(int32_t p, int32_t place, double value) override { t_.HandOver(p, place, value); }
  void ClearLatchRequest() override { t_.Zach_PQ = false; }
  TDateTime Now() const override { return t_.Engine().clock().NowLocal(); }

 private:
  TOpros_device& t_;
  ExchangeLog log_;
};

template <typename F>
void WithArchives(TOpros_device& t, const ArchivePlaces& places, F&& f) {
  // The archives work through the link, so it is declared first and destroyed last.
  ThreadLink link(t);
  const auto catalogue = t.Engine().tables().catalogue.Get();  // one snapshot for the whole step
  MeterArchives archives(link, *catalogue, t.Engine().tables().settings, places);
  f(archives, t.Current());
}

}  // namespace

ArchivePlaces ArchivePlacesFor(Host host, const std::filesystem::path& programDir) {
  ArchivePlaces p;
  p.hdaDir = "HDA";
  p.programDir = programDir;
  p.workDir = ".";
  p.lineEnd = host == Host::WindowsProgram ? LineEnd::CrLf : LineEnd::Lf;
  return p;
}

void RemoveStaleTemporaryFiles(const ArchivePlaces& places) {
  platform::RemoveStaleTemporaries(places.programDir);
  platform::RemoveStaleTemporaries(SqlFolder(places));
  platform::RemoveStaleTemporaries(HdaConfigXmlPath(places.programDir).parent_path());
  // Profile files lie two levels down, in year and month folders; this is the one call that passes
  // true.
  platform::RemoveStaleTemporaries(places.programDir / "profils", true);
  platform::RemoveStaleTemporaries(places.workDir);
}

void ArchiveDownloads::ReadProfiles(TOpros_device& t) {
  t.Timeout_Profil = 10;
  t.Alarm = false;
  WithArchives(t, places_, [](MeterArchives& a, TSET4TM& m) { a.ReadProfiles(m); });
}

void ArchiveDownloads::ReadArchives(TOpros_device& t) {
  WithArchives(t, places_, [](MeterArchives& a, TSET4TM& m) { a.ReadArchives(m, false); });
}

void ArchiveDownloads::ReadLastSlice(TOpros_device& t) {
  WithArchives(t, places_, [](MeterArchives& a, TSET4TM& m) { a.ReadLastSlice(m, 1); });
}

// Takes the meter by its place in the line, not the thread's current one, and uses no link.
void ArchiveDownloads::ResetMeter(TOpros_device& t, int meterInLine) { MeterArchives::ResetMeter(t.Meter(meterInLine)); }

void ExportValuesToSql(const ArchivePlaces& places, const Tables& tables, TDateTime now) {
  // Meters count from 1. The hand-over follows the last record, so one run's records move
  // together; while the previous TI.TI2 is still there they stay in TI.TI$ and the next run adds
  // to them.
  for (int32_t m = 1; m <= tables.MeterCount; ++m) AppendMeterTIRecord(places, tables, m, now);
  HandOverTIFile(places);
}

}  // namespace orv

#pragma once
// The archive downloads plugged into polling: the meter poll calls these hooks, which run the
// downloads for the meter the thread is serving, on the thread's own line.
#include "core/archives/hda_csv.h"
#include "core/polling/archive_hooks.h"
#include "core/settings.h"

namespace orv {

class Tables;

// Where a host keeps its archive files: history CSV files in "HDA" below the working directory,
// profile and SQL folders below the program's (or the service's) directory.
ArchivePlaces ArchivePlacesFor(Host host, const std::filesystem::path& programDir);

// Start-up: removes the temporary files that a run which ended during a file write (a crash, a
// kill -9) left beside the data files: in the program folder (settings, meter list, value files:
// a copy of cnf.ini holds the web password), its SQL, HDA and profils folders and the folder of
// the profile all-records files.
void RemoveStaleTemporaryFiles(const ArchivePlaces& places);

// One object serves every polling thread; each call works on the calling thread's meter copy.
class ArchiveDownloads final : public ArchiveHooks {
 public:
  explicit ArchiveDownloads(ArchivePlaces places) : places_(std::move(places)) {}
  void ReadProfiles(TOpros_device& thread) override;
  void ReadArchives(TOpros_device& thread) override;
  void ReadLastSlice(TOpros_device& thread) override;
  void ResetMeter(TOpros_device& thread, int meterInLine) override;

 private:
  ArchivePlaces places_;
};

// The SQL export timer's work: a record of every meter's current values, then the hand-over.
void ExportValuesToSql(const ArchivePlaces& places, const Tables& tables, TDateTime now);

}  // namespace orv

#pragma once
// The one process-wide historian behind every server object: the items loaded from the
// configuration file, the browse tree, the server status, and the dispatch of synchronous,
// queued and subscribed requests to the items. One recursive lock serialises all item work.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "core/clock.h"
#include "opc_hda/engine/item.h"
#include "opc_hda/server/browse_tree.h"
#include "opc_hda/server/transaction.h"
#include "opc_hda/server/workers.h"

namespace orv::hda {

namespace state {
constexpr uint32_t kUp = 1, kDown = 2, kIndeterminate = 3;
}

inline constexpr uint32_t kMaxReturnValues = 200000;
inline constexpr int64_t kSubscriptionTick = 100 * kTicksPerMs;

struct VersionInfo {
  std::string vendor = "Unknown";
  uint16_t major = 0, minor = 0, build = 0;
};
// The version from the four parts of a file version (low 8 bits of each are used); a build below
// 256 with a revision of 1 to 99 reports build × 100 + revision.
VersionInfo VersionFromFileVersion(const uint16_t parts[4], std::string description);

struct HistorianOptions {
  std::filesystem::path configFile;  // "<program>.config.xml" beside the program
  std::filesystem::path dataFolder;  // where the items' data files lie
  const Clock* clock = &SystemClock::Instance();
  VersionInfo version;
  std::string userName;
  bool playbackThread = true;  // false: tests drive OnPlaybackTick themselves
};

// Parses an XML file into `doc`; its root element, or null when the file is missing, does not
// parse or has no element.
boost::property_tree::ptree* LoadXmlRoot(const std::filesystem::path& file, boost::property_tree::ptree& doc);

struct HistorianStatus {
  uint32_t state = state::kDown;
  FileTime now = 0, startTime = 0;
  VersionInfo version;
};

// Browse types.
namespace browse {
constexpr uint32_t kBranch = 1, kLeaf = 2, kFlat = 3, kItems = 4;
}

class COpcHdaHistorian {
 public:
  explicit COpcHdaHistorian(HistorianOptions options);
  ~COpcHdaHistorian();
  COpcHdaHistorian(const COpcHdaHistorian&) = delete;
  COpcHdaHistorian& operator=(const COpcHdaHistorian&) = delete;

  bool Start();
  void Stop();
  bool LoadConfig(const std::filesystem::path& file);
  bool RegisterItems();
  void UnregisterItems();
  void ClearMaps();
  bool WriteConfig() { return false; }  // the configuration is never written back

  HistorianStatus GetStatus();
  uint32_t State();
  FileTime Now() const { return FileTimeOf(options_.clock->Now()); }
  const Clock& GetClock() const { return *options_.clock; }
  std::recursive_mutex& Lock() { return lock_; }

  // One item per ID (null where none has it), exact and case-sensitive.
  std::vector<COpcHdaItem*> LookupItems(std::span<const std::string> ids);
  const std::vector<std::string>& ItemIds() const { return itemIds_; }

  // One-item requests; a null item gives kInvalidHandle.
  int32_t ReadRaw(FileTime start, FileTime end, uint32_t numValues, bool bounds, uint32_t skip, COpcHdaItem* item,
                  ItemValues& out);
  int32_t ReadProcessed(FileTime start, FileTime end, int64_t interval, uint32_t aggregate, COpcHdaItem* item,
                        ItemValues& out);
  int32_t ReadAtTime(std::span<const FileTime> times, COpcHdaItem* item, ItemValues& out);
  int32_t ReadModified(FileTime start, FileTime end, uint32_t numValues, uint32_t skip, COpcHdaItem* item,
                       std::vector<ModifiedEntry>& out);
  int32_t ReadAttribute(FileTime start, FileTime end, COpcHdaItem* item, uint32_t attributeId, AttributeValues& out);
  int32_t ReadAnnotations(FileTime start, FileTime end, COpcHdaItem* item, std::vector<Annotation>& out);
  int32_t DeleteRaw(FileTime start, FileTime end, COpcHdaItem* item);
  // One result per entry; true when any failed. Values and qualities are empty for deletes.
  bool UpdateValues(uint32_t editType, std::span<COpcHdaItem* const> items, std::span<const FileTime> times,
                    std::span<const Variant> values, std::span<const uint32_t> qualities,
                    std::vector<int32_t>& errors);
  bool InsertAnnotations(std::span<COpcHdaItem* const> items, std::span<const FileTime> times,
                         std::span<const std::vector<Annotation>> annotations, std::vector<int32_t>& errors);

  // Queued requests. A refused transaction is deleted.
  bool QueueTransaction(std::unique_ptr<COpcHdaTransaction> t, bool continuation);
  bool CancelTransaction(uint32_t cancelId);
  // True when the request is still wanted; `more` keeps it pending for a continuation or a
  // further subscription round.
  bool CompleteTransaction(uint32_t cancelId, bool more);
  // The delivery of one subscription round: true while the subscription is wanted. Rounds may be
  // delivered out of order; the request ends when its last round and every earlier one are done.
  bool CompleteRound(uint32_t cancelId);
  void ProcessMessage(uint32_t cancelId);
  void ExecuteTransaction(COpcHdaTransaction& t);
  void OnPlaybackTick(const std::vector<uint32_t>& ids);
  void ExecuteSubscription(COpcHdaTransaction& t);
  // The playback list (for tests and diagnostics).
  std::vector<uint32_t> PlaybackList() { return subscriptions_.List(); }
  // Runs one tick now on the current list.
  void Tick() { OnPlaybackTick(subscriptions_.List()); }

  // Browse tree queries; all false when the position or path is not found.
  bool Browse(const std::string& position, uint32_t type, std::span<const BrowseFilter> filters,
              std::vector<std::string>& names);
  bool GetParentPath(const std::string& path, std::string& parent);
  bool GetChildPath(const std::string& position, const std::string& name, std::string& child);
  bool GetBranchPath(const std::string& path, std::string& branch);
  bool GetItemIDAt(const std::string& position, const std::string& node, std::string& itemId);

 private:
  bool LoadBrowseElement(const std::string& parentId, const boost::property_tree::ptree& element);
  COpcBrowseElement* StartElement(const std::string& position);
  void DeleteSubscriptions();
  // Everything Start began, undone; state down.
  void Shutdown(std::unique_lock<std::recursive_mutex>& lock);
  bool Deliver(std::unique_ptr<COpcHdaTransaction> t);

  HistorianOptions options_;
  std::recursive_mutex lock_;
  uint32_t state_ = state::kDown;
  FileTime startTime_ = 0;
  COpcBrowseElement root_;
  std::map<std::string, std::unique_ptr<COpcHdaItem>> items_;
  std::vector<std::string> itemIds_;
  std::map<std::string, std::vector<std::string>> branches_;
  std::map<uint32_t, std::unique_ptr<COpcHdaTransaction>> pending_;
  std::map<uint32_t, std::unique_ptr<COpcHdaTransaction>> subscriptionMap_;
  struct Rounds {
    int inDelivery = 0;
    bool finished = false;
  };
  std::map<uint32_t, Rounds> rounds_;
  COpcThreadPool pool_;
  COpcHdaRequestThread requestThread_;
  COpcHdaSubscriptionMgr subscriptions_;
};

}  // namespace orv::hda

/*
 * Loads an item tree from XML, answers direct reads and edits, and runs queued requests and
 * subscriptions on background threads. A queued request waits in pending_ under its cancel ID
 * until ProcessMessage takes it out, leaving an empty entry that keeps the ID in use. It is then
 * executed and handed to pool_, or moved to subscriptionMap_, where playback ticks run it window
 * by window. The Complete calls finally free the ID. One recursive mutex guards the shared state,
 * so methods can call each other under it, but threads must be stopped with it released.
 */
#include "opc_hda/server/historian.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fstream>

namespace orv::hda {

namespace pt = boost::property_tree;

namespace {

// Child elements only (no attributes, comments or text).
bool IsElement(const std::string& key) { return key.empty() || key[0] != '<'; }

// A catch-up of an advise subscription delivers at most this many windows per tick, so a start
// far in the past does not flood the client.
constexpr int kMaxCatchUpRounds = 10;

}  // namespace

// Keeps the low byte of each part and folds a revision of 1 to 99 into the build: parts 2, 1, 7, 5
// give major 2, minor 1, build 705. Any other revision leaves the build as it is. The largest
// result, 255 * 100 + 99 = 25599, fits 16 bits.
VersionInfo VersionFromFileVersion(const uint16_t parts[4], std::string description) {
  VersionInfo v;
  v.vendor = std::move(description);
  v.major = parts[0] & 0xFF;
  v.minor = parts[1] & 0xFF;
  v.build = parts[2] & 0xFF;
  const uint16_t revision = parts[3] & 0xFF;
  if (v.build < 256 && revision > 0 && revision < 100) v.build = static_cast<uint16_t>(v.build * 100 + revision);
  return v;
}

// Gives null when the file cannot be opened, does not parse or has no element. The result points
// into doc, so the caller must keep doc alive while using it.
pt::ptree* LoadXmlRoot(const std::filesystem::path& file, pt::ptree& doc) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return nullptr;
    pt::read_xml(in, doc);
  } catch (const std::exception&) {
    return nullptr;
  }
  // The parser puts a top-level comment beside the root under a key that starts with '<', so the
  // first child need not be the root.
  for (auto& [key, child] : doc)
    if (IsElement(key)) return &child;
  return nullptr;
}

// Both callbacks capture this, so their threads must have ended before the members they use are
// destroyed.
COpcHdaHistorian::COpcHdaHistorian(HistorianOptions options)
    : options_(std::move(options)),
      requestThread_([this](uint32_t id) { ProcessMessage(id); }),
      subscriptions_([this](const std::vector<uint32_t>& ids) { OnPlaybackTick(ids); }) {}

COpcHdaHistorian::~COpcHdaHistorian() {
  Stop();
  // Threads may still run after a failed start; they end before the maps go.
  subscriptions_.Stop();
  requestThread_.Stop();
  pool_.Stop();
  // Taken only after the threads have stopped; a callback waiting for lock_ could otherwise keep
  // its thread from ending.
  std::lock_guard lock(lock_);
  pending_.clear();
  subscriptionMap_.clear();
  ClearMaps();
}

// Works only from the down state. The indeterminate state makes a second caller fail while the
// lock is released for starting the threads, and QueueTransaction refuses requests until the state
// is up.
bool COpcHdaHistorian::Start() {
  std::unique_lock lock(lock_);
  if (state_ != state::kDown) return false;
  state_ = state::kIndeterminate;
  lock.unlock();
  pool_.Start();
  bool ok = requestThread_.Start() && subscriptions_.Start(options_.playbackThread);
  lock.lock();
  ok = ok && LoadConfig(options_.configFile) && RegisterItems();
  if (!ok) {
    // Also undoes a partial start, such as running threads with an unreadable configuration, and
    // leaves the state down.
    Shutdown(lock);
    return false;
  }
  state_ = state::kUp;
  startTime_ = Now();
  return true;
}

void COpcHdaHistorian::Stop() {
  std::unique_lock lock(lock_);
  if (state_ != state::kUp) return;
  // Leaving the up state first makes the queue, cancel and complete calls return false while
  // Shutdown has the lock released.
  state_ = state::kIndeterminate;
  Shutdown(lock);
}

// The caller must hold lock_ exactly once. The mutex is recursive, so a second hold further up the
// stack would keep it locked after the unlock below, and a thread being stopped could wait for it.
void COpcHdaHistorian::Shutdown(std::unique_lock<std::recursive_mutex>& lock) {
  DeleteSubscriptions();
  UnregisterItems();
  // The threads may need the lock to finish what they are doing.
  lock.unlock();
  subscriptions_.Stop();
  requestThread_.Stop();
  pool_.Stop();
  lock.lock();
  // Cleared only after the threads have stopped, since a request still in progress may use these
  // maps until then.
  pending_.clear();
  rounds_.clear();
  state_ = state::kDown;
  startTime_ = 0;
}

void COpcHdaHistorian::DeleteSubscriptions() {
  for (const auto& [id, t] : subscriptionMap_) subscriptions_.Remove(id);
  subscriptionMap_.clear();
}

// An unreadable file returns false before ClearMaps, so the old maps stay. A browse element that
// fails to load does not fail the whole load; its siblings are still read.
bool COpcHdaHistorian::LoadConfig(const std::filesystem::path& file) {
  std::lock_guard lock(lock_);
  pt::ptree doc;
  const pt::ptree* root = LoadXmlRoot(file, doc);
  if (!root) return false;
  ClearMaps();
  bool first = true;
  for (const auto& [key, child] : *root) {
    if (!IsElement(key)) continue;
    // The registration block, read by the module, is no browse element when it comes first.
    if (first && key == "SelfRegInfo") {
      first = false;
      continue;
    }
    first = false;
    LoadBrowseElement("", child);
  }
  return true;
}

// Joins names with a slash, so parent "Plant" and name "Temp" give the ID "Plant/Temp", which
// becomes the parent ID for the children. A missing name, a repeated item ID or unreadable
// attributes end the call before the children are visited.
bool COpcHdaHistorian::LoadBrowseElement(const std::string& parentId, const pt::ptree& element) {
  const std::string name = element.get<std::string>("<xmlattr>.ElementName", "");
  if (name.empty()) return false;
  branches_[parentId].push_back(name);
  const std::string id = parentId.empty() ? name : parentId + "/" + name;
  // Item and Children are independent, so one element can be both an item and a branch.
  if (const auto item = element.get_child_optional("Item")) {
    if (items_.count(id)) return false;
    std::vector<ItemAttributeElement> attributes;
    for (const auto& [key, a] : *item) {
      if (!IsElement(key)) continue;
      ItemAttributeElement e;
      if (auto n = a.get_optional<std::string>("<xmlattr>.Name")) e.name = *n;
      if (auto t = a.get_optional<std::string>("<xmlattr>.xsi:type")) e.xsiType = *t;
      e.text = a.data();
      attributes.push_back(std::move(e));
    }
    auto created = std::make_unique<COpcHdaItem>(
        id, ItemContext{options_.clock, options_.dataFolder, options_.userName});
    // The item is stored only after a successful Read, so items_ and itemIds_ stay in step and
    // hold no half-read item.
    if (!created->Read(attributes)) return false;
    items_.emplace(id, std::move(created));
    itemIds_.push_back(id);
  }
  if (const auto children = element.get_child_optional("Children")) {
    for (const auto& [key, child] : *children)
      if (IsElement(key)) LoadBrowseElement(id, child);
  }
  return true;
}

// Stops at the first ID the tree refuses; Start then fails and goes through Shutdown, which
// unregisters the items.
bool COpcHdaHistorian::RegisterItems() {
  std::lock_guard lock(lock_);
  for (const auto& id : itemIds_)
    if (!root_.AddItem(id)) return false;
  return true;
}

void COpcHdaHistorian::UnregisterItems() {
  std::lock_guard lock(lock_);
  for (const auto& id : itemIds_) root_.RemoveItem(id);
}

// Destroys the items, so pointers from LookupItems, including those kept in transactions, must not
// be used after this.
void COpcHdaHistorian::ClearMaps() {
  std::lock_guard lock(lock_);
  items_.clear();
  itemIds_.clear();
  branches_.clear();
}

// One lock covers all the fields, so the state and the start time belong together.
HistorianStatus COpcHdaHistorian::GetStatus() {
  std::lock_guard lock(lock_);
  return HistorianStatus{state_, Now(), startTime_, options_.version};
}

uint32_t COpcHdaHistorian::State() {
  std::lock_guard lock(lock_);
  return state_;
}

// Gives one pointer per ID in the same order, with null for an unknown ID, so results line up with
// the request. The request methods turn a null into kInvalidHandle. The items stay owned by
// items_.
std::vector<COpcHdaItem*> COpcHdaHistorian::LookupItems(std::span<const std::string> ids) {
  std::lock_guard lock(lock_);
  std::vector<COpcHdaItem*> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = items_.find(id);
    out.push_back(it == items_.end() ? nullptr : it->second.get());
  }
  return out;
}

// ---- One-item requests -----------------------------------------------------------------------

int32_t COpcHdaHistorian::ReadRaw(FileTime start, FileTime end, uint32_t numValues, bool bounds, uint32_t skip,
                                  COpcHdaItem* item, ItemValues& out) {
  // Held for the whole read, so an edit through this class cannot change the item halfway.
  std::lock_guard lock(lock_);
  return item ? item->ReadRaw(start, end, numValues, bounds, skip, out) : result::kInvalidHandle;
}

int32_t COpcHdaHistorian::ReadProcessed(FileTime start, FileTime end, int64_t interval, uint32_t aggregate,
                                        COpcHdaItem* item, ItemValues& out) {
  std::lock_guard lock(lock_);
  // Set before the item is checked, so a failed result still names its aggregate.
  out.aggregate = aggregate;
  return item ? item->ReadProcessed(start, end, interval, aggregate, out) : result::kInvalidHandle;
}

int32_t COpcHdaHistorian::ReadAtTime(std::span<const FileTime> times, COpcHdaItem* item, ItemValues& out) {
  std::lock_guard lock(lock_);
  return item ? item->ReadAtTime(times, out) : result::kInvalidHandle;
}

int32_t COpcHdaHistorian::ReadModified(FileTime start, FileTime end, uint32_t numValues, uint32_t skip,
                                       COpcHdaItem* item, std::vector<ModifiedEntry>& out) {
  std::lock_guard lock(lock_);
  return item ? item->ReadModified(start, end, numValues, skip, out) : result::kInvalidHandle;
}

int32_t COpcHdaHistorian::ReadAttribute(FileTime start, FileTime end, COpcHdaItem* item, uint32_t attributeId,
                                        AttributeValues& out) {
  std::lock_guard lock(lock_);
  out.attributeId = attributeId;
  return item ? item->ReadAttribute(start, end, attributeId, out) : result::kInvalidHandle;
}

int32_t COpcHdaHistorian::ReadAnnotations(FileTime start, FileTime end, COpcHdaItem* item,
                                          std::vector<Annotation>& out) {
  std::lock_guard lock(lock_);
  return item ? item->ReadAnnotations(start, end, out) : result::kInvalidHandle;
}

int32_t COpcHdaHistorian::DeleteRaw(FileTime start, FileTime end, COpcHdaItem* item) {
  std::lock_guard lock(lock_);
  return item ? item->DeleteRaw(start, end) : result::kInvalidHandle;
}

// Returns true when at least one item failed, not on success. A failure neither stops nor undoes
// the other edits. times needs an entry for each valid item, while values and qualities may be
// shorter; a missing entry counts as a default Variant or quality 0.
bool COpcHdaHistorian::UpdateValues(uint32_t editType, std::span<COpcHdaItem* const> items,
                                    std::span<const FileTime> times, std::span<const Variant> values,
                                    std::span<const uint32_t> qualities, std::vector<int32_t>& errors) {
  std::lock_guard lock(lock_);
  errors.assign(items.size(), result::kOk);
  bool failed = false;
  static const Variant kNone;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i]) {
      errors[i] = result::kInvalidHandle;
    } else {
      errors[i] = items[i]->UpdateValue(editType, times[i], i < values.size() ? values[i] : kNone,
                                        i < qualities.size() ? qualities[i] : 0);
    }
    failed = failed || result::Failed(errors[i]);
  }
  return failed;
}

// As in UpdateValues, true means that some item failed. times and annotations are matched to items
// by index.
bool COpcHdaHistorian::InsertAnnotations(std::span<COpcHdaItem* const> items, std::span<const FileTime> times,
                                         std::span<const std::vector<Annotation>> annotations,
                                         std::vector<int32_t>& errors) {
  std::lock_guard lock(lock_);
  errors.assign(items.size(), result::kOk);
  bool failed = false;
  for (size_t i = 0; i < items.size(); ++i) {
    errors[i] = items[i] ? items[i]->InsertAnnotation(times[i], annotations[i]) : result::kInvalidHandle;
    failed = failed || result::Failed(errors[i]);
  }
  return failed;
}

// ---- Queued requests ---------------------------------------------------------------------------

bool COpcHdaHistorian::QueueTransaction(std::unique_ptr<COpcHdaTransaction> t, bool continuation) {
  std::lock_guard lock(lock_);
  if (state_ != state::kUp || !t) return false;
  const uint32_t id = t->cancelId;
  auto it = pending_.find(id);
  // A new request needs an unused ID. A continuation needs an entry that is present but empty,
  // which means the previous round was taken out and its ID has not been released. While request 7
  // still waits to run, both a new request 7 and a continuation of 7 are refused.
  if (continuation ? (it == pending_.end() || it->second) : it != pending_.end()) return false;
  // Stored before the post, so the request thread finds it when the ID arrives.
  pending_[id] = std::move(t);
  if (!requestThread_.Post(id)) {
    // Never left pending for ever: the caller reports the failure.
    pending_.erase(id);
    return false;
  }
  return true;
}

// Forgets the ID in every map. A result already handed to the pool is not recalled, but its
// Complete call then returns false because the pending entry is gone.
bool COpcHdaHistorian::CancelTransaction(uint32_t cancelId) {
  std::lock_guard lock(lock_);
  if (state_ != state::kUp) return false;
  bool found = false;
  if (subscriptionMap_.erase(cancelId)) {
    subscriptions_.Remove(cancelId);
    found = true;
  }
  if (pending_.erase(cancelId)) found = true;
  rounds_.erase(cancelId);
  return found;
}

// With more set, the empty entry stays, which is what lets QueueTransaction accept a continuation.
// False means that the ID is no longer pending, for example after a cancel, or that the historian
// is not up.
bool COpcHdaHistorian::CompleteTransaction(uint32_t cancelId, bool more) {
  std::lock_guard lock(lock_);
  if (state_ != state::kUp) return false;
  auto it = pending_.find(cancelId);
  if (it == pending_.end()) return false;
  if (!more) pending_.erase(it);
  return true;
}

// Several rounds of one subscription can be in delivery at once, so the ID is freed only when the
// final round has been marked and the last delivery is done. With two in delivery and finished
// set, the first call counts down to 1 and keeps the entries; the second reaches 0 and erases
// both.
bool COpcHdaHistorian::CompleteRound(uint32_t cancelId) {
  std::lock_guard lock(lock_);
  if (state_ != state::kUp || !pending_.count(cancelId)) return false;
  auto it = rounds_.find(cancelId);
  if (it != rounds_.end() && --it->second.inDelivery <= 0 && it->second.finished) {
    rounds_.erase(it);
    pending_.erase(cancelId);
  }
  return true;
}

// Must be called with lock_ held, as ProcessMessage and OnPlaybackTick do; CompleteRound then
// cannot run between the count and the queueing. The ID and kind are read first because t is given
// away. If the pool refuses the round, the ID is released.
bool COpcHdaHistorian::Deliver(std::unique_ptr<COpcHdaTransaction> t) {
  const uint32_t id = t->cancelId;
  const bool round = kind::IsSubscription(t->kind);
  if (round) ++rounds_[id].inDelivery;
  if (pool_.Queue(std::move(t))) return true;
  pending_.erase(id);
  rounds_.erase(id);
  return false;
}

void COpcHdaHistorian::ProcessMessage(uint32_t cancelId) {
  std::lock_guard lock(lock_);
  auto it = pending_.find(cancelId);
  // No entry means the request was cancelled after its ID was posted; an empty one means it was
  // already taken out.
  if (it == pending_.end() || !it->second) return;
  // Only the pointer is moved. The entry stays behind as null and keeps the ID reserved until a
  // Complete call or a cancel.
  std::unique_ptr<COpcHdaTransaction> t = std::move(it->second);
  if (!kind::IsValid(t->kind)) {
    pending_.erase(it);
    return;
  }
  if (kind::IsSubscription(t->kind)) {
    // Nothing is read yet: the request waits here for OnPlaybackTick. Its empty pending entry
    // remains, because CompleteRound checks for it.
    subscriptionMap_[cancelId] = std::move(t);
    subscriptions_.Add(cancelId);
    return;
  }
  // This kind reads many attributes of one item, so results and errors are indexed by attribute
  // instead of by item. An empty item list gives kInvalidHandle for each attribute.
  if (t->kind == kind::kReadAttribute) {
    COpcHdaItem* item = t->items.empty() ? nullptr : t->items[0];
    t->attributes.assign(t->attributeIds.size(), AttributeValues{});
    t->errors.assign(t->attributeIds.size(), result::kOk);
    for (size_t i = 0; i < t->attributeIds.size(); ++i)
      t->errors[i] = ReadAttribute(t->start, t->end, item, t->attributeIds[i], t->attributes[i]);
  } else {
    ExecuteTransaction(*t);
  }
  // One failed entry is enough for kFalse; the errors list tells which one.
  t->status = std::any_of(t->errors.begin(), t->errors.end(), result::Failed) ? result::kFalse : result::kOk;
  Deliver(std::move(t));
}

// Runs the request item by item, and a failure in one does not stop the rest. Lists indexed by
// item must be as long as items; only skip may be shorter, with 0 for a missing entry.
void COpcHdaHistorian::ExecuteTransaction(COpcHdaTransaction& t) {
  std::lock_guard lock(lock_);
  const size_t n = t.items.size();
  t.errors.assign(n, result::kOk);
  auto skipOf = [&](size_t i) { return i < t.skip.size() ? t.skip[i] : 0u; };
  // Resets only the list that the kind fills. kInsertAnnotations is not among the cases because
  // its annotations are input and would be wiped.
  switch (t.kind) {
    case kind::kReadRaw:
    case kind::kReadProcessed:
    case kind::kReadAtTime: t.results.assign(n, ItemValues{}); break;
    case kind::kReadModified: t.modified.assign(n, {}); break;
    case kind::kReadAnnotations: t.annotations.assign(n, {}); break;
    default: break;
  }
  for (size_t i = 0; i < n; ++i) {
    COpcHdaItem* item = t.items[i];
    int32_t& r = t.errors[i];
    if (!item) {
      r = result::kInvalidHandle;
      continue;
    }
    switch (t.kind) {
      case kind::kReadRaw: {
        // A continuation of a read without a number of values asks for the most one round holds.
        const uint32_t max = t.numValues == 0 && skipOf(i) > 0 ? kMaxReturnValues : t.numValues;
        r = item->ReadRaw(t.start, t.end, max, t.bounds, skipOf(i), t.results[i]);
        break;
      }
      case kind::kReadProcessed:
        t.results[i].aggregate = t.aggregates[i];
        r = item->ReadProcessed(t.start, t.end, t.resampleInterval, t.aggregates[i], t.results[i]);
        break;
      // Each item is read at the whole list of times, whereas the edits below pair times[i] with
      // items[i].
      case kind::kReadAtTime: r = item->ReadAtTime(t.times, t.results[i]); break;
      case kind::kReadModified: {
        const uint32_t max = t.numValues == 0 && skipOf(i) > 0 ? kMaxReturnValues : t.numValues;
        r = item->ReadModified(t.start, t.end, max, skipOf(i), t.modified[i]);
        break;
      }
      case kind::kInsert:
      case kind::kReplace:
      case kind::kInsertReplace:
        // The edit type is the distance from kInsert plus one, so kInsert gives 1. The three kinds
        // must therefore stay consecutive and in the order of the edit types.
        r = item->UpdateValue(t.kind - kind::kInsert + 1, t.times[i], t.values[i], t.qualities[i]);
        break;
      case kind::kDeleteRaw: r = item->DeleteRaw(t.start, t.end); break;
      case kind::kDeleteAtTime: r = item->UpdateValue(edit::kDelete, t.times[i], Variant{}, 0); break;
      case kind::kReadAnnotations: r = item->ReadAnnotations(t.start, t.end, t.annotations[i]); break;
      case kind::kInsertAnnotations: r = item->InsertAnnotation(t.times[i], t.annotations[i]); break;
      default: break;
    }
  }
}

// ---- Subscriptions -----------------------------------------------------------------------------

void COpcHdaHistorian::ExecuteSubscription(COpcHdaTransaction& t) {
  // Runs only the current window and leaves the results in t; OnPlaybackTick moves the window on.
  std::lock_guard lock(lock_);
  const size_t n = t.items.size();
  t.errors.assign(n, result::kOk);
  t.results.assign(n, ItemValues{});
  for (size_t i = 0; i < n; ++i) {
    COpcHdaItem* item = t.items[i];
    int32_t& r = t.errors[i];
    ItemValues& out = t.results[i];
    if (!item) {
      r = result::kInvalidHandle;
      continue;
    }
    switch (t.kind) {
      case kind::kAdviseRaw: r = item->ReadRaw(t.start, t.end, 0, false, 0, out); break;
      case kind::kReadRawWithUpdate: {
        // Each item goes on after the last value it delivered; past the window: nothing.
        const FileTime from = t.nextStart[i];
        if (from >= t.end) {
          r = result::kNoData;
          break;
        }
        r = item->ReadRaw(from, t.end, t.numValues, false, 0, out);
        // Values cut off by numValues come in the next round, because OnPlaybackTick sets
        // nextStart from the last value delivered. If that was at 40, the next read starts at 41
        // even when the next window starts at 100.
        if (r == result::kMoreData) r = result::kOk;  // playback has no continuations
        break;
      }
      default:
        out.aggregate = t.aggregates[i];
        r = item->ReadProcessed(t.start, t.end, t.resampleInterval, t.aggregates[i], out);
        break;
    }
  }
  t.status = std::any_of(t.errors.begin(), t.errors.end(), result::Failed) ? result::kFalse : result::kOk;
}

void COpcHdaHistorian::OnPlaybackTick(const std::vector<uint32_t>& ids) {
  std::lock_guard lock(lock_);
  for (uint32_t id : ids) {
    for (int round = 0; round < kMaxCatchUpRounds; ++round) {
      auto it = subscriptionMap_.find(id);
      // The subscription may have been cancelled since the tick was raised, or its ID may be
      // unknown.
      if (it == subscriptionMap_.end()) break;
      COpcHdaTransaction& t = *it->second;
      const FileTime now = Now();
      const bool advise = kind::IsAdvise(t.kind);
      // A round is due one update interval after the last; an advise subscription that lags
      // behind delivers its closed windows back to back until it has caught up.
      const bool lagging = advise && t.end < now;
      if (round == 0 && !lagging && t.lastUpdate != 0 && now < t.lastUpdate + t.updateInterval) break;
      if (advise && !lagging) break;
      ExecuteSubscription(t);
      bool finished = false;
      if (t.kind == kind::kReadRawWithUpdate) {
        // The window's end cannot decide this for raw playback, since values cut off by numValues
        // may remain. It finishes with the first round in which no item delivered a value.
        finished = std::all_of(t.results.begin(), t.results.end(), [](const ItemValues& v) { return v.size() == 0; });
      } else if (t.kind == kind::kReadProcessedWithUpdate) {
        finished = t.end >= t.rangeEnd;
      }
      // t still refers to this object, which current now owns, and stays valid until Deliver takes
      // it. The map slot is null until it is erased or refilled below.
      std::unique_ptr<COpcHdaTransaction> current = std::move(it->second);
      if (finished) {
        subscriptionMap_.erase(it);
        subscriptions_.Remove(id);
        current->finalRound = true;
        // Marked before Deliver counts this round. Both happen under lock_, so CompleteRound
        // cannot see one without the other.
        rounds_[id].finished = true;
      } else {
        // The next round needs its own object, because the pool owns the delivered one and may
        // still be using it.
        auto next = current->CopyRequest();
        next->start = current->end;
        next->lastUpdate = now;
        switch (t.kind) {
          case kind::kReadRawWithUpdate:
            // Cuts the last window at the end of the range: start 90, span 20 and range end 100
            // give a window from 90 to 100.
            next->end = std::min(next->start + next->span, next->rangeEnd);
            // An item that delivered nothing moves on to the new window's start, but never back
            // behind its own position.
            for (size_t i = 0; i < current->results.size(); ++i) {
              const ItemValues& v = current->results[i];
              // After the last delivered value, exclusive, so no value comes twice.
              next->nextStart[i] = v.size() ? v.timestamps.back() + 1 : std::max(next->nextStart[i], next->start);
            }
            break;
          case kind::kReadProcessedWithUpdate:
            next->end = std::min(next->start + next->span, next->rangeEnd);
            break;
          // Advise windows follow each other without a gap and have no range end.
          default: next->end = next->start + next->updateInterval; break;
        }
        it->second = std::move(next);
      }
      Deliver(std::move(current));
      // Playback runs at most one round per tick; only advise kinds loop to catch up. t must not
      // be read here, as Deliver has taken its object.
      if (finished || !advise) break;
    }
  }
}

// ---- Browse tree -------------------------------------------------------------------------------

COpcBrowseElement* COpcHdaHistorian::StartElement(const std::string& position) {
  // An empty position stands for the root. The callers hold lock_, which keeps the returned
  // element from being removed while they use it.
  return position.empty() ? &root_ : root_.Find(position);
}

// Collects candidates first, then filters them by type and by attribute. Only an unknown position
// returns false; a search without matches returns true with an empty list.
bool COpcHdaHistorian::Browse(const std::string& position, uint32_t type, std::span<const BrowseFilter> filters,
                              std::vector<std::string>& names) {
  std::lock_guard lock(lock_);
  names.clear();
  COpcBrowseElement* start = StartElement(position);
  if (!start) return false;
  std::vector<std::pair<std::string, COpcBrowseElement*>> collected;
  if (type == browse::kFlat) {
    // Walks depth first, each parent before its children, and builds names relative to the start.
    // From "A", an element "A/B/C" is collected as "B/C", which is the name an item ID filter is
    // matched against.
    std::function<void(COpcBrowseElement*, const std::string&)> walk = [&](COpcBrowseElement* e,
                                                                           const std::string& prefix) {
      for (const auto& c : e->Children()) {
        const std::string rel = prefix.empty() ? c->Name() : prefix + "/" + c->Name();
        collected.emplace_back(rel, c.get());
        walk(c.get(), rel);
      }
    };
    walk(start, "");
  } else {
    for (const auto& c : start->Children()) collected.emplace_back(c->Name(), c.get());
  }
  for (const auto& [name, element] : collected) {
    auto found = items_.find(element->ItemId());
    COpcHdaItem* item = found == items_.end() ? nullptr : found->second.get();
    const bool branch = element->HasChildren();
    // An element with both an item and children passes as an item and as a branch, but not as a
    // leaf.
    if ((type == browse::kFlat || type == browse::kItems) && !item) continue;
    if (type == browse::kBranch && !branch) continue;
    if (type == browse::kLeaf && branch) continue;
    // Filters apply to items only, so a pure branch stays visible and can still be browsed into.
    // An item must pass every filter that is in force.
    if (item) {
      bool pass = true;
      for (const BrowseFilter& f : filters) {
        // A filter that carries an error is ignored; it does not hide items.
        if (result::Failed(f.error)) continue;
        if (f.attributeId == attr::kItemId) {
          // An item ID filter whose value is not a string matches nothing.
          const std::string* pattern = std::get_if<std::string>(&f.value);
          pass = pattern && WildcardMatch(name, *pattern);
        } else {
          pass = item->MatchesFilter(f);
        }
        if (!pass) break;
      }
      if (!pass) continue;
    }
    // A flat browse returns full item IDs, while the other types return plain names below the
    // position.
    names.push_back(type == browse::kFlat ? element->ItemId() : name);
  }
  return true;
}

// Fails at the root, which has no parent, and for an unknown path; parent is then left unchanged.
bool COpcHdaHistorian::GetParentPath(const std::string& path, std::string& parent) {
  std::lock_guard lock(lock_);
  if (path.empty()) return false;
  COpcBrowseElement* e = root_.Find(path);
  if (!e || !e->Parent()) return false;
  parent = e->Parent()->BrowsePath();
  return true;
}

// Resolves name relative to position, and an empty name means staying there. A leaf is refused,
// because only an element with children can become a position.
bool COpcHdaHistorian::GetChildPath(const std::string& position, const std::string& name, std::string& child) {
  std::lock_guard lock(lock_);
  if (name.empty()) {
    child = position;
    return true;
  }
  COpcBrowseElement* start = StartElement(position);
  if (!start) return false;
  COpcBrowseElement* e = start->Find(name);
  if (!e || !e->HasChildren()) return false;
  child = e->BrowsePath();
  return true;
}

// Takes a path from the root, unlike GetChildPath. An empty path leads back to the root, and a
// leaf is refused.
bool COpcHdaHistorian::GetBranchPath(const std::string& path, std::string& branch) {
  std::lock_guard lock(lock_);
  if (path.empty()) {
    branch.clear();
    return true;
  }
  COpcBrowseElement* e = root_.Find(path);
  if (!e || !e->HasChildren()) return false;
  branch = e->BrowsePath();
  return true;
}

// Accepts leaves as well as branches; an empty node asks for the element at the position itself.
bool COpcHdaHistorian::GetItemIDAt(const std::string& position, const std::string& node, std::string& itemId) {
  std::lock_guard lock(lock_);
  COpcBrowseElement* start = StartElement(position);
  if (!start) return false;
  COpcBrowseElement* e = node.empty() ? start : start->Find(node);
  if (!e) return false;
  itemId = e->ItemId();
  return true;
}

}  // namespace orv::hda

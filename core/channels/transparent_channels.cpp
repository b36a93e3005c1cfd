/*
 * Carries raw bytes between outside TCP clients and the polling threads of meter lines, and builds
 * the tables that match ports with lines. A client's bytes reach OnRequest on the loop's thread,
 * which stores them in the slots of lines whose name equals the channel's. The polling thread
 * takes them from the slot and puts answers back, and SendAnswers delivers those to the clients of
 * the port stamped on them. Slots and the line list have their own mutexes, while the listeners
 * are touched just inside calls run by the loop. AddLine and Open may come in either order, since
 * names are matched when bytes arrive.
 */
#include "core/channels/transparent_channels.h"

#include "core/text.h"

namespace orv {

// The window and port outlive the request itself: TakeRequest clears just the bytes, and PutAnswer
// later stamps answers with this port.
void TransparentSlot::PutRequest(ByteView bytes, int32_t windowMs, uint16_t portOut) {
  std::lock_guard g(mu_);
  request_ = Bytes(bytes.begin(), bytes.end());
  windowMs_ = windowMs;
  portOut_ = portOut;
}

std::optional<Bytes> TransparentSlot::TakeRequest() {
  std::lock_guard g(mu_);
  std::optional<Bytes> r;
  r.swap(request_);
  return r;
}

int32_t TransparentSlot::WindowMs() const {
  std::lock_guard g(mu_);
  return windowMs_;
}

void TransparentSlot::PutAnswer(ByteView answer) {
  std::function<void()> told;
  {
    std::lock_guard g(mu_);
    answers_.emplace_back(Bytes(answer.begin(), answer.end()), portOut_);
    if (answers_.size() > kMaxPendingAnswers) answers_.pop_front();
    // The callback is copied under the lock but called after its release, so it can use this slot
    // without locking the non-recursive mutex twice.
    told = onAnswer_;
  }
  if (told) told();
}

std::optional<std::pair<Bytes, uint16_t>> TransparentSlot::TakeAnswer() {
  std::lock_guard g(mu_);
  if (answers_.empty()) return std::nullopt;
  std::pair<Bytes, uint16_t> out = std::move(answers_.front());
  answers_.pop_front();
  return out;
}

void TransparentSlot::OnAnswer(std::function<void()> f) {
  std::lock_guard g(mu_);
  onAnswer_ = std::move(f);
}

std::string PollPortName(const TSET4TM& m) {
  // Tested first because a client-mode meter can also have RTU_TCP 1; with PortTCP 0 it yields
  // "tcpclient:0".
  if (m.tcp_client_mode_c) return "tcpclient:" + std::to_string(m.PortTCP);
  if (m.RTU_TCP == 1) return m.Port + ":" + std::to_string(m.PortTCP);
  return m.Port;
}

std::vector<TList_Of_Ports> FillPollPortList(const std::vector<TSET4TM>& meters, int32_t meterCount) {
  std::vector<TList_Of_Ports> list;
  // Meters count from 1 and element 0 is skipped, hence the size less one; an empty vector gives
  // -1 and the loop does not run.
  const int32_t n = std::min<int32_t>(meterCount, static_cast<int32_t>(meters.size()) - 1);
  for (int32_t i = 1; i <= n && list.size() < static_cast<size_t>(kMaxTransparentChannels); ++i) {
    const TSET4TM& m = meters[static_cast<size_t>(i)];
    const std::string name = PollPortName(m);
    bool known = false;
    for (const auto& p : list) known = known || p.Name == name;
    if (!known) list.push_back({name, m.RTU_TCP});
  }
  return list;
}

std::vector<TList_Of_Sootv> ChannelsFromRows(const std::vector<std::array<std::string, 4>>& rows,
                                             const std::vector<TList_Of_Sootv>& before) {
  std::vector<TList_Of_Sootv> table;
  for (const auto& row : rows) {
    if (row[0].empty() || table.size() >= static_cast<size_t>(kMaxTransparentChannels)) continue;
    auto port = ParseInt32(row[1]);
    if (!port || *port == 66000 || IsTransparentPortUsed(table, *port)) continue;
    TList_Of_Sootv c;
    c.Name = row[0];
    c.TCPPort_OUT = *port;
    c.Timeout = ParseInt32(row[2]).value_or(1000);
    c.Comment = row[3];
    // The index is that of the accepted row: if the second of three rows is rejected, the third
    // takes before[1].
    if (table.size() < before.size()) c.RTU_TCP = before[table.size()].RTU_TCP;
    table.push_back(std::move(c));
  }
  return table;
}

int32_t FindTransparentChannelByPort(const std::vector<TList_Of_Sootv>& table, int32_t port) {
  int32_t found = 0;
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].TCPPort_OUT == port) found = static_cast<int32_t>(i) + 1;
  return found;
}

bool IsTransparentPortUsed(const std::vector<TList_Of_Sootv>& table, int32_t port) {
  return FindTransparentChannelByPort(table, port) != 0;
}

TransparentChannels::TransparentChannels(NetLoop& loop, std::string bindAddress) : loop_(loop), bind_(std::move(bindAddress)) {}

TransparentChannels::~TransparentChannels() {
  ClearLines();
  Close();
  // Answers queued for the loop before this find the channels gone.
  loop_.Call([&] { alive_.reset(); });
}

void TransparentChannels::AddLine(int32_t threadNumber, const std::string& portName, std::shared_ptr<TransparentSlot> slot) {
  // An answer goes out as soon as the line leaves it, not at the next tick.
  slot->OnAnswer([&loop = loop_, this, alive = std::weak_ptr<bool>(alive_), weakSlot = std::weak_ptr<TransparentSlot>(slot),
                  threadNumber] {
    // The callback lives inside the slot, so a shared pointer here would keep the slot alive
    // through itself. alive_ is reset on the loop too, so it cannot expire between this check and
    // the end of SendAnswers.
    loop.Post([this, alive, weakSlot, threadNumber] {
      auto s = weakSlot.lock();
      if (alive.lock() && s) SendAnswers(*s, threadNumber);
    });
  });
  std::lock_guard g(linesMu_);
  lines_.push_back({threadNumber, portName, std::move(slot)});
}

void TransparentChannels::ClearLines() {
  std::lock_guard g(linesMu_);
  // The polling thread may still hold the slot, so its callback is removed before the list lets
  // go.
  for (Line& line : lines_) line.slot->OnAnswer({});
  lines_.clear();
}

void TransparentChannels::Open(const std::vector<TList_Of_Sootv>& table) {
  Close();
  loop_.Call([&] {
    for (const TList_Of_Sootv& c : table) {
      if (c.TCPPort_OUT < 0 || c.TCPPort_OUT > 65535) continue;
      Listener l{c, std::make_unique<PortListener>(loop_, bind_)};
      if (!l.listener->Open(static_cast<uint16_t>(c.TCPPort_OUT))) continue;  // skipped; the others work
      PortListener* raw = l.listener.get();
      const TList_Of_Sootv channel = c;
      // The listener's actual port is passed on, not the configured one: port 0 becomes a
      // system-chosen port, and SendAnswers compares against that.
      raw->OnRead([this, channel](PortListener& pl, ByteView bytes) { OnRequest(channel, pl.Port(), bytes); });
      listeners_.push_back(std::move(l));
    }
  });
}

void TransparentChannels::Close() {
  loop_.Call([&] { listeners_.clear(); });
}

int TransparentChannels::OpenCount() const {
  int n = 0;
  loop_.Call([&] { n = static_cast<int>(listeners_.size()); });
  return n;
}

uint16_t TransparentChannels::Port(size_t i) const {
  uint16_t port = 0;
  loop_.Call([&] { port = listeners_.at(i).listener->Port(); });
  return port;
}

size_t TransparentChannels::ConnectionCount(size_t i) const {
  size_t n = 0;
  loop_.Call([&] { n = listeners_.at(i).listener->ConnectionCount(); });
  return n;
}

void TransparentChannels::OnRequest(const TList_Of_Sootv& channel, uint16_t localPort, ByteView bytes) {
  // Bytes for a channel whose line does not run are read and dropped.
  std::lock_guard g(linesMu_);
  for (Line& line : lines_)
    if (line.portName == channel.Name) line.slot->PutRequest(bytes, channel.Timeout, localPort);
}

void TransparentChannels::SendAnswers(TransparentSlot& slot, int32_t thread) {
  while (auto answer = slot.TakeAnswer()) {
    if (answer->first.empty() || thread > kMaxThreads) continue;
    // An answer of 1301 bytes still goes out; one of 1302 is taken from the queue and discarded.
    if (answer->first.size() > kMaxAnswer) continue;  // too long to send: dropped
    for (Listener& l : listeners_)
      if (l.listener->Port() == answer->second) l.listener->SendToAll(answer->first);
  }
}

void TransparentChannels::Tick() {
  loop_.Poll();
  std::vector<std::pair<std::shared_ptr<TransparentSlot>, int32_t>> lines;
  {
    // The lines are copied so that linesMu_ is free before Call waits for the loop, whose
    // OnRequest may need the same mutex.
    std::lock_guard g(linesMu_);
    for (Line& line : lines_) lines.emplace_back(line.slot, line.thread);
  }
  loop_.Call([&] {
    for (auto& [slot, thread] : lines) SendAnswers(*slot, thread);
  });
  loop_.Poll();
}

}  // namespace orv

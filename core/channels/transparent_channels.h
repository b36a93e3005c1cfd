#pragma once
// Transparent channels: a configuration tool on another computer reaches the meters of one poll
// line through an outside TCP port while polling goes on. The listeners' loop reads a client's
// bytes into the line's pending request; the line's polling thread forwards them between its own
// requests and leaves each answer, which goes to every client of the port the request came in on
// (at once on a loop with its own thread, else at the 100 ms tick).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/meter.h"
#include "core/net/listener.h"

namespace orv {

// One line's hand-over (String_To_Write, Timeout_Prozr, Port_OUT, and its TransparentAnswers entry).
class TransparentSlot {
 public:
  // Answers not yet sent beyond this are dropped, oldest first (no client reads them).
  static constexpr size_t kMaxPendingAnswers = 64;
  // Main thread: a request replaces one not yet forwarded.
  void PutRequest(ByteView bytes, int32_t windowMs, uint16_t portOut);
  // Polling thread: takes the pending request, if any.
  std::optional<Bytes> TakeRequest();
  int32_t WindowMs() const;
  // Polling thread (Out_To_String_thread): every answer is kept until sent, in order, so a
  // tool never loses one answer to the next (a split or late answer comes as several).
  void PutAnswer(ByteView answer);
  // Listener side: takes the oldest answer and the port it goes out on.
  std::optional<std::pair<Bytes, uint16_t>> TakeAnswer();
  // Called (outside the lock) after every PutAnswer; empty to stop.
  void OnAnswer(std::function<void()> f);

 private:
  mutable std::mutex mu_;
  std::optional<Bytes> request_;
  int32_t windowMs_ = 0;
  uint16_t portOut_ = 0;
  std::deque<std::pair<Bytes, uint16_t>> answers_;
  std::function<void()> onAnswer_;
};

// The dialog's poll-port entry (TList_Of_Ports).
struct TList_Of_Ports {
  std::string Name;
  int32_t RTU_TCP = 0;
};
// The poll port text of a meter's line: the port, host ":" port, or "tcpclient:" port.
std::string PollPortName(const TSET4TM& m);
// FillPollPortList: every line's poll port text once, in meter order (at most 900).
std::vector<TList_Of_Ports> FillPollPortList(const std::vector<TSET4TM>& meters, int32_t meterCount);
// The dialog's rows (Name, port, timeout, comment) to the table: a row is taken when its name is
// not empty and its port an integer other than 66000 not used by an earlier row; a timeout
// that is no integer becomes 1000. Kept RTU_TCP values stay with their index.
std::vector<TList_Of_Sootv> ChannelsFromRows(const std::vector<std::array<std::string, 4>>& rows,
                                             const std::vector<TList_Of_Sootv>& before);
// FindTransparentChannelByPort: 1-based index of the last channel on `port`, 0 when none.
int32_t FindTransparentChannelByPort(const std::vector<TList_Of_Sootv>& table, int32_t port);
bool IsTransparentPortUsed(const std::vector<TList_Of_Sootv>& table, int32_t port);

class TransparentChannels {
 public:
  static constexpr size_t kMaxAnswer = 1301;
  static constexpr int32_t kMaxThreads = 700;

  explicit TransparentChannels(NetLoop& loop, std::string bindAddress = "0.0.0.0");
  ~TransparentChannels();
  TransparentChannels(const TransparentChannels&) = delete;
  TransparentChannels& operator=(const TransparentChannels&) = delete;
  // The polling start tells which line each thread serves.
  void AddLine(int32_t threadNumber, const std::string& portName, std::shared_ptr<TransparentSlot> slot);
  void ClearLines();
  // Create_Sockets_Sootv: one listener per channel; a port that cannot be opened is skipped.
  void Open(const std::vector<TList_Of_Sootv>& table);
  // CloseTransparentChannels.
  void Close();
  // Timer_Prozr_chTimer (every 100 ms): socket events, then the answers out.
  void Tick();
  int OpenCount() const;
  uint16_t Port(size_t i) const;
  size_t ConnectionCount(size_t i) const;

 private:
  struct Line {
    int32_t thread;
    std::string portName;
    std::shared_ptr<TransparentSlot> slot;
  };
  struct Listener {
    TList_Of_Sootv channel;
    std::unique_ptr<PortListener> listener;
  };
  void OnRequest(const TList_Of_Sootv& channel, uint16_t localPort, ByteView bytes);
  // On the loop's thread: the line's answers to the clients of their ports.
  void SendAnswers(TransparentSlot& slot, int32_t thread);

  NetLoop& loop_;
  std::string bind_;
  mutable std::mutex linesMu_;  // the lines are set by the main thread and read by the loop's
  std::vector<Line> lines_;
  std::vector<Listener> listeners_;  // only on the loop's thread
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orv

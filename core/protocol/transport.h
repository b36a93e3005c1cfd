#pragma once
// The line transport of a polling thread: one serial port, or one TCP connection to a
// serial-to-Ethernet converter. Every meter exchange is one Send followed by one Receive.
//
// Every time constant sits in LineTimings; the defaults are the program's, tests shrink them.
// Waits go through the injected Clock, so a ManualClock runs them without sleeping.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/meter.h"
#include "core/protocol/exchange_log.h"
#include "core/protocol/frames.h"

namespace orv {

struct LineTimings {
  int Timeout_Merc230 = 10;           // T of the settings, ms
  // TCP converter lines
  int TcpPreReadMs = 8;               // before every read, followed by T
  int TcpReadTimeoutMs = 6000;        // waiting for the first byte of an answer
  int TcpConnectTimeoutMs = 10000;
  int TcpAfterWriteMs = 10;
  int IncompleteFirstWaitMs = 700;    // + T, before the first re-read of a failing answer
  int IncompleteSecondWaitMs = 1500;  // + T, before the second
  int NotConnectedSleepMs = 800;
  int ReconnectSilenceMs = 25000;     // silence after which a read reconnects
  int ReconnectPauseMs = 2000;        // between dropping and connecting again
  int InputSettleMs = 3;              // gap that ends a burst of incoming bytes (simulator)
  // After a request that got no answer or a refused one: how long the line listens for what the
  // meter still sends before the next request goes out (dropped, never taken for that answer).
  int LateAnswerWaitMs = 100;
  // After the first answer of a meter, whose usual answer time is not known yet: how long the line
  // listens for a further frame of it before the answer counts as its own.
  int StepGuardMs = 100;
  // An answer that has to be proved is listened after until the meter's usual latest answer time
  // and this much more (a meter a little slower than usual still refutes a stale frame taken).
  int ProofMarginMs = 30;
  // How long a meter stays in doubt after a sign that an answer of it may be travelling unseen
  // or out of place: on a TCP line (a converter may hold answers for long) and a serial one.
  int DoubtMs = 30000;
  int SerialDoubtMs = 10000;
  // serial lines (service)
  int SerialRetrySleepMs = 90;        // after a failed read
  int SerialBadDataSleepMs = 500;     // after a second failed read
  // both
  size_t MaxWriteBytes = 400;         // longer frames are refused
  size_t ReadChunkBytes = 2048;
};

// Per-line things the transport reads while it works.
struct TransportContext {
  Clock* clock = &SystemClock::Instance();
  LineTimings timings;
  ExchangeLog* log = nullptr;                  // may be null: nothing is logged
  const std::atomic<bool>* stop = nullptr;     // set when the thread is asked to end; cuts waits short
  // Test peers only (unset in the program): true once the peer is known to stay silent on what
  // was just sent, so a read ends at once instead of waiting out its time-out in real time.
  std::function<bool()> peerSilent;
  // Test peers only: called after each part of an answer a serial line has read, before it reads
  // on, so a peer can hold the rest back until the first part is provably taken.
  std::function<void()> partRead;
};

// Modem time-outs of a GSM line (COM ports only).
struct ModemTimeouts {
  int Timeout_Wait_otvet_from_GSMmodem = 0;
  int Timeout_propuska_packeta_merc228 = 0;
};

class LineTransport {
 public:
  virtual ~LineTransport() = default;
  // OpenPort. Serial: opens the device once; true while open. TCP: connects on the first call
  // (a failed connection is left to the reconnect rule) and answers true.
  virtual bool Open() = 0;
  // SetupPort: applies the meter's speed and parity when they differ from the last applied
  // ones. A meter speed below 1 is replaced by 300 in the record. TCP: true at once.
  virtual bool Setup(TSET4TM& meter, int timeoutProfil) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Writes the frame in one write, after dropping stale input when the line may hold some (the
  // last read timed out, ended incomplete or was skipped). False when nothing was written
  // (not open or connected, frame above MaxWriteBytes, write error).
  virtual bool Send(ByteView frame) = 0;
  // One answer. `typeCrc` is the kind of the meter being served: the completeness test of the
  // read loop and the incomplete-packet re-reads judge the bytes by it.
  virtual Bytes Receive(uint8_t typeCrc) = 0;
  // Nobody reads the answer to what was just sent (a broadcast): waits only the line's pause
  // after a write instead of a read, and leaves whatever comes to the drain before the next send.
  virtual void PassAnswer() {
    Sleep(ctx_.timings.Timeout_Merc230);
    AwaitPeerSilence();
  }
  // Drops the input queue without waiting.
  virtual void DiscardInput() = 0;
  // What has arrived since the last read, without waiting: dropped before each request, heard in
  // the guard after an answer, and handed to a transparent-channel tool in its window.
  virtual Bytes TakeArrived() = 0;
  // When the first byte of what the last Receive returned came, in MonotonicUs of the line's
  // clock; -1 when the transport does not know (the line then takes the moment Receive returned).
  virtual int64_t FirstByteUs() const { return -1; }
  // How many times the line has connected so far: a change tells of a reconnect, after which an
  // answer held from before may come. Lines that never reconnect stay at 0.
  virtual uint64_t Connects() const { return 0; }
  // The longest a read waits for an answer, ms.
  virtual int AnswerWaitMs() const {
    const LineTimings& t = ctx_.timings;
    return t.TcpAfterWriteMs + t.TcpPreReadMs + t.Timeout_Merc230 + t.TcpReadTimeoutMs;
  }
  // TCP: drops the connection (reserve guard); others: nothing.
  virtual void Disconnect() {}
  // COM on a modem line: mode 1 = modem dialogue, 0 = back to polling. Others: nothing.
  virtual void SetModemTimeouts(int mode, const TSET4TM& meter, int timeoutProfil) {
    (void)mode, (void)meter, (void)timeoutProfil;
  }
  // COM: the modem of the line, whose time-outs enter the port time-outs.
  virtual void SetModem(std::optional<ModemTimeouts> modem) { (void)modem; }
  // The text the logs name the line by (host, device).
  virtual std::string Describe() const = 0;
  TransportContext& Context() { return ctx_; }

 protected:
  explicit LineTransport(TransportContext ctx) : ctx_(std::move(ctx)) {}
  // Sleeps through the clock; false when the stop flag cut it short.
  bool Sleep(int ms);
  // Test peers only (peerSilent set): waits until the peer has taken what was sent and stays
  // silent, so frames sent with no read between reach it one by one whatever the clock does.
  void AwaitPeerSilence();
  void Log(std::string_view text);
  // The re-read of an incomplete answer: up to `ms`, looking in short steps, so that it ends as
  // soon as the answer is whole (the rest of a frame a converter sent in two parts). False when
  // it is not whole by then, or the stop came.
  bool AwaitWhole(Bytes& answer, uint8_t typeCrc, int ms);
  TransportContext ctx_;
};

// The settings key that decides whether a port is set up again:
// "baud=9600parity=Edata=8stop=1" (`blanks` puts one blank between the parts).
std::string PortSettingsKey(int32_t speed, std::string_view parity, bool blanks = false);

// Time-outs of a COM port, computed from the settings (portable, so both builds test them).
struct ComTimeouts {
  uint32_t ReadIntervalTimeout = 0;
  uint32_t ReadTotalTimeoutMultiplier = 0;
  uint32_t ReadTotalTimeoutConstant = 0;
  uint32_t WriteTotalTimeoutMultiplier = 0;
  uint32_t WriteTotalTimeoutConstant = 0;
  friend bool operator==(const ComTimeouts&, const ComTimeouts&) = default;
};
// Polling time-outs for T = Timeout_Merc230; `readBase` is T for set-up and the meter's own
// Timeout when leaving modem mode. A speed below 1 becomes 300 (written back).
ComTimeouts ComputeComTimeouts(int T, int readBase, int32_t& speed, int timeoutProfil,
                               const std::optional<ModemTimeouts>& modem);

// TCP client transport to a converter at host:port.
std::unique_ptr<LineTransport> MakeTcpTransport(std::string host, uint16_t port, TransportContext ctx);

}  // namespace orv

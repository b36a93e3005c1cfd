#pragma once
// SendFrame / ReceiveFrame of a polling thread on top of its transport: the reserve guard, the
// transparent-channel window, gateway wrapping, the proof of each answer and the exchange-log lines.
#include <array>
#include <functional>
#include <optional>

#include "core/protocol/transport.h"

namespace orv {

struct LineHooks {
  // Reserve with a live main server: nothing is sent or read, TCP connections are dropped.
  std::function<bool()> reserveHoldsOff;
  // The thread is asked to end: nothing more is sent.
  std::function<bool()> stopRequested;
  // Gateway lines: wraps a frame into a packet / takes the payload out of a received packet. A
  // packet answering the packet before the last one unwraps to kEarlierPacketPayload.
  std::function<Bytes(ByteView)> wrap;
  std::function<Bytes(ByteView)> unwrap;
  size_t wrappedFrameOffset = 8;  // where the meter frame starts inside a wrapped packet
  // Transparent channels: takes (and clears) the pending request, if any.
  std::function<std::optional<Bytes>()> takeTransparentRequest;
  // Hands a transparent answer over (not called for an empty one).
  std::function<void(const Bytes&)> transparentAnswer;
  // Window during which the line stays with the transparent channel, ms (Timeout_Prozr).
  std::function<int()> transparentWindowMs;
  // A change of how long the line waits for one meter's answers, for the program's log.
  std::function<void(const std::string&)> note;
};

// What a gateway packet answering an earlier packet unwraps to ("+++++"): a stale answer.
inline const Bytes& EarlierPacketPayload() {
  static const Bytes payload(5, '+');
  return payload;
}

// Every line kind (TCP converter, serial port, TCP client mode, GSM gateway) exchanges through
// this one path. The protocol carries nothing that ties an answer to its request, so what the
// line hears is the only proof, kept per meter address. A meter answers its requests in the order
// they came, so each frame of it answers the oldest of its requests not answered yet:
// - What the line hears is cut into whole frames, each judged by its address. A frame of another
//   meter, of a length the request cannot have, or a gateway packet answering an earlier packet
//   is dropped and the read goes on, up to the meter's answer wait.
// - A request whose read ends with no answer of its meter leaves that answer owed: it may still
//   come up to LateAnswerHorizonMs after the request, or twice the line's answer wait where that
//   is longer. Before the meter's next request asking something else the line listens until what
//   it owes has come (dropped) or that time is over; a repeat of the same request needs no wait,
//   since any answer to it answers both. An owed answer that never came marks the meter silent:
//   its later time-outs owe nothing, until it is heard again. (On a gateway line the packet
//   number proves each answer, so nothing is listened out there.)
// - The answer taken is proved once the meter's own answer can no longer come unseen: the line
//   listens until the meter's usual answer time has passed (the longest of its recent answer
//   delays, and twice their spread for a jittery meter, and on serial lines 3.5 characters at
//   the line speed). One clearly later than that is listened after a little longer: the line is
//   slow just then. A further frame of the meter in that time, or one of a wrong
//   shape before it, refuses the answer (counted as none); a byte-for-byte copy refuses nothing.
// - A meter whose answers come after its wait again and again gets a longer wait of its own, from
//   how late they came, up to that same horizon; it goes back to the line's wait once it answers
//   well in time again.
// - A status byte is a normal answer.
class LineExchange {
 public:
  LineExchange(LineTransport& transport, LineHooks hooks);
  // One request and its answer: SendFrame, then ReceiveFrame.
  const Bytes& Exchange(ByteView frame, uint8_t typeCrc, const AnswerShape& shape = AnswerShape::Any());
  // Serves pending transparent requests first, then sends the frame (wrapped on gateway lines)
  // and logs it. Its answer must come from the frame's address and have the `shape` given; a
  // broadcast's answer is never read. False when it was not sent.
  bool SendFrame(ByteView frame, const AnswerShape& shape = AnswerShape::Any());
  // Receives the answer to the last frame sent, judged by `typeCrc`, unwraps it, logs it, proves
  // it is that frame's and keeps it in sr() (empty when none came or it was refused).
  // Called again, it waits once more for the same answer (a slow meter).
  const Bytes& ReceiveFrame(uint8_t typeCrc);
  // One transparent request and its answer; an empty request gives an empty answer.
  Bytes ForwardTransparent(ByteView request, uint8_t typeCrc);
  // Reserve role: listens `windowMs` and answers true when 5 or more bytes were heard.
  bool ListenLineBusy(int windowMs = 7000);
  const Bytes& sr() const { return sr_; }
  LineTransport& Transport() { return transport_; }
  // The meter speed of a serial line (baud): the gap between two frames is part of each proof.
  // Not set (TCP lines, where the converter hands frames over whole): no gap.
  void SetLineSpeed(int32_t baud) { baud_ = baud; }
  // False while an answer some meter owes may still come.
  bool InStep() const;
  // How long the line waits for an answer of `address`, ms: the line's wait, or the meter's own
  // longer one.
  int64_t WaitMs(uint8_t address) const;
  // When an answer of `address` to a request sent at `sentMs` and taken at `takenMs` is proved,
  // by the meter's usual answer time (with no delay known yet, a StepGuardMs after it is taken).
  double ProvedAtMs(uint8_t address, double sentMs, double takenMs) const;

 private:
  bool HoldsOff();
  void ServeTransparent();
  // After a refused answer or a time-out: what the line still hears is listened out briefly and
  // dropped before the next request.
  void CatchUp();
  // Before a request to `address` asking `frame`: listens until what the meter owes has come or
  // can no longer come.
  void ListenOut(uint8_t address, ByteView frame);
  // Drops what waits in the input, logged with `why`; each frame answers what its meter owes.
  void DropArrived(std::string_view why);
  // A frame of `address` heard outside the read of its own request: it answers the oldest request
  // the meter owes an answer to, if any.
  void Heard(uint8_t address);
  // The answers `address` owes that may still come (those that no longer can are forgotten, and
  // the meter counts as silent).
  size_t Owed(uint8_t address);
  // A late answer of `address` came `delayMs` after its request.
  void NoteLate(uint8_t address, int64_t delayMs);
  // How long after a request its late answer may still come.
  int64_t HorizonMs() const;
  // Earlier than the fastest of the meter's recent answers by more than the host's jitter.
  bool FasterThanEver(uint8_t address, double delayMs) const;
  // When the answer of a meter whose answer time is known, to a request sent at `sentMs`, has
  // come by at the latest, usually.
  double UsualAnswerByMs(uint8_t address, double sentMs) const;
  // The gap between two frames at the line's speed: 3.5 characters of 11 bits, ms.
  int FrameGapMs() const;
  // How far outside a meter's usual times a frame must come to count as outside them: the gap
  // between frames, or the host's own jitter when more.
  int SlackMs() const;
  // What was heard, out of its gateway packet on gateway lines.
  Bytes Unwrapped(Bytes heard) const;
  // Cuts what was heard into whole frames.
  std::vector<Bytes> Frames(const Bytes& bytes, uint8_t typeCrc) const;
  // One frame heard while an answer is awaited, judged by the rule above.
  void Judge(Bytes frame, uint8_t typeCrc);
  // Keeps how long after its request the answer of `address` came, proved its own.
  void NoteAnswerDelay(uint8_t address, double delayMs);
  void Note(const std::string& text);
  // The line clock, ms to the microsecond.
  double NowMs() const;
  LineTransport& transport_;
  LineHooks hooks_;
  Bytes sr_;
  // The answer awaited: from this address (none: not checked) and of this shape.
  std::optional<uint8_t> awaitedAddress_;
  AnswerShape awaitedShape_;
  Bytes request_;           // the last frame sent
  bool sent_ = false;       // the last frame went out
  bool listenOut_ = false;  // listen out briefly before the next request
  double sentMs_ = 0;       // when the last frame went out (to the microsecond: answers come within ms)
  // The read under way: the frame taken, when, and whether another frame of the meter refused it.
  std::optional<Bytes> taken_;
  std::optional<Bytes> dropped_;  // a frame of the meter awaited of a wrong shape, in this read
  double takenMs_ = 0;
  bool refused_ = false;
  bool ownHeard_ = false;    // the frame answering this very request (not an earlier one) came
  bool takenOwn_ = false;    // and it is the one taken
  bool unanswered_ = false;  // the last read of this request heard nothing of its meter
  int32_t baud_ = 0;
  // Per meter address.
  struct Meter {
    bool known = false;      // an answer of it was proved its own
    static constexpr int kRecent = 16;
    std::array<double, kRecent> recent{};  // its last proved answer delays, ms
    int count = 0, next = 0;
    double delayMs = 0;      // its usual answer delay: their median
    double spreadMs = 0;     // their spread: the median distance from it
    double fastestMs = 0;    // the shortest of them
    double slowestMs = 0;    // the longest of them not far off from the others
    // When its requests that got no answer yet went out (a repeat of one request at most), what
    // they asked, and until when the last one's answer may still come.
    std::vector<int64_t> owedSentMs;
    Bytes owedRequest;
    int64_t lateUntilMs = 0;
    bool silent = false;      // an answer it owed never came
    int64_t ownWaitMs = 0;    // its own longer answer wait (0: the line's)
    int64_t requests = 0;     // requests sent to it
    int64_t lastLateRequest = -1000;  // the request count when its last late answer came
    int quick = 0;            // answers in a row well within the line's wait
  };
  std::array<Meter, 256> meters_{};
};

}  // namespace orv

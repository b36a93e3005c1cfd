#pragma once
// SendFrame / ReceiveFrame of a polling thread on top of its transport: the reserve guard, the
// transparent-channel window, gateway wrapping, the judging of each answer and the exchange-log
// lines.
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "core/protocol/transport.h"

namespace orv {

struct LineHooks {
  // Reserve with a live main server: nothing is sent or read, TCP connections are dropped.
  std::function<bool()> reserveHoldsOff;
  // The thread is asked to end: nothing more is sent.
  std::function<bool()> stopRequested;
  // Gateway lines: wraps a frame into a packet / takes the payload out of a received packet. A
  // packet answering the packet before the last one unwraps to EarlierPacketPayload().
  std::function<Bytes(ByteView)> wrap;
  std::function<Bytes(ByteView)> unwrap;
  size_t wrappedFrameOffset = 8;  // where the meter frame starts inside a wrapped packet
  // Transparent channels: takes (and clears) the pending request, if any.
  std::function<std::optional<Bytes>()> takeTransparentRequest;
  // Hands a transparent answer over (not called for an empty one).
  std::function<void(const Bytes&)> transparentAnswer;
  // Window during which the line stays with the transparent channel, ms (Timeout_Prozr).
  std::function<int()> transparentWindowMs;
};

// What a gateway packet answering an earlier packet unwraps to ("+++++"): a stale answer.
inline const Bytes& EarlierPacketPayload() {
  static const Bytes payload(5, '+');
  return payload;
}

// Every line kind (TCP converter, serial port, TCP client mode, GSM gateway) exchanges through
// this one path. The protocol carries nothing that ties an answer to its request, so an answer is
// judged by what the line hears, per meter address. Most lines never show a fault: a sound answer
// is taken at once, and proof is paid only where the line has given cause.
// 1. Frames. What the line hears is cut into whole frames; bytes that begin none are noise. A
//    frame equal to the request just sent, heard before any answer, is the line's echo: dropped.
//    An answer's time is when its first byte came.
// 2. Refused at once, on evidence only. A frame of the meter with a length its request cannot
//    have fails the try at once. A second, different frame of the meter before its answer is
//    proved refuses the answer. Frames of other meters and noise are dropped; the read goes on.
// 3. Taken at once when its frame is whole (and 3.5 characters later with nothing after it on a
//    serial line), unless the meter is in doubt, the answer repeats one of the meter's recent
//    answers to other requests (a copy: not where the request got this answer the last time, or
//    shared its last answer with another request, nor for a request never answered before), it came clearly earlier than the meter's recent answers,
//    it is a status byte where a value was asked (its data may follow), or the meter has no usual
//    answer time yet. Then it is proved: the line listens until the meter's usual latest answer
//    time plus ProofMarginMs (StepGuardMs after a meter's first answer); a further frame of the
//    meter there refuses it. The usual times are the earliest and latest of the meter's last
//    answers taken, so they follow it down as well as up.
// 4. Doubt. A meter is in doubt for DoubtMs (SerialDoubtMs on a serial line) after a time-out, a
//    refusal, a wrong length (unless the request got that length the last time too), a frame of it
//    heard outside its own read, and a reconnect of its line. While in doubt, the first frame of it in a read that comes clearly before its usual
//    earliest answer time is stale (an answer to an earlier request): dropped, and the read goes
//    on. So is, after a time-out of the meter, its first frame clearly after its usual latest
//    time and the margin: the late answer (the meter answers in order; an own answer taken in
//    time means that one was lost). A time-out costs a short catch-up (LateAnswerWaitMs) and
//    nothing more, except for a meter with no usual answer time yet, whose late answer is
//    listened out before its next request (up to twice the read wait).
//    "Clearly" is 5 ms or 3.5 characters, or half the spread of the meter's recent answers where
//    more, and is told only once 8 answers of the meter are known. A frame dropped as stale in a read that then times out was the own answer of a meter
//    that got quicker: its time counts among the usual ones.
// On a gateway line a packet answering an earlier packet is dropped, and nothing is listened out.
class LineExchange {
 public:
  LineExchange(LineTransport& transport, LineHooks hooks);
  // One request and its answer: SendFrame, then ReceiveFrame.
  const Bytes& Exchange(ByteView frame, uint8_t typeCrc, const AnswerShape& shape = AnswerShape::Any());
  // Serves pending transparent requests first, then sends the frame (wrapped on gateway lines)
  // and logs it. Its answer must come from the frame's address and have the `shape` given; a
  // broadcast's answer is never read. False when it was not sent.
  bool SendFrame(ByteView frame, const AnswerShape& shape = AnswerShape::Any());
  // Receives the answer to the last frame sent, judged by `typeCrc`, unwraps it, logs it, judges
  // it by the rule above and keeps it in sr() (empty when none came or it was refused).
  // Called again, it waits once more for the same answer (a slow meter).
  const Bytes& ReceiveFrame(uint8_t typeCrc);
  // One transparent request and its answer; an empty request gives an empty answer.
  Bytes ForwardTransparent(ByteView request, uint8_t typeCrc);
  // Reserve role: listens `windowMs` and answers true when 5 or more bytes were heard.
  bool ListenLineBusy(int windowMs = 7000);
  const Bytes& sr() const { return sr_; }
  LineTransport& Transport() { return transport_; }
  // The meter speed of a serial line (baud): the gap between two frames. Not set (TCP lines,
  // where the converter hands frames over whole): no gap.
  void SetLineSpeed(int32_t baud) { baud_ = baud; }
  // The meter at `address` is in doubt now.
  bool InDoubt(uint8_t address) const;

 private:
  // What the line keeps of one meter: little, so that a line of many meters stays small.
  struct Meter {
    uint8_t address = 0;
    static constexpr int kRecent = 16;
    std::array<int32_t, kRecent> delayUs{};  // its last answers taken, µs after their requests
    int delays = 0, nextDelay = 0;
    // Its last answers taken and the requests they answered, as hashes (a copy repeats one).
    std::array<uint64_t, kRecent> answerHash{}, requestHash{};
    // The last answer to each request it was asked, by the request's hash: a parameter that reads
    // the same as the last time is no copy, nor is one that read the same as another then (such
    // parameters move together). An open-addressed table that grows with the meter's parameters
    // (it allocates only when a request is new, never per exchange).
    struct Asked {
      uint32_t request = 0, answer = 0;  // request 0: a free place
      bool shared = false;
    };
    std::vector<Asked> asked;
    size_t askedUsed = 0;
    const Asked* FindAsked(uint32_t request) const;
    // The record of the request `request`, made when there is none.
    Asked& AskedFor(uint32_t request);
    Asked& FreePlace(uint32_t request);
    int nextAnswer = 0;
    int64_t doubtUntilMs = 0;
    int64_t owedUntilMs = 0;  // a meter with no usual time: its late answer may come until then
    bool lateOwed = false;    // a read of it timed out: that answer may still come, out of its time
    bool silent = false;      // a late answer it owed never came: nothing more is listened out
    bool Known() const { return delays > 0; }
    // Enough answers known to tell one out of its time (a few say little of a jittery meter).
    bool Timed() const { return delays >= kRecent / 2; }
    int32_t EarliestUs() const;
    int32_t LatestUs() const;
  };
  Meter& MeterAt(uint8_t address);
  const Meter* FindMeter(uint8_t address) const;
  bool HoldsOff();
  void ServeTransparent();
  // After a refused answer or a time-out: what the line still hears is listened out briefly and
  // dropped before the next request.
  void CatchUp();
  // Before a request to a meter with no usual answer time that left its last one unanswered:
  // listens until that answer has come (dropped) or can no longer come.
  void ListenOut(Meter& m);
  // Drops what waits in the input, logged with `why`; each frame of a meter tells it is in doubt.
  void DropArrived(std::string_view why);
  void Doubt(Meter& m);
  // A reconnect of the line puts every meter in doubt.
  void NoteConnects();
  int64_t DoubtMs() const;
  // The gap between two frames at the line's speed: 3.5 characters of 11 bits, µs.
  int64_t FrameGapUs() const;
  // How far outside a meter's usual times a frame must come to count as outside them.
  int64_t SlackUs() const;
  // What was heard, out of its gateway packet on gateway lines.
  Bytes Unwrapped(Bytes heard) const;
  // Adds what was heard at `arrivedUs` to the read and judges every whole frame in it.
  void Hear(const Bytes& heard, int64_t arrivedUs);
  // One frame of what was heard, judged by the rule above.
  void Judge(const FramePiece& piece, int64_t arrivedUs);
  // `frame` is the line's echo of the request just sent, heard before anything of the meter.
  bool IsEcho(ByteView frame) const;
  // A frame of `m` less than this long after its request, µs, came clearly earlier than the
  // meter answers.
  int64_t EarlyUs(const Meter& m) const;
  // How long after a request the meter's answer has come by, usually, with the margin.
  int64_t UsualEndUs(const Meter& m) const;
  // The answer taken needs proof before it counts as the meter's own.
  bool NeedsProof(const Meter& m) const;
  // The last request's key in a meter's table of requests.
  uint32_t RequestKey() const;
  // One of the meter's recent answers to another request than the last one was this answer.
  bool SharedWithAnother(const Meter& m, uint64_t answerHash) const;
  // Listens until `untilUs` for a further frame of the meter; false when the stop came.
  void ListenUntil(int64_t untilUs);
  // Keeps a frame of the meter that came at `arrivedUs` as its answer to the last request: its time,
  // and what it answered (a hash, 0 for none).
  void Keep(Meter& m, int64_t arrivedUs, uint64_t answerHash);
  ByteView Taken() const { return ByteView(heard_).subspan(takenAt_, takenSize_); }
  void Say(std::string_view what, ByteView frame) const;
  int64_t NowUs() const { return transport_.Context().clock->MonotonicUs(); }

  LineTransport& transport_;
  LineHooks hooks_;
  Bytes sr_;
  // The answer awaited: from this address (none: not checked) and of this shape.
  std::optional<uint8_t> awaitedAddress_;
  AnswerShape awaitedShape_;
  Bytes request_;           // the last frame sent
  uint64_t requestHash_ = 0;
  uint8_t requestKind_ = 0; // the checksum kind the request carries (the meter answers by it)
  bool sent_ = false;       // the last frame went out
  bool listenOut_ = false;  // listen out briefly before the next request
  int64_t sentUs_ = 0;
  int reads_ = 0;           // reads of the last frame sent
  // The read under way: everything heard in it, where the bytes not cut yet begin, and the
  // answer taken (a place in heard_).
  Bytes heard_;
  size_t uncut_ = 0;
  bool taken_ = false;
  size_t takenAt_ = 0, takenSize_ = 0;
  int64_t takenUs_ = 0;
  bool meterHeard_ = false;  // a frame of the meter awaited came in this read (no echo after it)
  bool staleDropped_ = false;
  int64_t staleUs_ = 0;      // when the frame dropped as stale came
  bool failed_ = false;      // the try failed: a wrong length, or the answer was refused
  size_t wrongSize_ = 0;     // the length of a frame of a wrong length
  uint8_t awaitedKinds_ = 0;
  uint8_t typeCrc_ = 0;      // the kind the read judges by
  int32_t baud_ = 0;
  uint64_t connects_ = 0;
  int64_t lineDoubtUntilMs_ = 0;
  std::vector<Meter> meters_;  // the meters this line has asked, in the order first asked
};

}  // namespace orv

// The answer judge of a line, on any bytes arriving at any times after a request.
//
// Input: exchanges one after the other on one line (so a meter's usual times, doubt and recent
// answers carry over). Each: the meter's checksum kind, the answer shape, the request's address
// and body, then pieces of what the line hears, each with the ms after the request it arrives
// and its length. Invariants: an answer taken has a checksum that holds (by the meter's kind or
// the request's), the awaited address and a length the request can have, and is bytes the line
// heard; cutting what was heard into frames takes steps linear in its length.
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <deque>

#include "core/clock.h"
#include "core/protocol/line_exchange.h"
#include "fuzz/fuzz_input.h"

using namespace orv;
using orv::fuzz::FuzzInput;

namespace {

// A line whose reads hear the pieces scripted for them on a manual clock.
class ScriptedLine final : public LineTransport {
 public:
  ScriptedLine(TransportContext ctx, ManualClock& clock) : LineTransport(std::move(ctx)), clock_(clock) {}
  bool Open() override { return true; }
  bool Setup(TSET4TM&, int) override { return true; }
  void Close() override {}
  bool IsOpen() const override { return true; }
  bool Send(ByteView) override {
    sentMs_ = clock_.MonotonicMs();
    return true;
  }
  Bytes Receive(uint8_t) override {
    // A read waits for the next piece (up to the read time-out).
    if (pieces.empty()) {
      clock_.Advance(std::chrono::milliseconds(AnswerWaitMs()));
      return {};
    }
    const int64_t due = sentMs_ + pieces.front().first;
    if (due > clock_.MonotonicMs()) clock_.Set(Clock::time_point(std::chrono::milliseconds(due)));
    return TakeArrived();
  }
  void DiscardInput() override {}
  Bytes TakeArrived() override {
    Bytes due;
    while (!pieces.empty() && sentMs_ + pieces.front().first <= clock_.MonotonicMs()) {
      due.insert(due.end(), pieces.front().second.begin(), pieces.front().second.end());
      pieces.pop_front();
    }
    return due;
  }
  int AnswerWaitMs() const override { return 2000; }
  std::string Describe() const override { return "fuzz"; }
  std::deque<std::pair<int64_t, Bytes>> pieces;  // (ms after the request, bytes)

 private:
  ManualClock& clock_;
  int64_t sentMs_ = 0;
};

AnswerShape ShapeOf(uint8_t pick, uint8_t n) {
  switch (pick % 5) {
    case 0: return AnswerShape::Any();
    case 1: return AnswerShape::Status();
    case 2: return AnswerShape::Exactly(n % 16);
    case 3: return AnswerShape::AtLeast(n % 16);
    default: return AnswerShape::OneOf(n % 8, n % 16);
  }
}

bool Contains(const Bytes& heard, const Bytes& part) {
  return std::search(heard.begin(), heard.end(), part.begin(), part.end()) != heard.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  ManualClock clock;
  TransportContext ctx;
  ctx.clock = &clock;
  ScriptedLine line(ctx, clock);
  LineExchange exchange(line, {});
  if (in.Bool()) exchange.SetLineSpeed(9600);
  for (int round = 0; round < 16 && in.Left() > 0; ++round) {
    const uint8_t kind = in.Range<uint8_t>(1, 2);
    const AnswerShape shape = ShapeOf(in.Byte(), in.Byte());
    const uint8_t address = in.Range<uint8_t>(1, 4);  // few addresses: frames of "other" meters are meters too
    const std::string_view body = in.Take(in.Range<size_t>(1, 6));
    const uint8_t requestKind = in.Bool() ? kind : static_cast<uint8_t>(3 - kind);
    const Bytes request = BuildFrame(address, AsBytes(body), requestKind);
    Bytes heard;
    const int count = in.Range<int>(0, 6);
    for (int i = 0; i < count; ++i) {
      const int64_t atMs = in.Range<int64_t>(0, 2500);
      Bytes piece;
      const uint8_t how = in.Byte();
      if (how % 4 == 0) {
        // A whole frame with its checksum, of some address: the fuzzer reaches sound answers.
        const std::string_view d = in.Take(in.Range<size_t>(0, 12));
        piece = BuildFrame(in.Range<uint8_t>(1, 4), AsBytes(d), in.Range<uint8_t>(1, 2));
      } else if (how % 4 == 1) {
        piece = request;  // the echo
      } else {
        const std::string_view raw = in.Take(in.Range<size_t>(0, 40));
        piece.assign(raw.begin(), raw.end());
      }
      line.pieces.emplace_back(atMs, std::move(piece));
    }
    std::stable_sort(line.pieces.begin(), line.pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [atMs, piece] : line.pieces) heard.insert(heard.end(), piece.begin(), piece.end());
    const Bytes answer = exchange.Exchange(request, kind, shape);
    if (!answer.empty()) {
      FUZZ_CHECK(CheckAnswerChecksum(answer, kind) || CheckAnswerChecksum(answer, requestKind), "an answer with a bad checksum taken");
      FUZZ_CHECK(answer[0] == address, "an answer of another address taken");
      const bool fits = FitsShape(shape, AnswerDataBytes(answer.size(), kind)) ||
                        FitsShape(shape, AnswerDataBytes(answer.size(), requestKind));
      FUZZ_CHECK(fits, "an answer of a length its request cannot have taken");
      FUZZ_CHECK(Contains(heard, answer), "an answer taken that the line never heard");
    }
    // Cutting everything heard at once takes a bounded number of steps per byte.
    FrameCutter cut(heard, AwaitedFrames{address, static_cast<uint8_t>((1u << kind) | (1u << requestKind)), shape});
    for (FramePiece p; cut.Next(p);) {
    }
    FUZZ_CHECK(cut.Steps() <= heard.size() * (kMaxFrameBytes + kMaxOtherFrameBytes) + kMaxFrameBytes * kMaxFrameBytes,
               "frame cutting is not linear in what was heard");
    line.pieces.clear();
    clock.Advance(std::chrono::milliseconds(in.Range<int>(0, 40000)));
  }
  return 0;
}

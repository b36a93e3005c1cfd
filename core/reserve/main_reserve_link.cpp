#include "core/reserve/main_reserve_link.h"

#include <utility>  // boost::asio::awaitable uses std::exchange without including it

#include <boost/asio.hpp>
#include <algorithm>
#include <limits>

#include "core/net/run_for.h"
#include "core/protocol/text_lines.h"
#include "core/text.h"

namespace orv {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// A line that never ends (a peer sending without CR LF) is dropped beyond this.
constexpr size_t kMaxPartialLine = 64 * 1024;
constexpr int64_t kNever = std::numeric_limits<int64_t>::min() / 2;
}  // namespace

// Tget_reserv_data: the reserve server's thread.
class MainReserveLink::ReserveClient {
 public:
  explicit ReserveClient(MainReserveLink& link) : link_(link), socket_(io_) {}
  ~ReserveClient() {
    RequestStop();
    if (thread_.joinable()) thread_.join();
  }
  void Start() { thread_ = std::thread([this] { Run(); }); }
  void RequestStop() {
    stop_ = true;
    link_.dispatcher_.Wake();
    if (auto* sys = dynamic_cast<SystemClock*>(&link_.clock_)) sys->Notify();
  }

 private:
  const ReserveTimings& T() const { return link_.options_.timings; }
  int64_t Now() const { return link_.clock_.MonotonicMs(); }
  void Log(const std::string& text) { link_.Log(text); }
  bool Sleep(int ms) { return !link_.clock_.SleepFor(std::chrono::milliseconds(ms), &stop_) && !stop_; }

  void RunFor(int ms) { RunForAtMost(io_, socket_, ms, &stop_); }

  bool Connect() {
    Disconnect();
    boost::system::error_code result = asio::error::timed_out, ec;
    tcp::resolver resolver(io_);
    auto endpoints = resolver.resolve(link_.settings_.IP_adr_Osn_komp, std::to_string(link_.settings_.IP_Port_Osn_komp), ec);
    if (ec) return false;
    asio::async_connect(socket_, endpoints, [&result](const boost::system::error_code& e, const tcp::endpoint&) { result = e; });
    RunFor(std::max(1, link_.settings_.Timeout_reaktivacii) * 1000);
    if (result) {
      Disconnect();
      return false;
    }
    rest_.clear();
    return true;
  }
  void Disconnect() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  bool Connected() const { return socket_.is_open(); }
  void Send(const std::string& line) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(line), ec);
    if (ec) Disconnect();
  }

  // Waits up to the read time-out for data, then takes everything already there.
  std::string ReadAvailable() {
    std::array<char, 4096> buf{};
    std::string got;
    boost::system::error_code result = asio::error::timed_out;
    size_t n = 0;
    socket_.async_read_some(asio::buffer(buf), [&](const boost::system::error_code& e, size_t k) { result = e, n = k; });
    RunFor(T().ReadTimeoutMs);
    if (result == asio::error::operation_aborted || result == asio::error::timed_out) return got;
    if (result) {
      Disconnect();
      return got;
    }
    got.append(buf.data(), n);
    boost::system::error_code ec;
    while (socket_.available(ec) > 0 && !ec) {
      n = socket_.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf.data(), n);
    }
    return got;
  }

  void MarkGood() {
    lastGoodMs_ = Now();
    link_.lastGood_ = link_.clock_.NowLocal();
  }

  // Poling: reads what came and hands every value line to the main thread.
  bool Poling() {
    const std::string raw = ReadAvailable();
    if (raw.empty()) return false;
    const std::string text = Cp1251ToUtf8(raw);
    Log(" -> " + text);
    // Bytes after the last CR LF wait for the next read, so a line split across reads arrives whole.
    rest_ += text;
    bool good = false;
    size_t start = 0;
    for (size_t crlf; (crlf = rest_.find("\r\n", start)) != std::string::npos; start = crlf + 2) {
      const std::string_view line(rest_.data() + start, crlf - start);
      Log(" " + std::string(line));
      if (line == "c->") {
        MarkGood();
        Log(" Date_TimeLastOprosGood " + std::string(line));
        good = true;
        continue;
      }
      if (line.empty()) continue;
      // Only a value the reserve could store shows a working main: a main that sends junk, or
      // values of items this side does not have, gives the reserve nothing to show its clients.
      const ReserveValueLine v = ParseReserveValueLine(line, link_.clock_.NowLocal());
      if (!v.Usable()) continue;
      bool stored = false;
      link_.dispatcher_.Run([&] { stored = link_.StoreFromMain(v); }, &stop_);
      if (!stored) continue;
      MarkGood();
      good = true;
    }
    rest_.erase(0, start);
    if (rest_.size() > kMaxPartialLine) rest_.clear();
    return good;
  }

  bool Reconnect() {
    if (Now() - lastGoodMs_ <= static_cast<int64_t>(link_.settings_.Timeout_razriv_svyazi) * 1000) return true;
    Log(" Разъединяюсь с основным ");
    Disconnect();
    Log(" Разъединился с основным ");
    if (!Sleep(T().ReconnectPauseMs)) return false;
    Log(" Попытка соединиться с основным ");
    if (!Connect()) return false;
    Log(" соединился с основным Timeout=" + std::to_string(link_.settings_.Timeout_reaktivacii));
    return true;
  }

  // A main whose process hangs still accepts connections at the kernel, so a reconnect alone
  // proves nothing: without a single good line for two dump periods the main counts as gone.
  bool SilentTooLong() const {
    return Now() - std::max(startMs_, lastGoodMs_) > 2 * static_cast<int64_t>(T().DumpEveryMs);
  }

  void Report(bool working) {
    Log(" start Synchronize(Is_word_main_server_thread) ");
    link_.dispatcher_.Run([&] { link_.mainWorking_ = working; }, &stop_);
    Log(" end Synchronize(Is_word_main_server_thread) ");
  }

  void Run() {
    bool first = true;
    startMs_ = Now();
    Connect();
    Log(" первое соединение с основным ");
    while (!stop_) {
      try {
        Log(" Start Cicle ");
        const bool old = working_;
        if (Connected() && first) {
          Send("r\r\n");
        } else if (Connected() && Now() - lastGoodMs_ > T().AskAfterMs) {
          Log(" start WriteLn(c) ");
          Send("c\r\n");
          Log(" end WriteLn(c) ");
        }
        if (Connected()) {
          Log(" start Poling ");
          Poling();
          Log(" end Poling ");
        } else {
          working_ = false;
        }
        if (working_) first = false;
        if (!Connected()) Sleep(T().IdleSleepMs);
        if (stop_) break;
        Log(" start Reconnect ");
        working_ = Reconnect();
        Log(" end Reconnect ");
        if (working_ && SilentTooLong()) {
          if (old) Log(" Основной сервер молчит: считаю его неработающим ");
          working_ = false;
        }
        if (working_ != old && !stop_) Report(working_);
        Log(" End Cicle ");
      } catch (...) {
        Log(" exception in Cicle ");
        Sleep(T().IdleSleepMs);
      }
    }
    Log(" Поток завершается ");
    Disconnect();
  }

  MainReserveLink& link_;
  asio::io_context io_;
  tcp::socket socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::string rest_;
  int64_t lastGoodMs_ = kNever;
  int64_t startMs_ = 0;
  bool working_ = false;
};

MainReserveLink::MainReserveLink(Tables& tables, ValueDispatcher& dispatcher, Clock& clock, ReserveLinkOptions options)
    : tables_(tables), dispatcher_(dispatcher), clock_(clock), options_(std::move(options)) {}

MainReserveLink::~MainReserveLink() { Stop(); }

void MainReserveLink::Log(const std::string& text) {
  if (!tables_.settings.Save_Obmen_v_File) return;
  AppendLineToFile(FormatTime(clock_.NowLocal()) + text, options_.logFile);
}

void MainReserveLink::Start() {
  Stop();
  try {
    settings_ = LoadReserveSettings(options_.reservIni);
    itemCount_ = FillIndentTable(tables_);
    use_ = settings_.Use_Reserv;
    reserveRole_ = settings_.IsReserve();
    mainWorking_ = false;
    if (!settings_.Use_Reserv) return;
    if (settings_.IsReserve()) {
      client_ = std::make_unique<ReserveClient>(*this);
      client_->Start();
    } else {
      listener_ = std::make_unique<PortListener>(loop_, options_.bindAddress);
      listener_->OnRead([this](PortListener& l, ByteView b) { OnClientText(l, b); });
      if (settings_.IP_Port_Osn_komp < 0 || settings_.IP_Port_Osn_komp > 65535 ||
          !listener_->Open(static_cast<uint16_t>(settings_.IP_Port_Osn_komp)))
        listener_.reset();  // the link stays off
      lastDumpMs_ = clock_.MonotonicMs();
    }
  } catch (...) {
    // Any fault leaves the link off; polling goes on.
  }
}

void MainReserveLink::Stop() {
  client_.reset();  // asks the thread to end and waits for its current step
  listener_.reset();
}

void MainReserveLink::Poll() { loop_.Poll(); }

void MainReserveLink::QueueChangeLine(const std::string& line) {
  std::lock_guard g(pendingMu_);
  // Nobody takes the lines while no main tick runs: keep at most one dump's worth.
  if (pending_.size() > PortListener::kMaxQueuedBytes) pending_.clear(), dumpRequested_ = true;
  pending_ += line;
}

void MainReserveLink::SendPending() {
  std::string text;
  {
    std::lock_guard g(pendingMu_);
    text.swap(pending_);
  }
  Poll();
  SendToReserveClients(text);
  Poll();
}

void MainReserveLink::OnClientText(PortListener&, ByteView bytes) {
  if (bytes.empty()) return;
  lastClientText_ = clock_.NowLocal();
  if (bytes[0] == 'r') {
    std::lock_guard g(pendingMu_);
    dumpRequested_ = true;
  }
  if (bytes[0] == 'c') SendToReserveClients("c->\r\n");
}

std::string MainReserveLink::BuildDump() {
  std::string dump;
  ValueStore::Reader r(tables_.store);
  for (int32_t item = 1; item <= itemCount_ && item < r.Size(); ++item) {
    const TIndent& d = r.Indent(item);
    if (!d.in_work) continue;
    dump += ReserveDumpLine(item, r.Value(item), d.Quality.load(), d.Stamp_DateTime.load(), d.Name.str());
  }
  return dump;
}

void MainReserveLink::SendToReserveClients(const std::string& text) {
  if (!listener_) return;
  std::string message = text;
  const int64_t now = clock_.MonotonicMs();
  bool requested;
  {
    std::lock_guard g(pendingMu_);
    requested = dumpRequested_;
    dumpRequested_ = false;
  }
  if (requested || now - lastDumpMs_ >= options_.timings.DumpEveryMs) {
    lastDumpMs_ = now;
    // The dump carries every current value, so it replaces the change lines of this call.
    if (listener_->ConnectionCount() > 0) message = BuildDump();
  }
  if (message.empty()) return;
  const std::string bytes = Utf8ToCp1251(message);
  listener_->SendToAll(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

bool MainReserveLink::StoreFromMain(const ReserveValueLine& v) {
  ValueStore::Writer w(tables_.store);
  if (!w.Contains(v.t_id)) return false;
  if (w.Indent(v.t_id).Name.str() != v.t_name) return false;
  mainWorking_ = true;
  // A date item takes only a number that names a moment; anything else counts as 0 ("no number").
  const bool noDate = w.Indent(v.t_id).vtDataType == kVtDate && !IsDateTimeInRange(v.t_val);
  w.SetValue(v.t_id, noDate ? 0.0 : v.t_val);
  w.SetQuality(v.t_id, v.t_Quality);
  w.SetStamp(v.t_id, v.t_timestamp);
  return true;
}

}  // namespace orv

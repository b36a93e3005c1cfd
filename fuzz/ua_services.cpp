// The OPC UA server's services over a live session, in-process: the requests a client can send
// on an open secure channel, in any order, with any fields.
//
// Input: a mode byte (bit 0: password access on; bit 1: a plain password refused), then steps: a service request (type, channel,
// token, fields), a clock tick, a channel closing, or a whole request body as it stands. Checks: every response decodes and
// answers the request it was meant for; a session is activated under password access only by
// a client that sent the password; only writable variables are written.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "opcua/server_core.h"

using namespace ua;
using orv::fuzz::FuzzInput;

namespace {

constexpr const char* kUser = "operator";
constexpr const char* kPassword = "Pw-7qX!u2";

constexpr uint32_t kRequestTypes[] = {
    id::GetEndpointsRequest, id::FindServersRequest, id::CreateSessionRequest, id::ActivateSessionRequest,
    id::CloseSessionRequest, id::BrowseRequest, id::BrowseNextRequest, id::TranslateBrowsePathsRequest,
    id::ReadRequest, id::WriteRequest, id::CreateSubscriptionRequest, id::ModifySubscriptionRequest,
    id::SetPublishingModeRequest, id::DeleteSubscriptionsRequest, id::PublishRequest, id::RepublishRequest,
    id::CreateMonitoredItemsRequest, id::ModifyMonitoredItemsRequest, id::SetMonitoringModeRequest,
    id::DeleteMonitoredItemsRequest, id::SetTriggeringRequest, id::OpenSecureChannelRequest /* not a service */};

struct Sent {
  uint32_t requestId;
  std::string body;
};

class Channel final : public ChannelLink {
 public:
  void Send(uint32_t requestId, const std::string& body) override { sent.push_back({requestId, body}); }
  std::string EndpointUrl() const override { return "opc.tcp://127.0.0.1:4840"; }
  std::vector<Sent> sent;
};

struct ResponseHead {
  uint32_t typeId = 0, handle = 0, result = 0;
  std::string rest;
};

// Every response must decode as a response header followed by its fields.
ResponseHead Decode(const std::string& body) {
  ResponseHead r;
  try {
    Decoder d(body);
    NodeId type = d.Node();
    FUZZ_CHECK(type.ns == 0 && type.kind == NodeId::Numeric, "response type is no numeric id of namespace 0");
    r.typeId = type.num;
    d.I64();
    r.handle = d.U32();
    r.result = d.U32();
    d.SkipDiagnostic();
    d.StrArray();
    d.Ext();
    r.rest.assign(d.Pos(), d.Left());
  } catch (const DecodeError&) {
    FUZZ_CHECK(false, "a response does not decode");
  }
  return r;
}

std::string RequestBody(uint32_t typeId, const NodeId& token, uint32_t handle, uint32_t timeoutHint,
                        std::string_view fields) {
  Encoder e;
  e.Node(NodeId::Num(0, typeId));
  e.Node(token);
  e.I64(0);
  e.U32(handle);
  e.U32(0);
  e.Str("");
  e.U32(timeoutHint);
  e.EmptyExt();
  e.Buffer() += fields;
  return e.Buffer();
}

std::string CreateSessionFields() {
  Encoder e;
  e.Str("urn:fuzz");
  e.Str("urn:fuzz");
  e.Text("fuzz");
  e.I32(1);
  e.Str("");
  e.Str("");
  e.EmptyArray();
  e.Str("");
  e.Str("opc.tcp://127.0.0.1:4840");
  e.Str("fuzz session");
  e.Bytes(std::string(32, 'n'));
  e.Bytes("");
  e.F64(60000);
  e.U32(0);
  return e.Buffer();
}

const std::set<int32_t> kWritable = {2, 3, 5};

void BuildSpace(AddressSpace& space) {
  space.Reserve(8, 2);
  space.AddGroup(1, "Ввод 1");
  space.AddGroup(2, "Группа");
  space.AddVariable(1, kCodeDouble, 1, false, "Напряжение фазы 1");
  space.AddVariable(2, kCodeInt32, 1, true, "Switch");
  space.AddVariable(3, kCodeBoolean, 2, true, "Latch");
  space.AddVariable(4, kCodeDateTime, 1, false, "Time");
  space.AddVariable(5, kCodeDouble, 2, true, "Set point");
  space.SetValue(1, 230, 230.5, 0, 1000, 2000);
  space.SetValue(2, 7, 7, 0, 1000, 2000);
  space.SetQuality(4, kQualityBad, 1000, 2000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const bool passwordAccess = mode & 1;

  AddressSpace space;
  BuildSpace(space);
  ServerConfig config;
  config.passwordAccess = passwordAccess;
  config.allowPlainPassword = !(mode & 2);
  config.user = kUser;
  config.password = kPassword;
  config.limits.maxSessions = 4;
  config.onWrite = [](int32_t tag) { FUZZ_CHECK(kWritable.count(tag), "a variable that is not writable was written"); };
  ServerCore core(space, config);
  Channel channels[2];
  DateTime now = 133'000'000'000'000'000LL;
  uint32_t requestId = 1, handle = 1;

  // The harness's own session, so the fuzzer starts inside one: a request with token kind 0 carries
  // its token (the seeds activate it first).
  core.OnRequest(channels[0], requestId++, RequestBody(id::CreateSessionRequest, {}, handle++, 0, CreateSessionFields()), now);
  FUZZ_CHECK(channels[0].sent.size() == 1, "no answer to CreateSession");
  ResponseHead created = Decode(channels[0].sent.back().body);
  FUZZ_CHECK(created.result == status::Good, "the harness's session was refused");
  Decoder cd(created.rest);
  cd.Node();
  const NodeId token = cd.Node();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool inputHoldsPassword = input.find(kPassword) != std::string_view::npos;

  while (in.Left() > 0) {
    const uint8_t op = in.Byte();
    Channel& ch = channels[op >> 7];
    const size_t before = ch.sent.size();
    const uint32_t rid = requestId++;
    switch (op & 7) {
      case 5:
        now += static_cast<DateTime>(in.Range(0, 600)) * 1'000'000;  // up to a minute
        core.Tick(now);
        break;
      case 6:
        core.OnChannelClosed(ch, now);
        break;
      case 7:
        core.OnRequest(ch, rid, in.Piece(), now);
        break;
      default: {
        const uint32_t type = kRequestTypes[in.Byte() % std::size(kRequestTypes)];
        const uint8_t tokenKind = in.Byte() % 3;
        const NodeId useToken = tokenKind == 0 ? token : tokenKind == 1 ? NodeId{} : NodeId::Num(0, 1);
        const uint32_t h = handle++;
        const uint32_t timeoutHint = in.Range(0, 3) * 5000;
        core.OnRequest(ch, rid, RequestBody(type, useToken, h, timeoutHint, in.Piece()), now);
        if (type != id::PublishRequest) {
          bool answered = false;
          for (size_t k = before; k < ch.sent.size(); ++k) {
            if (ch.sent[k].requestId != rid) continue;
            const ResponseHead r = Decode(ch.sent[k].body);
            FUZZ_CHECK(r.handle == h, "a response carries another request's handle");
            answered = true;
            if (type == id::ActivateSessionRequest && r.result == status::Good && passwordAccess)
              FUZZ_CHECK(inputHoldsPassword, "a session was activated without the password");
          }
          FUZZ_CHECK(answered, "a request was not answered");
        }
        break;
      }
    }
    for (size_t k = before; k < ch.sent.size(); ++k) Decode(ch.sent[k].body);
  }
  now += 3'600'000'0000LL;  // an hour: sessions time out, queued publish requests end
  core.Tick(now);
  for (auto& ch : channels)
    for (const auto& s : ch.sent) Decode(s.body);
  return 0;
}

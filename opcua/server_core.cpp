#include "opcua/server_core.h"

#include <algorithm>
#include <cmath>

namespace ua {

namespace {

constexpr const char* kPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
constexpr const char* kTransportProfile = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
constexpr const char* kAnonymousPolicy = "anonymous";
constexpr const char* kUserNamePolicy = "username";
constexpr DateTime kTicksPerMs = 10000;
constexpr double kMinPublishingMs = 50, kMaxPublishingMs = 3600000;
constexpr double kMinSamplingMs = 50;
constexpr size_t kMaxSubscriptionsPerSession = 100;
constexpr size_t kMaxItemsPerSubscription = 100000;
constexpr size_t kMaxPublishRequests = 64;
constexpr size_t kMaxRetransmit = 100;
constexpr size_t kMaxContinuations = 16;
constexpr size_t kMaxOperations = 100000;
constexpr uint32_t kMaxQueueSize = 100;

enum TimestampsToReturn : uint32_t { kSource = 0, kServer = 1, kBoth = 2, kNeither = 3 };
enum MonitoringMode : uint32_t { kDisabled = 0, kSampling = 1, kReporting = 2 };
enum Trigger : uint32_t { kStatus = 0, kStatusValue = 1, kStatusValueTimestamp = 2 };


bool ValueChanged(const Variant& a, const Variant& b, double deadband) {
  if (a.type != b.type) return true;
  switch (a.type) {
    case kBoolean: return a.b != b.b;
    case kDouble: return deadband > 0 ? std::fabs(a.d - b.d) > deadband : !(a.d == b.d) && !(std::isnan(a.d) && std::isnan(b.d));
    case kInt32: case kDateTime: case kUInt32: case kByte:
      return deadband > 0 ? std::fabs(static_cast<double>(a.i - b.i)) > deadband : a.i != b.i;
    case kString: return a.s != b.s || a.strings != b.strings;
    case kExtensionObject: return a.ext.body != b.ext.body;
    case kLocalizedText: return a.text.text != b.text.text;
    default: return true;
  }
}

}  // namespace

bool SameSecret(std::string_view a, std::string_view b) {
  size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t k = 0; k < n; ++k) {
    unsigned char x = k < a.size() ? static_cast<unsigned char>(a[k]) : 0;
    unsigned char y = k < b.size() ? static_cast<unsigned char>(b[k]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

struct ServerCore::MonitoredItem {
  uint32_t id = 0;
  uint32_t clientHandle = 0;
  const Node* node = nullptr;
  uint32_t attribute = kAttrValue;
  uint32_t mode = kReporting;
  uint32_t timestamps = kSource;
  double samplingMs = 0;
  uint32_t queueSize = 1;
  bool discardOldest = true;
  uint32_t trigger = kStatusValue;
  double deadband = 0;
  bool hasLast = false;
  uint64_t lastVersion = 0;
  DataValue last;
  std::deque<DataValue> queue;
};

struct ServerCore::Subscription {
  uint32_t id = 0;
  double publishingMs = 0;
  uint32_t lifetimeCount = 0, maxKeepAlive = 0, maxNotifications = 0;
  bool enabled = true;
  DateTime nextPublish = 0, nextSample = 0;
  uint32_t keepAliveCounter = 0, lifetimeCounter = 0;
  bool messageSent = false;
  bool late = false;  // a message is due but no publish request was queued
  uint32_t nextSequence = 1;
  uint32_t nextItemId = 1;
  std::map<uint32_t, MonitoredItem> items;
  std::map<uint32_t, std::string> retransmit;  // sequence number -> encoded notification message
};

struct ServerCore::Session {
  struct PendingPublish {
    ChannelLink* channel;
    uint32_t requestId;
    uint32_t handle;
    DateTime deadline;  // 0: none
    std::vector<uint32_t> ackResults;
  };
  struct Continuation {
    std::vector<Reference> refs;
    size_t next = 0;
    uint32_t maxRefs = 0, resultMask = 0;
  };
  NodeId sessionId, authToken;
  ChannelLink* channel = nullptr;
  bool activated = false;
  double timeoutMs = 0;
  DateTime lastUse = 0;
  std::deque<PendingPublish> publishQueue;
  std::map<uint32_t, std::unique_ptr<Subscription>> subscriptions;
  std::map<std::string, Continuation> continuations;
};

ServerCore::ServerCore(AddressSpace& space, ServerConfig config)
    : space_(space), config_(std::move(config)), random_(std::random_device{}()) {
  handlers_ = {
      {id::GetEndpointsRequest, &ServerCore::GetEndpoints},
      {id::FindServersRequest, &ServerCore::FindServers},
      {id::CreateSessionRequest, &ServerCore::CreateSession},
      {id::ActivateSessionRequest, &ServerCore::ActivateSession},
      {id::CloseSessionRequest, &ServerCore::CloseSession},
      {id::BrowseRequest, &ServerCore::Browse},
      {id::BrowseNextRequest, &ServerCore::BrowseNext},
      {id::TranslateBrowsePathsRequest, &ServerCore::TranslateBrowsePaths},
      {id::ReadRequest, &ServerCore::Read},
      {id::WriteRequest, &ServerCore::Write},
      {id::CreateSubscriptionRequest, &ServerCore::CreateSubscription},
      {id::ModifySubscriptionRequest, &ServerCore::ModifySubscription},
      {id::SetPublishingModeRequest, &ServerCore::SetPublishingMode},
      {id::DeleteSubscriptionsRequest, &ServerCore::DeleteSubscriptions},
      {id::PublishRequest, &ServerCore::Publish},
      {id::RepublishRequest, &ServerCore::Republish},
      {id::CreateMonitoredItemsRequest, &ServerCore::CreateMonitoredItems},
      {id::ModifyMonitoredItemsRequest, &ServerCore::ModifyMonitoredItems},
      {id::SetMonitoringModeRequest, &ServerCore::SetMonitoringMode},
      {id::DeleteMonitoredItemsRequest, &ServerCore::DeleteMonitoredItems},
  };
}

ServerCore::~ServerCore() = default;

std::string ServerCore::RandomBytes(size_t n) {
  std::random_device rd;  // the platform's entropy source: tokens must not be guessable
  std::string out(n, '\0');
  for (size_t k = 0; k < n; k += 4) {
    uint32_t r = rd();
    for (size_t j = 0; j < 4 && k + j < n; ++j) out[k + j] = static_cast<char>(r >> (8 * j));
  }
  return out;
}

NodeId ServerCore::RandomGuidNode() {
  NodeId n;
  n.ns = AddressSpace::kNs;
  n.kind = NodeId::Guid;
  n.str = RandomBytes(16);
  return n;
}

// ---- framing of responses ----

void ServerCore::Respond(ChannelLink& ch, uint32_t requestId, uint32_t handle, uint32_t typeId, DateTime now,
                         const std::function<void(Encoder&)>& body, uint32_t result) {
  Encoder e;
  e.Node(NodeId::Num(0, typeId));
  e.I64(now);
  e.U32(handle);
  e.U32(result);
  e.NullDiagnostic();
  e.EmptyArray();
  e.EmptyExt();
  if (body) body(e);
  ch.Send(requestId, e.Buffer());
}

bool ServerCore::CheckOperationCount(ChannelLink& ch, uint32_t requestId, uint32_t handle, size_t n, DateTime now) {
  if (n > 0 && n <= kMaxOperations) return true;
  Fault(ch, requestId, handle, n ? status::BadTooManyOperations : status::BadNothingToDo, now);
  return false;
}

void ServerCore::RespondResults(ChannelLink& ch, uint32_t requestId, uint32_t handle, uint32_t typeId, DateTime now,
                                const std::vector<uint32_t>& results) {
  Respond(ch, requestId, handle, typeId, now, [&](Encoder& e) {
    e.U32Array(results);
    e.EmptyArray();
  });
}

void ServerCore::Fault(ChannelLink& ch, uint32_t requestId, uint32_t handle, uint32_t result, DateTime now) {
  Respond(ch, requestId, handle, id::ServiceFault, now, nullptr, result);
}

void ServerCore::OnRequest(ChannelLink& ch, uint32_t requestId, std::string_view body, DateTime now) {
  Decoder d(body);
  RequestHeader h;
  uint32_t typeId = 0;
  try {
    NodeId type = d.Node();
    typeId = type.ns == 0 && type.kind == NodeId::Numeric ? type.num : 0;
    h.authToken = d.Node();
    d.I64();
    h.handle = d.U32();
    d.U32();
    d.Str();
    h.timeoutHint = d.U32();
    d.Ext();
  } catch (const DecodeError&) {
    Fault(ch, requestId, h.handle, status::BadDecodingError, now);
    return;
  }
  auto handler = handlers_.find(typeId);
  if (handler == handlers_.end()) {
    Fault(ch, requestId, h.handle, status::BadServiceUnsupported, now);
    return;
  }
  Session* session = nullptr;
  bool sessionless = typeId == id::GetEndpointsRequest || typeId == id::FindServersRequest ||
                     typeId == id::CreateSessionRequest;
  if (!sessionless) {
    auto it = h.authToken.kind == NodeId::Guid ? sessions_.find(h.authToken.str) : sessions_.end();
    if (it == sessions_.end()) {
      Fault(ch, requestId, h.handle, status::BadSessionIdInvalid, now);
      return;
    }
    session = it->second.get();
    if (typeId != id::ActivateSessionRequest) {
      if (!session->activated) {
        Fault(ch, requestId, h.handle, status::BadSessionNotActivated, now);
        return;
      }
      if (session->channel != &ch) {
        Fault(ch, requestId, h.handle, status::BadSecureChannelIdInvalid, now);
        return;
      }
    }
    session->lastUse = now;
  }
  try {
    (this->*handler->second)(ch, requestId, h, d, session, now);
  } catch (const DecodeError&) {
    Fault(ch, requestId, h.handle, status::BadDecodingError, now);
  }
}

void ServerCore::OnChannelClosed(ChannelLink& ch) {
  for (auto& [token, s] : sessions_) {
    if (s->channel != &ch) continue;
    s->channel = nullptr;
    s->publishQueue.clear();
  }
}

// ---- discovery ----

void ServerCore::EncodeApplication(Encoder& e, const std::string& url) const {
  e.Str(AddressSpace::kNamespaceUri);  // application URI
  e.Str("urn:orvanta");                // product URI
  e.Text(LocalizedText{"en", "Orvanta OPC UA server"});
  e.I32(0);  // server
  e.Str("");
  e.Str("");
  e.StrArray({url});
}

void ServerCore::EncodeEndpoint(Encoder& e, const std::string& url) const {
  e.Str(url);
  EncodeApplication(e, url);
  e.Bytes("");  // no certificate under policy None
  e.I32(1);     // security mode None
  e.Str(kPolicyNone);
  e.I32(1);
  if (config_.passwordAccess) {
    e.Str(kUserNamePolicy);
    e.I32(1);  // user name token
  } else {
    e.Str(kAnonymousPolicy);
    e.I32(0);  // anonymous token
  }
  e.Str("");
  e.Str("");
  e.Str("");
  e.Str(kTransportProfile);
  e.U8(0);
}

void ServerCore::GetEndpoints(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session*, DateTime now) {
  std::string url = d.Str();
  d.StrArray();
  auto profiles = d.StrArray();
  if (url.empty()) url = ch.EndpointUrl();
  bool match = profiles.empty() || std::find(profiles.begin(), profiles.end(), kTransportProfile) != profiles.end();
  Respond(ch, rid, h.handle, id::GetEndpointsResponse, now, [&](Encoder& e) {
    e.I32(match ? 1 : 0);
    if (match) EncodeEndpoint(e, url);
  });
}

void ServerCore::FindServers(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session*, DateTime now) {
  std::string url = d.Str();
  d.StrArray();
  auto uris = d.StrArray();
  if (url.empty()) url = ch.EndpointUrl();
  bool match = uris.empty() || std::find(uris.begin(), uris.end(), AddressSpace::kNamespaceUri) != uris.end();
  Respond(ch, rid, h.handle, id::FindServersResponse, now, [&](Encoder& e) {
    e.I32(match ? 1 : 0);
    if (match) EncodeApplication(e, url);
  });
}

// ---- sessions ----

void ServerCore::CreateSession(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session*, DateTime now) {
  // Client description.
  d.Str();
  d.Str();
  d.Text();
  d.I32();
  d.Str();
  d.Str();
  d.StrArray();
  d.Str();  // server URI
  std::string url = d.Str();
  d.Str();  // session name
  d.Bytes();
  d.Bytes();
  double timeout = d.F64();
  d.U32();
  if (sessions_.size() >= config_.maxSessions) {
    Fault(ch, rid, h.handle, status::BadTooManySessions, now);
    return;
  }
  auto s = std::make_unique<Session>();
  s->sessionId = RandomGuidNode();
  s->authToken = RandomGuidNode();
  s->channel = &ch;
  s->timeoutMs = std::clamp(std::isnan(timeout) ? 0.0 : timeout, 10000.0, 3600000.0);
  s->lastUse = now;
  Session& ref = *s;
  sessions_[s->authToken.str] = std::move(s);
  if (url.empty()) url = ch.EndpointUrl();
  Respond(ch, rid, h.handle, id::CreateSessionResponse, now, [&](Encoder& e) {
    e.Node(ref.sessionId);
    e.Node(ref.authToken);
    e.F64(ref.timeoutMs);
    e.Bytes(RandomBytes(32));
    e.Bytes("");
    e.I32(1);
    EncodeEndpoint(e, url);
    e.EmptyArray();  // software certificates
    e.Str("");       // signature algorithm
    e.Bytes("");     // signature
    e.U32(config_.maxMessageSize);
  });
}

uint32_t ServerCore::IdentityResult(const ExtensionObject& token) const {
  uint32_t type = token.typeId.ns == 0 && token.typeId.kind == NodeId::Numeric ? token.typeId.num : ~0u;
  bool anonymous = type == 0 || type == id::AnonymousIdentityToken;
  if (!config_.passwordAccess) return anonymous ? status::Good : status::BadIdentityTokenInvalid;
  if (type != id::UserNameIdentityToken || token.encoding != 1) return status::BadIdentityTokenInvalid;
  Decoder t(token.body);
  std::string policy = t.Str();
  std::string user = t.Str();
  std::string password = t.Bytes();
  std::string algorithm = t.Str();
  // Under policy None the password travels as it is; an encrypted one cannot be checked here.
  if (policy != kUserNamePolicy || !algorithm.empty()) return status::BadIdentityTokenInvalid;
  bool userOk = SameSecret(user, config_.user);
  bool passwordOk = SameSecret(password, config_.password);
  return userOk && passwordOk ? status::Good : status::BadUserAccessDenied;
}

void ServerCore::ActivateSession(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                 DateTime now) {
  d.Str();
  d.Bytes();  // client signature
  size_t certs = d.ArrayLength(8);
  for (size_t k = 0; k < certs; ++k) {
    d.Bytes();
    d.Bytes();
  }
  d.StrArray();
  ExtensionObject token = d.Ext();
  d.Str();
  d.Bytes();
  uint32_t result = status::BadIdentityTokenInvalid;
  try {
    result = IdentityResult(token);
  } catch (const DecodeError&) {
  }
  if (result != status::Good) {
    Fault(ch, rid, h.handle, result, now);
    return;
  }
  // A session moved to another channel leaves the requests queued on the old one behind.
  if (s->channel != &ch) s->publishQueue.clear();
  s->channel = &ch;
  s->activated = true;
  Respond(ch, rid, h.handle, id::ActivateSessionResponse, now, [&](Encoder& e) {
    e.Bytes(RandomBytes(32));
    e.EmptyArray();
    e.EmptyArray();
  });
}

void ServerCore::CloseSessionInternal(std::map<std::string, std::unique_ptr<Session>>::iterator it, DateTime now) {
  Session& s = *it->second;
  for (auto& p : s.publishQueue)
    if (p.channel) Fault(*p.channel, p.requestId, p.handle, status::BadSessionClosed, now);
  sessions_.erase(it);
}

void ServerCore::CloseSession(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s, DateTime now) {
  d.Bool();  // subscriptions always go with their session: this server does not transfer them
  Respond(ch, rid, h.handle, id::CloseSessionResponse, now, nullptr);
  CloseSessionInternal(sessions_.find(s->authToken.str), now);
}

// ---- attributes ----

uint32_t ServerCore::SampleAttribute(const Node* n, uint32_t attribute, DataValue& out, DateTime now) const {
  out = DataValue{};
  out.mask = DataValue::kHasValue;
  Variant& v = out.value;
  bool isVariable = n->cls == NodeClass::Variable;
  switch (attribute) {
    case kAttrValue:
      if (!isVariable) return status::BadAttributeIdInvalid;
      if (n->tag > 0) {
        VarSlot::Sample s = space_.Slot(n->tag)->Load();
        v = SampleVariant(s);
        out.status = s.status;
        out.sourceTime = s.source;
        out.serverTime = s.server;
        out.mask |= DataValue::kHasStatus | DataValue::kHasSourceTime | DataValue::kHasServerTime;
      } else {
        v = n->value();
        out.sourceTime = out.serverTime = now;
        out.mask |= DataValue::kHasSourceTime | DataValue::kHasServerTime;
      }
      if (out.status) out.mask |= DataValue::kHasStatus;
      return status::Good;
    case kAttrNodeClass: v = Variant::Int32(static_cast<int32_t>(n->cls)); return status::Good;
    case kAttrDisplayName: v = Variant::Text(n->displayName); return status::Good;
    case kAttrDescription: v = Variant::Text(""); return status::Good;
    case kAttrWriteMask: case kAttrUserWriteMask: v = Variant::UInt32(0); return status::Good;
    case kAttrEventNotifier:
      if (n->cls != NodeClass::Object) return status::BadAttributeIdInvalid;
      v = Variant::Byte(0);
      return status::Good;
    case kAttrIsAbstract:
      if (n->cls == NodeClass::Object || n->cls == NodeClass::Variable) return status::BadAttributeIdInvalid;
      v = Variant::Bool(n->isAbstract);
      return status::Good;
    case kAttrSymmetric:
      if (n->cls != NodeClass::ReferenceType) return status::BadAttributeIdInvalid;
      v = Variant::Bool(n->symmetric);
      return status::Good;
    case kAttrValueRank:
      if (!isVariable) return status::BadAttributeIdInvalid;
      v = Variant::Int32(n->valueRank);
      return status::Good;
    case kAttrAccessLevel: case kAttrUserAccessLevel: {
      if (!isVariable) return status::BadAttributeIdInvalid;
      const VarSlot* slot = space_.Slot(n->tag);
      v = Variant::Byte(slot && slot->writable ? 3 : 1);
      return status::Good;
    }
    case kAttrMinimumSamplingInterval:
      if (!isVariable) return status::BadAttributeIdInvalid;
      v = Variant::Double(0);
      return status::Good;
    case kAttrHistorizing:
      if (!isVariable) return status::BadAttributeIdInvalid;
      v = Variant::Bool(false);
      return status::Good;
    case kAttrNodeId: case kAttrBrowseName: case kAttrDataType: case kAttrArrayDimensions:
      return status::Good;  // written by EncodeAttribute, which knows these structured types
    default:
      return status::BadAttributeIdInvalid;
  }
}

void ServerCore::EncodeAttribute(Encoder& e, const Node* n, uint32_t attribute, uint32_t ts, DateTime now) const {
  if (!n) {
    e.U8(DataValue::kHasStatus);
    e.U32(status::BadNodeIdUnknown);
    return;
  }
  // The values of the tags, the bulk of all reads, go straight from the slot to the wire.
  if (attribute == kAttrValue && n->tag > 0) {
    VarSlot::Sample s = space_.Slot(n->tag)->Load();
    uint8_t mask = DataValue::kHasValue | (s.status ? DataValue::kHasStatus : 0) |
                   (ts == kSource || ts == kBoth ? DataValue::kHasSourceTime : 0) |
                   (ts == kServer || ts == kBoth ? DataValue::kHasServerTime : 0);
    e.U8(mask);
    switch (s.code) {
      case kCodeBoolean: e.U8(kBoolean); e.Bool(s.i != 0); break;
      case kCodeInt32: e.U8(kInt32); e.I32(s.i); break;
      case kCodeDateTime: e.U8(kDateTime); e.I64(SampleVariant(s).i); break;
      default: e.U8(kDouble); e.F64(s.d); break;
    }
    if (mask & DataValue::kHasStatus) e.U32(s.status);
    if (mask & DataValue::kHasSourceTime) e.I64(s.source);
    if (mask & DataValue::kHasServerTime) e.I64(s.server);
    return;
  }
  // The structured attributes are written straight from the node.
  bool isVariable = n->cls == NodeClass::Variable;
  switch (attribute) {
    case kAttrNodeId:
      e.U8(DataValue::kHasValue);
      e.U8(kNodeId);
      e.Node(n->id);
      return;
    case kAttrBrowseName:
      e.U8(DataValue::kHasValue);
      e.U8(kQualifiedName);
      e.QName(n->browseName);
      return;
    case kAttrDataType:
      if (!isVariable) break;
      e.U8(DataValue::kHasValue);
      e.U8(kNodeId);
      e.Node(NodeId::Num(0, n->dataType));
      return;
    case kAttrArrayDimensions:
      if (!isVariable) break;
      e.U8(DataValue::kHasValue);
      e.U8(kUInt32 | 0x80);
      if (n->valueRank == 1) {
        e.I32(1);
        e.U32(0);
      } else {
        e.I32(-1);
      }
      return;
    default: {
      DataValue dv;
      uint32_t result = SampleAttribute(n, attribute, dv, now);
      if (result != status::Good) {
        e.U8(DataValue::kHasStatus);
        e.U32(result);
        return;
      }
      if (attribute == kAttrValue) {
        if (ts == kServer || ts == kNeither) dv.mask &= ~DataValue::kHasSourceTime;
        if (ts == kSource || ts == kNeither) dv.mask &= ~DataValue::kHasServerTime;
      }
      e.Value(dv);
      return;
    }
  }
  e.U8(DataValue::kHasStatus);
  e.U32(status::BadAttributeIdInvalid);
}

void ServerCore::Read(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session*, DateTime now) {
  double maxAge = d.F64();
  uint32_t ts = d.U32();
  size_t n = d.ArrayLength(8);
  uint32_t result = maxAge < 0 ? status::BadMaxAgeInvalid
                    : ts > kNeither ? status::BadTimestampsToReturnInvalid
                    : n == 0 ? status::BadNothingToDo
                    : n > kMaxOperations ? status::BadTooManyOperations
                    : status::Good;
  if (result != status::Good) {
    Fault(ch, rid, h.handle, result, now);
    return;
  }
  Respond(ch, rid, h.handle, id::ReadResponse, now, [&](Encoder& e) {
    e.Buffer().reserve(e.Size() + n * 40);
    e.I32(static_cast<int32_t>(n));
    for (size_t k = 0; k < n; ++k) {
      NodeId nid = d.Node();
      uint32_t attribute = d.U32();
      std::string range = d.Str();
      QualifiedName encoding = d.QName();
      const Node* node = space_.Find(nid);
      if (node && !range.empty()) {
        e.U8(DataValue::kHasStatus);
        e.U32(attribute == kAttrValue ? status::BadIndexRangeNoData : status::BadIndexRangeInvalid);
      } else if (node && !encoding.name.empty()) {
        e.U8(DataValue::kHasStatus);
        e.U32(status::BadDataEncodingInvalid);
      } else {
        EncodeAttribute(e, node, attribute, ts, now);
      }
    }
    e.EmptyArray();
  });
}

void ServerCore::Write(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session*, DateTime now) {
  size_t n = d.ArrayLength(8);
  if (!CheckOperationCount(ch, rid, h.handle, n, now)) return;
  std::vector<uint32_t> results;
  results.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    NodeId nid = d.Node();
    uint32_t attribute = d.U32();
    std::string range = d.Str();
    DataValue dv = d.Value();
    const Node* node = space_.Find(nid);
    if (!node) {
      results.push_back(status::BadNodeIdUnknown);
      continue;
    }
    if (attribute != kAttrValue || node->cls != NodeClass::Variable) {
      DataValue probe;
      bool exists = attribute == kAttrNodeId || attribute == kAttrBrowseName ||
                    ((attribute == kAttrDataType || attribute == kAttrArrayDimensions) && node->cls == NodeClass::Variable) ||
                    SampleAttribute(node, attribute, probe, now) == status::Good;
      results.push_back(exists ? status::BadNotWritable : status::BadAttributeIdInvalid);
      continue;
    }
    VarSlot* slot = space_.Slot(node->tag);
    if (!slot || !slot->writable) {
      results.push_back(status::BadNotWritable);
      continue;
    }
    if (!range.empty()) {
      results.push_back(status::BadIndexRangeInvalid);
      continue;
    }
    const Variant& v = dv.value;
    int32_t code = slot->s.code;  // fixed when the variable was added
    bool typeOk = (dv.mask & DataValue::kHasValue) && v.IsScalar() &&
                  ((code == kCodeBoolean && v.type == kBoolean) || (code == kCodeInt32 && v.type == kInt32) ||
                   (code == kCodeDouble && v.type == kDouble) || (code == kCodeDateTime && v.type == kDateTime));
    if (!typeOk) {
      results.push_back(status::BadTypeMismatch);
      continue;
    }
    int32_t asInt = 0;
    double asDouble = 0;
    switch (code) {
      case kCodeBoolean: asInt = v.b ? 1 : 0; asDouble = asInt; break;
      case kCodeInt32: asInt = static_cast<int32_t>(v.i); asDouble = asInt; break;
      case kCodeDouble:
        asDouble = v.d;
        asInt = std::isfinite(v.d) ? static_cast<int32_t>(std::clamp(v.d, -2147483648.0, 2147483647.0)) : 0;
        break;
      default:  // date-time: days since 1899-12-30, as pushes carry it
        asDouble = static_cast<double>(v.i) / 864000000000.0 - 109205.0;
        asInt = static_cast<int32_t>(asDouble);
        break;
    }
    slot->Lock();
    slot->writtenInt = asInt;
    slot->writtenDouble = asDouble;
    slot->writtenBool = asInt != 0;
    slot->Unlock();
    if (config_.onWrite) config_.onWrite(node->tag);
    space_.SetValue(node->tag, asInt, asDouble, status::Good, now, now);
    results.push_back(status::Good);
  }
  RespondResults(ch, rid, h.handle, id::WriteResponse, now, results);
}

// ---- browsing ----

void ServerCore::EncodeBrowseResult(Encoder& e, Session& s, const std::vector<Reference>& refs, size_t from,
                                    uint32_t maxRefs, uint32_t resultMask) {
  size_t count = refs.size() - from;
  bool more = maxRefs && count > maxRefs;
  if (more) count = maxRefs;
  std::string point;
  uint32_t result = status::Good;
  if (more) {
    if (s.continuations.size() >= kMaxContinuations) {
      result = status::BadNoContinuationPoints;
      count = 0;
    } else {
      uint32_t number = nextContinuation_++;
      point.assign(reinterpret_cast<const char*>(&number), 4);
      s.continuations[point] = Session::Continuation{refs, from + count, maxRefs, resultMask};
    }
  }
  e.U32(result);
  e.Bytes(point);
  e.I32(static_cast<int32_t>(count));
  for (size_t k = from; k < from + count; ++k) {
    const Reference& r = refs[k];
    const Node* t = r.target;
    e.Node(resultMask & 1 ? NodeId::Num(0, r.type) : NodeId{});
    e.Bool(r.forward);
    e.Node(t->id);
    e.QName(resultMask & 8 ? t->browseName : QualifiedName{});
    e.Text(resultMask & 16 ? std::string_view(t->displayName) : std::string_view());
    e.U32(resultMask & 4 ? static_cast<uint32_t>(t->cls) : 0);
    bool typed = (resultMask & 32) && t->typeDefinition;
    e.Node(typed ? NodeId::Num(0, t->typeDefinition) : NodeId{});
  }
}

void ServerCore::Browse(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s, DateTime now) {
  d.Node();  // view: only the whole address space
  d.I64();
  d.U32();
  uint32_t maxRefs = d.U32();
  size_t n = d.ArrayLength(8);
  if (!CheckOperationCount(ch, rid, h.handle, n, now)) return;
  Respond(ch, rid, h.handle, id::BrowseResponse, now, [&](Encoder& e) {
    e.I32(static_cast<int32_t>(n));
    for (size_t k = 0; k < n; ++k) {
      NodeId nid = d.Node();
      uint32_t direction = d.U32();
      NodeId refType = d.Node();
      bool subtypes = d.Bool();
      uint32_t classMask = d.U32();
      uint32_t resultMask = d.U32();
      const Node* node = space_.Find(nid);
      const Node* refNode = refType.IsNull() ? nullptr : space_.Find(refType);
      uint32_t result = !node ? status::BadNodeIdUnknown
                        : direction > 2 ? status::BadBrowseDirectionInvalid
                        : (!refType.IsNull() && (!refNode || refNode->cls != NodeClass::ReferenceType))
                            ? status::BadReferenceTypeIdInvalid
                            : status::Good;
      if (result != status::Good) {
        e.U32(result);
        e.Bytes("");
        e.EmptyArray();
        continue;
      }
      std::vector<Reference> refs;
      for (const Reference& r : node->refs) {
        if (direction == 0 && !r.forward) continue;
        if (direction == 1 && r.forward) continue;
        if (refNode && !AddressSpace::IsReferenceOf(r.type, refType.num, subtypes)) continue;
        if (classMask && !(classMask & static_cast<uint32_t>(r.target->cls))) continue;
        refs.push_back(r);
      }
      EncodeBrowseResult(e, *s, refs, 0, maxRefs, resultMask);
    }
    e.EmptyArray();
  });
}

void ServerCore::BrowseNext(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s, DateTime now) {
  bool release = d.Bool();
  size_t n = d.ArrayLength(4);
  if (n == 0) {
    Fault(ch, rid, h.handle, status::BadNothingToDo, now);
    return;
  }
  Respond(ch, rid, h.handle, id::BrowseNextResponse, now, [&](Encoder& e) {
    e.I32(static_cast<int32_t>(n));
    for (size_t k = 0; k < n; ++k) {
      std::string point = d.Bytes();
      auto it = s->continuations.find(point);
      if (it == s->continuations.end()) {
        e.U32(status::BadContinuationPointInvalid);
        e.Bytes("");
        e.EmptyArray();
        continue;
      }
      Session::Continuation c = std::move(it->second);
      s->continuations.erase(it);
      if (release) {
        e.U32(status::Good);
        e.Bytes("");
        e.EmptyArray();
        continue;
      }
      EncodeBrowseResult(e, *s, c.refs, c.next, c.maxRefs, c.resultMask);
    }
    e.EmptyArray();
  });
}

void ServerCore::TranslateBrowsePaths(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session*,
                                      DateTime now) {
  size_t n = d.ArrayLength(6);
  if (!CheckOperationCount(ch, rid, h.handle, n, now)) return;
  Respond(ch, rid, h.handle, id::TranslateBrowsePathsResponse, now, [&](Encoder& e) {
    e.I32(static_cast<int32_t>(n));
    for (size_t k = 0; k < n; ++k) {
      NodeId start = d.Node();
      size_t elements = d.ArrayLength(8);
      std::vector<const Node*> current;
      if (const Node* s = space_.Find(start)) current.push_back(s);
      uint32_t result = current.empty() ? status::BadNodeIdUnknown : elements == 0 ? status::BadNothingToDo : status::Good;
      for (size_t j = 0; j < elements; ++j) {
        NodeId refType = d.Node();
        bool inverse = d.Bool();
        bool subtypes = d.Bool();
        QualifiedName target = d.QName();
        if (result != status::Good) continue;
        if (target.name.empty()) {
          result = status::BadBrowseNameInvalid;
          continue;
        }
        std::vector<const Node*> next;
        for (const Node* c : current)
          for (const Reference& r : c->refs)
            if (r.forward != inverse && r.target->browseName == target &&
                (refType.IsNull() || AddressSpace::IsReferenceOf(r.type, refType.num, subtypes)))
              next.push_back(r.target);
        current = std::move(next);
        if (current.empty()) result = status::BadNoMatch;
      }
      e.U32(result);
      if (result != status::Good) {
        e.EmptyArray();
        continue;
      }
      e.I32(static_cast<int32_t>(current.size()));
      for (const Node* t : current) {
        e.Node(t->id);
        e.U32(0xFFFFFFFFu);
      }
    }
    e.EmptyArray();
  });
}

// ---- subscriptions ----

ServerCore::Subscription* ServerCore::FindSubscription(Session& s, uint32_t subId) {
  auto it = s.subscriptions.find(subId);
  return it == s.subscriptions.end() ? nullptr : it->second.get();
}

namespace {
void ReviseSubscription(double interval, uint32_t lifetime, uint32_t keepAlive, double& outInterval,
                        uint32_t& outLifetime, uint32_t& outKeepAlive) {
  outInterval = std::isnan(interval) ? kMinPublishingMs : std::clamp(interval, kMinPublishingMs, kMaxPublishingMs);
  outKeepAlive = std::clamp<uint32_t>(keepAlive ? keepAlive : 10, 1, 10000);
  outLifetime = std::clamp<uint32_t>(lifetime, outKeepAlive * 3, 300000);
}
}  // namespace

void ServerCore::CreateSubscription(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                    DateTime now) {
  double interval = d.F64();
  uint32_t lifetime = d.U32();
  uint32_t keepAlive = d.U32();
  uint32_t maxNotifications = d.U32();
  bool enabled = d.Bool();
  d.U8();
  if (s->subscriptions.size() >= kMaxSubscriptionsPerSession) {
    Fault(ch, rid, h.handle, status::BadTooManySubscriptions, now);
    return;
  }
  auto sub = std::make_unique<Subscription>();
  sub->id = nextSubscriptionId_++;
  ReviseSubscription(interval, lifetime, keepAlive, sub->publishingMs, sub->lifetimeCount, sub->maxKeepAlive);
  sub->maxNotifications = maxNotifications;
  sub->enabled = enabled;
  sub->nextPublish = now + static_cast<DateTime>(sub->publishingMs * kTicksPerMs);
  Subscription& ref = *sub;
  s->subscriptions[sub->id] = std::move(sub);
  Respond(ch, rid, h.handle, id::CreateSubscriptionResponse, now, [&](Encoder& e) {
    e.U32(ref.id);
    e.F64(ref.publishingMs);
    e.U32(ref.lifetimeCount);
    e.U32(ref.maxKeepAlive);
  });
}

void ServerCore::ModifySubscription(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                    DateTime now) {
  uint32_t subId = d.U32();
  double interval = d.F64();
  uint32_t lifetime = d.U32();
  uint32_t keepAlive = d.U32();
  uint32_t maxNotifications = d.U32();
  d.U8();
  Subscription* sub = FindSubscription(*s, subId);
  if (!sub) {
    Fault(ch, rid, h.handle, status::BadSubscriptionIdInvalid, now);
    return;
  }
  ReviseSubscription(interval, lifetime, keepAlive, sub->publishingMs, sub->lifetimeCount, sub->maxKeepAlive);
  sub->maxNotifications = maxNotifications;
  sub->nextPublish = now + static_cast<DateTime>(sub->publishingMs * kTicksPerMs);
  Respond(ch, rid, h.handle, id::ModifySubscriptionResponse, now, [&](Encoder& e) {
    e.F64(sub->publishingMs);
    e.U32(sub->lifetimeCount);
    e.U32(sub->maxKeepAlive);
  });
}

void ServerCore::SetPublishingMode(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                   DateTime now) {
  bool enabled = d.Bool();
  auto ids = d.U32Array();
  if (ids.empty()) {
    Fault(ch, rid, h.handle, status::BadNothingToDo, now);
    return;
  }
  std::vector<uint32_t> results;
  for (uint32_t subId : ids) {
    Subscription* sub = FindSubscription(*s, subId);
    if (sub) sub->enabled = enabled;
    results.push_back(sub ? status::Good : status::BadSubscriptionIdInvalid);
  }
  RespondResults(ch, rid, h.handle, id::SetPublishingModeResponse, now, results);
}

void ServerCore::AnswerPublishWithoutSubscriptions(Session& s, DateTime now) {
  if (!s.subscriptions.empty()) return;
  for (auto& p : s.publishQueue)
    if (p.channel) Fault(*p.channel, p.requestId, p.handle, status::BadNoSubscription, now);
  s.publishQueue.clear();
}

void ServerCore::DeleteSubscriptions(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                     DateTime now) {
  auto ids = d.U32Array();
  if (ids.empty()) {
    Fault(ch, rid, h.handle, status::BadNothingToDo, now);
    return;
  }
  std::vector<uint32_t> results;
  for (uint32_t subId : ids) results.push_back(s->subscriptions.erase(subId) ? status::Good : status::BadSubscriptionIdInvalid);
  RespondResults(ch, rid, h.handle, id::DeleteSubscriptionsResponse, now, results);
  AnswerPublishWithoutSubscriptions(*s, now);
}

void ServerCore::Publish(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s, DateTime now) {
  size_t n = d.ArrayLength(8);
  Session::PendingPublish p{&ch, rid, h.handle, h.timeoutHint ? now + static_cast<DateTime>(h.timeoutHint) * kTicksPerMs : 0, {}};
  for (size_t k = 0; k < n; ++k) {
    uint32_t subId = d.U32();
    uint32_t seq = d.U32();
    Subscription* sub = FindSubscription(*s, subId);
    p.ackResults.push_back(!sub ? status::BadSubscriptionIdInvalid
                           : sub->retransmit.erase(seq) ? status::Good
                                                        : status::BadSequenceNumberUnknown);
  }
  if (s->subscriptions.empty()) {
    Respond(ch, rid, h.handle, id::PublishResponse, now, [&](Encoder& e) {
      e.U32(0);
      e.EmptyArray();
      e.Bool(false);
      e.U32(0);
      e.I64(now);
      e.EmptyArray();
      e.U32Array(p.ackResults);
      e.EmptyArray();
    }, status::BadNoSubscription);
    return;
  }
  for (auto& [key, sub] : s->subscriptions) sub->lifetimeCounter = 0;
  s->publishQueue.push_back(std::move(p));
  if (s->publishQueue.size() > kMaxPublishRequests) {
    auto& old = s->publishQueue.front();
    if (old.channel) Fault(*old.channel, old.requestId, old.handle, status::BadTooManyPublishRequests, now);
    s->publishQueue.pop_front();
  }
  ServeLate(*s, now);
}

void ServerCore::Republish(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s, DateTime now) {
  uint32_t subId = d.U32();
  uint32_t seq = d.U32();
  Subscription* sub = FindSubscription(*s, subId);
  if (!sub) {
    Fault(ch, rid, h.handle, status::BadSubscriptionIdInvalid, now);
    return;
  }
  auto it = sub->retransmit.find(seq);
  if (it == sub->retransmit.end()) {
    Fault(ch, rid, h.handle, status::BadMessageNotAvailable, now);
    return;
  }
  Respond(ch, rid, h.handle, id::RepublishResponse, now, [&](Encoder& e) { e.Buffer() += it->second; });
}

// ---- monitored items ----

uint32_t ServerCore::ParseFilterSafely(const ExtensionObject& filter, uint32_t attribute, MonitoredItem& item) const {
  try {
    return ParseFilter(filter, attribute, item);
  } catch (const DecodeError&) {
    return status::BadMonitoredItemFilterUnsupported;
  }
}

uint32_t ServerCore::ParseFilter(const ExtensionObject& filter, uint32_t attribute, MonitoredItem& item) const {
  item.trigger = kStatusValue;
  item.deadband = 0;
  if (filter.typeId.IsNull() && filter.encoding == 0) return status::Good;
  if (attribute != kAttrValue) return status::BadFilterNotAllowed;
  if (!(filter.typeId == NodeId::Num(0, id::DataChangeFilter)) || filter.encoding != 1)
    return status::BadMonitoredItemFilterUnsupported;
  Decoder f(filter.body);
  uint32_t trigger = f.U32();
  uint32_t deadbandType = f.U32();
  double deadband = f.F64();
  if (trigger > kStatusValueTimestamp || deadbandType > 1 || deadband < 0 || std::isnan(deadband))
    return status::BadMonitoredItemFilterUnsupported;
  item.trigger = trigger;
  item.deadband = deadbandType == 1 ? deadband : 0;
  return status::Good;
}

ServerCore::MonitoringParameters ServerCore::ReadParameters(Decoder& d, const Subscription& sub) {
  MonitoringParameters p;
  p.clientHandle = d.U32();
  double sampling = d.F64();
  p.samplingMs = std::isnan(sampling) || sampling < 0 ? sub.publishingMs : std::max(sampling, kMinSamplingMs);
  p.filter = d.Ext();
  p.queueSize = std::clamp<uint32_t>(d.U32(), 1, kMaxQueueSize);
  p.discardOldest = d.Bool();
  return p;
}

void ServerCore::RespondItemResults(ChannelLink& ch, uint32_t requestId, uint32_t handle, uint32_t typeId, DateTime now,
                                    const std::vector<ItemResult>& results, bool withIds) {
  Respond(ch, requestId, handle, typeId, now, [&](Encoder& e) {
    e.I32(static_cast<int32_t>(results.size()));
    for (const ItemResult& r : results) {
      e.U32(r.status);
      if (withIds) e.U32(r.id);
      e.F64(r.sampling);
      e.U32(r.queue);
      e.EmptyExt();
    }
    e.EmptyArray();
  });
}

void ServerCore::Sample(Subscription& sub, MonitoredItem& item, DateTime now, bool force) {
  (void)sub;
  if (item.mode == kDisabled) return;
  if (item.attribute == kAttrValue && item.node->tag > 0 && item.hasLast && !force) {
    const VarSlot* slot = space_.Slot(item.node->tag);
    slot->Lock();
    uint64_t version = slot->s.version;
    slot->Unlock();
    if (version == item.lastVersion) return;
  } else if (item.attribute != kAttrValue && item.hasLast && !force) {
    return;  // other attributes do not change while the server runs
  }
  DataValue dv;
  uint32_t result = SampleAttribute(item.node, item.attribute, dv, now);
  if (item.attribute == kAttrNodeId || item.attribute == kAttrBrowseName || item.attribute == kAttrDataType ||
      item.attribute == kAttrArrayDimensions) {
    dv = DataValue{};  // structured attributes are read, not monitored for content
  }
  if (result != status::Good) {
    dv = DataValue{};
    dv.mask = DataValue::kHasStatus;
    dv.status = result;
  }
  if (item.node->tag > 0 && item.attribute == kAttrValue) item.lastVersion = space_.Slot(item.node->tag)->Load().version;
  if (item.hasLast && !force) {
    bool statusChanged = dv.status != item.last.status;
    bool valueChanged = item.trigger >= kStatusValue && ValueChanged(dv.value, item.last.value, item.deadband);
    bool timeChanged = item.trigger == kStatusValueTimestamp && dv.sourceTime != item.last.sourceTime;
    if (!statusChanged && !valueChanged && !timeChanged) return;
  }
  item.hasLast = true;
  item.last = dv;
  if (item.timestamps == kServer || item.timestamps == kNeither) dv.mask &= ~DataValue::kHasSourceTime;
  if (item.timestamps == kSource || item.timestamps == kNeither) dv.mask &= ~DataValue::kHasServerTime;
  if (item.queue.size() >= item.queueSize) {
    if (item.discardOldest) item.queue.pop_front();
    else item.queue.pop_back();
  }
  item.queue.push_back(std::move(dv));
}

ServerCore::Subscription* ServerCore::ItemsRequest(ChannelLink& ch, uint32_t rid, uint32_t handle, Decoder& d,
                                                  Session& s, DateTime now, uint32_t& ts, size_t& n) {
  uint32_t subId = d.U32();
  ts = d.U32();
  n = d.ArrayLength(8);
  Subscription* sub = FindSubscription(s, subId);
  uint32_t result = !sub ? status::BadSubscriptionIdInvalid
                    : ts > kNeither ? status::BadTimestampsToReturnInvalid
                    : n == 0 ? status::BadNothingToDo
                    : n > kMaxOperations ? status::BadTooManyOperations
                    : status::Good;
  if (result == status::Good) return sub;
  Fault(ch, rid, handle, result, now);
  return nullptr;
}

void ServerCore::CreateMonitoredItems(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                      DateTime now) {
  uint32_t ts = 0;
  size_t n = 0;
  Subscription* sub = ItemsRequest(ch, rid, h.handle, d, *s, now, ts, n);
  if (!sub) return;
  std::vector<ItemResult> created;
  for (size_t k = 0; k < n; ++k) {
    MonitoredItem item;
    NodeId nid = d.Node();
    item.attribute = d.U32();
    std::string range = d.Str();
    d.QName();
    item.mode = d.U32();
    MonitoringParameters p = ReadParameters(d, *sub);
    item.clientHandle = p.clientHandle;
    item.samplingMs = p.samplingMs;
    item.queueSize = p.queueSize;
    item.discardOldest = p.discardOldest;
    item.timestamps = ts;
    item.node = space_.Find(nid);
    DataValue probe;
    uint32_t status = !item.node ? status::BadNodeIdUnknown
                      : SampleAttribute(item.node, item.attribute, probe, now) == status::BadAttributeIdInvalid
                          ? status::BadAttributeIdInvalid
                      : !range.empty() ? status::BadIndexRangeInvalid
                      : item.mode > kReporting ? status::BadMonitoringModeInvalid
                      : sub->items.size() >= kMaxItemsPerSubscription ? status::BadTooManyMonitoredItems
                                                                      : status::Good;
    if (status == status::Good) status = ParseFilterSafely(p.filter, item.attribute, item);
    if (status != status::Good) {
      created.push_back({status, 0, 0, 0});
      continue;
    }
    item.id = sub->nextItemId++;
    Sample(*sub, item, now, true);
    created.push_back({status::Good, item.id, item.samplingMs, item.queueSize});
    sub->items.emplace(item.id, std::move(item));
  }
  RespondItemResults(ch, rid, h.handle, id::CreateMonitoredItemsResponse, now, created, true);
}

void ServerCore::ModifyMonitoredItems(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                      DateTime now) {
  uint32_t ts = 0;
  size_t n = 0;
  Subscription* sub = ItemsRequest(ch, rid, h.handle, d, *s, now, ts, n);
  if (!sub) return;
  std::vector<ItemResult> modified;
  for (size_t k = 0; k < n; ++k) {
    uint32_t itemId = d.U32();
    MonitoringParameters p = ReadParameters(d, *sub);
    auto it = sub->items.find(itemId);
    if (it == sub->items.end()) {
      modified.push_back({status::BadMonitoredItemIdInvalid, 0, 0, 0});
      continue;
    }
    MonitoredItem& item = it->second;
    MonitoredItem probe;  // the filter lands here first, so a bad one changes nothing
    uint32_t status = ParseFilterSafely(p.filter, item.attribute, probe);
    if (status != status::Good) {
      modified.push_back({status, 0, 0, 0});
      continue;
    }
    item.clientHandle = p.clientHandle;
    item.samplingMs = p.samplingMs;
    item.trigger = probe.trigger;
    item.deadband = probe.deadband;
    item.timestamps = ts;
    item.discardOldest = p.discardOldest;
    item.queueSize = p.queueSize;
    while (item.queue.size() > item.queueSize) item.queue.pop_front();
    modified.push_back({status::Good, 0, item.samplingMs, item.queueSize});
  }
  RespondItemResults(ch, rid, h.handle, id::ModifyMonitoredItemsResponse, now, modified, false);
}

void ServerCore::SetMonitoringMode(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                   DateTime now) {
  uint32_t subId = d.U32();
  uint32_t mode = d.U32();
  auto ids = d.U32Array();
  Subscription* sub = FindSubscription(*s, subId);
  uint32_t result = !sub ? status::BadSubscriptionIdInvalid
                    : mode > kReporting ? status::BadMonitoringModeInvalid
                    : ids.empty() ? status::BadNothingToDo
                    : status::Good;
  if (result != status::Good) {
    Fault(ch, rid, h.handle, result, now);
    return;
  }
  std::vector<uint32_t> results;
  for (uint32_t itemId : ids) {
    auto it = sub->items.find(itemId);
    if (it == sub->items.end()) {
      results.push_back(status::BadMonitoredItemIdInvalid);
      continue;
    }
    MonitoredItem& item = it->second;
    uint32_t before = item.mode;
    item.mode = mode;
    if (mode == kDisabled) {
      item.queue.clear();
      item.hasLast = false;
    } else if (before == kDisabled) {
      Sample(*sub, item, now, true);
    }
    results.push_back(status::Good);
  }
  RespondResults(ch, rid, h.handle, id::SetMonitoringModeResponse, now, results);
}

void ServerCore::DeleteMonitoredItems(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                      DateTime now) {
  uint32_t subId = d.U32();
  auto ids = d.U32Array();
  Subscription* sub = FindSubscription(*s, subId);
  if (!sub || ids.empty()) {
    Fault(ch, rid, h.handle, sub ? status::BadNothingToDo : status::BadSubscriptionIdInvalid, now);
    return;
  }
  std::vector<uint32_t> results;
  for (uint32_t itemId : ids) results.push_back(sub->items.erase(itemId) ? status::Good : status::BadMonitoredItemIdInvalid);
  RespondResults(ch, rid, h.handle, id::DeleteMonitoredItemsResponse, now, results);
}

// ---- publishing ----

void ServerCore::ExpirePublishRequests(Session& s, DateTime now) {
  for (auto it = s.publishQueue.begin(); it != s.publishQueue.end();) {
    if (it->channel && (!it->deadline || it->deadline > now)) {
      ++it;
      continue;
    }
    if (it->channel) Fault(*it->channel, it->requestId, it->handle, status::BadTimeout, now);
    it = s.publishQueue.erase(it);
  }
}

bool ServerCore::PublishOne(Session& s, Subscription& sub, DateTime now, bool keepAlive) {
  if (s.publishQueue.empty()) return false;
  Session::PendingPublish p = std::move(s.publishQueue.front());
  s.publishQueue.pop_front();

  Encoder message;
  bool more = false;
  if (keepAlive) {
    message.U32(sub.nextSequence);
    message.I64(now);
    message.EmptyArray();
  } else {
    Encoder body;
    size_t countAt = body.Reserve32();
    uint32_t count = 0;
    for (auto& [itemId, item] : sub.items) {
      if (item.mode != kReporting) continue;
      while (!item.queue.empty()) {
        if (sub.maxNotifications && count >= sub.maxNotifications) {
          more = true;
          break;
        }
        body.U32(item.clientHandle);
        body.Value(item.queue.front());
        item.queue.pop_front();
        ++count;
      }
      if (more) break;
    }
    body.Patch32(countAt, count);
    body.EmptyArray();
    uint32_t seq = sub.nextSequence++;
    if (sub.nextSequence == 0) sub.nextSequence = 1;
    message.U32(seq);
    message.I64(now);
    message.I32(1);
    message.Ext(ExtensionObject{NodeId::Num(0, id::DataChangeNotification), 1, body.Buffer()});
    sub.retransmit[seq] = message.Buffer();
    while (sub.retransmit.size() > kMaxRetransmit) sub.retransmit.erase(sub.retransmit.begin());
  }
  std::vector<uint32_t> available;
  for (auto& [seq, m] : sub.retransmit) available.push_back(seq);
  Respond(*p.channel, p.requestId, p.handle, id::PublishResponse, now, [&](Encoder& e) {
    e.U32(sub.id);
    e.U32Array(available);
    e.Bool(more);
    e.Buffer() += message.Buffer();
    e.U32Array(p.ackResults);
    e.EmptyArray();
  });
  sub.messageSent = true;
  sub.keepAliveCounter = 0;
  sub.lifetimeCounter = 0;
  sub.late = more;
  return true;
}

void ServerCore::PublishCycle(Session& s, Subscription& sub, DateTime now) {
  // The lifetime counts the cycles that find no publish request; a request resets it.
  if (s.publishQueue.empty()) ++sub.lifetimeCounter;
  bool pending = false;
  if (sub.enabled)
    for (auto& [itemId, item] : sub.items)
      if (item.mode == kReporting && !item.queue.empty()) {
        pending = true;
        break;
      }
  if (pending) {
    if (!PublishOne(s, sub, now, false)) sub.late = true;
    return;
  }
  if (!sub.messageSent || ++sub.keepAliveCounter >= sub.maxKeepAlive) {
    if (!PublishOne(s, sub, now, true)) sub.late = true;
  }
}

void ServerCore::ServeLate(Session& s, DateTime now) {
  for (auto& [subId, sub] : s.subscriptions) {
    if (s.publishQueue.empty()) return;
    if (!sub->late) continue;
    bool pending = false;
    if (sub->enabled)
      for (auto& [itemId, item] : sub->items)
        if (item.mode == kReporting && !item.queue.empty()) {
          pending = true;
          break;
        }
    if (PublishOne(s, *sub, now, !pending)) continue;
  }
}

void ServerCore::Tick(DateTime now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& s = *it->second;
    if (now - s.lastUse > static_cast<DateTime>(s.timeoutMs * kTicksPerMs) && s.publishQueue.empty()) {
      CloseSessionInternal(it++, now);
      continue;
    }
    ExpirePublishRequests(s, now);
    if (!s.publishQueue.empty()) s.lastUse = now;  // a client waiting on publish is alive
    for (auto sit = s.subscriptions.begin(); sit != s.subscriptions.end();) {
      Subscription& sub = *sit->second;
      // Items are sampled on their own cadence and always right before a publishing cycle,
      // so a message never misses a push that came before it.
      if (now >= sub.nextSample || now >= sub.nextPublish) {
        double every = sub.publishingMs;
        for (auto& [itemId, item] : sub.items) {
          every = std::min(every, item.samplingMs);
          Sample(sub, item, now, false);
        }
        sub.nextSample = now + static_cast<DateTime>(every * kTicksPerMs);
      }
      if (now >= sub.nextPublish) {
        sub.nextPublish += static_cast<DateTime>(sub.publishingMs * kTicksPerMs);
        if (sub.nextPublish <= now) sub.nextPublish = now + static_cast<DateTime>(sub.publishingMs * kTicksPerMs);
        PublishCycle(s, sub, now);
      }
      if (sub.lifetimeCounter >= sub.lifetimeCount) {
        sit = s.subscriptions.erase(sit);
        continue;
      }
      ++sit;
    }
    AnswerPublishWithoutSubscriptions(s, now);
    ++it;
  }
}

}  // namespace ua

// Session service set: CreateSession, ActivateSession, CloseSession.
#include "opcua/server_internal.h"
#include "opcua/user_token_crypto.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace ua {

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


void ServerCore::CreateSession(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session*, DateTime now) {
  std::string application = ReadApplicationUri(d);  // the client's description
  d.Str();  // server URI
  std::string url = d.Str();
  d.Str();  // session name
  d.Bytes();
  d.Bytes();
  double timeout = d.F64();
  d.U32();
  const ServerLimits& limits = config_.limits;
  // A connection's own sessions never activated make room first, oldest first, so that a client
  // which only creates sessions cannot lock the others out.
  auto ownOldestWaiting = sessions_.end();
  size_t ownWaiting = 0, ownSessions = 0;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second->channel != &ch) continue;
    ++ownSessions;
    if (it->second->activated) continue;
    ++ownWaiting;
    if (ownOldestWaiting == sessions_.end() || it->second->serial < ownOldestWaiting->second->serial)
      ownOldestWaiting = it;
  }
  if (ownOldestWaiting != sessions_.end() &&
      (ownWaiting >= limits.maxUnactivatedSessionsPerConnection || ownSessions >= limits.maxSessionsPerConnection ||
       WaitingSessions() >= limits.maxUnactivatedSessions))
    CloseSessionInternal(ownOldestWaiting, now, true);
  auto refuse = [&] {
    ++space_.diagnostics.rejectedSessions;
    Fault(ch, rid, h.handle, status::BadTooManySessions, now);
  };
  // One connection holds at most its share of the sessions: however many it opens, others find room.
  // Then, with all sessions never activated still taken by others, the oldest of them goes for a
  // newcomer: one that activates within a round trip logs in however many connections hold them.
  if (ShareRefusal(ch, {1, 0, 0}) != status::Good ||
      (WaitingSessions() >= limits.maxUnactivatedSessions && !TakeOldestWaiting(ch, now))) {
    refuse();
    return;
  }
  // Then the session left without a channel the longest gives way, with its subscriptions:
  // clients that vanished cannot keep new ones out for their whole session time-out. Then the
  // connection holding the most sessions beyond its share gives up its newest one.
  if (sessions_.size() >= limits.maxSessions) {
    auto longestDetached = sessions_.end();
    auto before = [](const Session& a, const Session& b) {
      return a.detachedAt != b.detachedAt ? a.detachedAt < b.detachedAt : a.serial < b.serial;
    };
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (!it->second->channel && (longestDetached == sessions_.end() || before(*it->second, *longestDetached->second)))
        longestDetached = it;
    if (longestDetached != sessions_.end()) CloseSessionInternal(longestDetached, now, true);
  }
  if (!MakeRoomFairly(ch, Table::Sessions, 1, now)) {
    refuse();
    return;
  }
  auto s = std::make_unique<Session>();
  s->sessionId = RandomGuidNode();
  s->authToken = RandomGuidNode();
  s->channel = &ch;
  s->timeoutMs = std::clamp(std::isnan(timeout) ? 0.0 : timeout, limits.minSessionTimeoutMs, limits.maxSessionTimeoutMs);
  s->lastUse = s->created = now;
  s->serverNonce = RandomNonce(32);
  s->serial = nextSessionSerial_++;
  s->application = std::move(application);
  ++ch.sessionsCreated;
  ++space_.diagnostics.cumulatedSessions;
  Session& ref = *s;
  sessions_[s->authToken.str] = std::move(s);
  if (url.empty()) url = ch.EndpointUrl();
  Respond(ch, rid, h.handle, id::CreateSessionResponse, now, [&](Encoder& e) {
    e.Node(ref.sessionId);
    e.Node(ref.authToken);
    e.F64(ref.timeoutMs);
    e.Bytes(ref.serverNonce);
    e.Bytes(config_.identity ? config_.identity->CertificateDer() : std::string());
    e.I32(1);
    EncodeEndpoint(e, url);
    e.EmptyArray();  // software certificates
    e.Str("");       // signature algorithm
    e.Bytes("");     // signature
    e.U32(config_.maxMessageSize);
  });
}

uint32_t ServerCore::IdentityResult(const ExtensionObject& token, const std::string& serverNonce) const {
  uint32_t type = token.typeId.ns == 0 && token.typeId.kind == NodeId::Numeric ? token.typeId.num : ~0u;
  bool anonymous = type == 0 || type == id::AnonymousIdentityToken;
  if (!config_.passwordAccess) return anonymous ? status::Good : status::BadIdentityTokenInvalid;
  if (type != id::UserNameIdentityToken || token.encoding != 1) return status::BadIdentityTokenInvalid;
  Decoder t(token.body);
  std::string policy = t.Str();
  std::string user = t.Str();
  std::string password = t.Bytes();
  std::string algorithm = t.Str();
  std::optional<std::string> secret;
  if (policy == kUserNameBasic256Sha256Policy || policy == kUserNameAes128Policy) {
    // Both policies encrypt with RSA-OAEP (SHA-1); the secret carries the nonce we sent last.
    if (!config_.identity || algorithm != kRsaOaepSha1) return status::BadIdentityTokenInvalid;
    // Bounded before anything is decrypted: a huge secret would hold the server for seconds.
    if (!config_.identity->SecretLengthFits(password.size())) return status::BadIdentityTokenInvalid;
    if (auto plain = config_.identity->DecryptOaepSha1(password)) {
      secret = OpenTokenSecret(*plain, serverNonce);
      std::fill(plain->begin(), plain->end(), '\0');
    }
    if (!secret) return status::BadIdentityTokenInvalid;
  } else if (policy == kUserNamePolicy && algorithm.empty()) {
    // A password in the clear only where the operator allows it for clients that cannot encrypt.
    if (!config_.allowPlainPassword) return status::BadIdentityTokenInvalid;
    secret = std::move(password);
  } else {
    return status::BadIdentityTokenInvalid;
  }
  bool userOk = SameSecret(user, config_.user);
  bool passwordOk = SameSecret(*secret, config_.password);
  std::fill(secret->begin(), secret->end(), '\0');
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
    result = IdentityResult(token, s->serverNonce);
  } catch (const DecodeError&) {
  }
  // A token taken uses up the nonce it carries, whatever comes of the activation: a captured
  // token cannot be replayed. A refused token granted nothing, so its nonce stays good for the
  // next try: clients retyping a mistyped password encrypt it with the nonce they already have
  // (standard ones ignore the nonce of a failed answer, which is this same one).
  if (result == status::Good) s->serverNonce = RandomNonce(32);
  // A session moved to another channel takes what it holds into that connection's shares, and
  // leaves the requests queued on the old one behind.
  if (result == status::Good && s->channel != &ch) result = ShareRefusal(ch, HeldBy(*s));
  if (result != status::Good) {
    // The session stays as it was: activated ones keep their user and channel.
    ++space_.diagnostics.rejectedRequests;
  } else {
    if (s->channel != &ch) s->publishQueue.clear();
    if (!s->activated) ++ch.sessionsActivated;
    s->channel = &ch;
    s->activated = true;
    s->user = config_.passwordAccess ? config_.user : std::string();
  }
  Respond(ch, rid, h.handle, id::ActivateSessionResponse, now, [&](Encoder& e) {
    e.Bytes(s->serverNonce);
    e.EmptyArray();
    e.EmptyArray();
  }, result);
}

void ServerCore::CloseSessionInternal(std::map<std::string, std::unique_ptr<Session>>::iterator it, DateTime now,
                                      bool deleteSubscriptions) {
  Session& s = *it->second;
  for (auto& p : s.publishQueue)
    if (p.channel) Fault(*p.channel, p.requestId, p.handle, status::BadSessionClosed, now);
  s.publishQueue.clear();
  if (deleteSubscriptions) {
    for (auto& [subId, sub] : s.subscriptions) ForgetSubscription(*sub);
  } else {
    OrphanSubscriptions(s, now);  // a client that comes back may transfer them to a new session
  }
  sessions_.erase(it);
}

void ServerCore::CloseSession(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s, DateTime now) {
  bool deleteSubscriptions = d.Bool();
  Respond(ch, rid, h.handle, id::CloseSessionResponse, now, nullptr);
  CloseSessionInternal(sessions_.find(s->authToken.str), now, deleteSubscriptions);
}

}  // namespace ua

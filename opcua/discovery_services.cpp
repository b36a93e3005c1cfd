// Discovery service set: GetEndpoints and FindServers.
#include "opcua/server_internal.h"
#include "opcua/user_token_crypto.h"

#include <algorithm>

namespace ua {

void ServerCore::EncodeApplication(Encoder& e, const std::string& url) const {
  e.Str(AddressSpace::kNamespaceUri);  // application URI
  e.Str("urn:orvanta");                // product URI
  e.Text(LocalizedText{"en", "Orvanta OPC UA server"});
  e.I32(0);  // server
  e.Str("");
  e.Str("");
  e.StrArray({url});
}

void ServerCore::EncodeUserTokenPolicies(Encoder& e) const {
  struct Policy {
    const char* id;
    int32_t type;
    const char* securityPolicy;  // empty: the endpoint's, None
  };
  std::vector<Policy> policies;
  if (!config_.passwordAccess) {
    policies.push_back({kAnonymousPolicy, 0, ""});
  } else {
    // The password encrypted with our certificate comes first: clients take the first they can use.
    if (config_.identity) {
      policies.push_back({kUserNameBasic256Sha256Policy, 1, kPolicyBasic256Sha256});
      policies.push_back({kUserNameAes128Policy, 1, kPolicyAes128Sha256RsaOaep});
    }
    // Without a certificate it stays on offer, so a client is told why its password is refused.
    if (config_.allowPlainPassword || !config_.identity) policies.push_back({kUserNamePolicy, 1, ""});
  }
  e.I32(static_cast<int32_t>(policies.size()));
  for (const Policy& p : policies) {
    e.Str(p.id);
    e.I32(p.type);
    e.Str("");  // issued token type
    e.Str("");  // issuer endpoint
    e.Str(p.securityPolicy);
  }
}

void ServerCore::EncodeEndpoint(Encoder& e, const std::string& url) const {
  e.Str(url);
  EncodeApplication(e, url);
  e.Bytes(config_.identity ? config_.identity->CertificateDer() : std::string());
  e.I32(1);  // security mode None
  e.Str(kPolicyNone);
  EncodeUserTokenPolicies(e);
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

}  // namespace ua

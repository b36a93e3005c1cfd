// Discovery service set: GetEndpoints and FindServers.
#include "opcua/server_internal.h"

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

}  // namespace ua

// The layout of a decrypted token secret; the same on every build.
#include "opcua/user_token_crypto.h"

#include <cstdint>

#include "opcua/server_core.h"

namespace ua {

std::optional<std::string> OpenTokenSecret(std::string_view plain, std::string_view serverNonce) {
  if (serverNonce.empty() || plain.size() < 4) return std::nullopt;
  uint32_t length = 0;
  for (int k = 3; k >= 0; --k) length = (length << 8) | static_cast<unsigned char>(plain[static_cast<size_t>(k)]);
  // The length counts the secret and the nonce; what follows them is padding.
  if (length > plain.size() - 4 || length < serverNonce.size()) return std::nullopt;
  std::string_view body = plain.substr(4, length);
  std::string_view nonce = body.substr(body.size() - serverNonce.size());
  if (!SameSecret(nonce, serverNonce)) return std::nullopt;
  return std::string(body.substr(0, body.size() - serverNonce.size()));
}

}  // namespace ua

// Builds without a crypto library: no certificate, so no encrypted user name token.
#include "opcua/user_token_crypto.h"

namespace ua {

bool TokenEncryptionAvailable() { return false; }

std::shared_ptr<const ServerIdentity> LoadOrCreateIdentity(const std::filesystem::path&, const std::string&,
                                                           std::string& error) {
  error = "this build has no crypto library for the server certificate";
  return nullptr;
}

}  // namespace ua

// Builds without a crypto library: no certificate, so no encrypted user name token.
#include "opcua/user_token_crypto.h"

#include <random>

namespace ua {

bool TokenEncryptionAvailable() { return false; }

std::string RandomNonce(size_t n) {
  std::random_device rd;  // the system's cryptographic generator
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rd());
  return out;
}

std::shared_ptr<const ServerIdentity> LoadOrCreateIdentity(const std::filesystem::path&, const std::string&,
                                                           std::string& error) {
  error = "this build has no crypto library for the server certificate";
  return nullptr;
}

}  // namespace ua

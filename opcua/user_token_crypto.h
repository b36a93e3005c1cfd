#pragma once
// The server's application-instance certificate and private key, and what a user name token
// needs of them: on a channel without security the client encrypts the password with the
// certificate's public key, so it never travels in the clear.
//
// Linux builds take every primitive from the system's OpenSSL; a build without it (the Windows
// library) has no identity, offers no encrypted token and can only take plain passwords.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ua {

inline constexpr const char* kPolicyBasic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr const char* kPolicyAes128Sha256RsaOaep =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
// RSA-OAEP with SHA-1, the asymmetric encryption of both policies above.
inline constexpr const char* kRsaOaepSha1 = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";

// File names in the program's folder.
inline constexpr const char* kCertificateFile = "opcua_server_cert.der";
inline constexpr const char* kPrivateKeyFile = "opcua_server_key.pem";  // readable by its owner only

// The most key-sized blocks an encrypted secret may take. One block holds a 64-byte password
// with the 32-byte nonce; each costs a private-key operation, so a longer secret is refused
// before any of it is decrypted.
inline constexpr size_t kMaxSecretBlocks = 4;

class ServerIdentity {
 public:
  virtual ~ServerIdentity() = default;
  // The certificate, DER encoded, as GetEndpoints and CreateSession hand it out.
  virtual const std::string& CertificateDer() const = 0;
  // Bytes of one encrypted block: the key's size.
  virtual size_t BlockBytes() const = 0;
  // True when `cipher` is a whole number of blocks, at least one and at most kMaxSecretBlocks.
  bool SecretLengthFits(size_t cipherBytes) const {
    const size_t block = BlockBytes();
    return block && cipherBytes && cipherBytes % block == 0 && cipherBytes / block <= kMaxSecretBlocks;
  }
  // Undoes RSA-OAEP (SHA-1) with the private key, one key-sized block after another;
  // nullopt when the length does not fit (decrypting nothing) or any block does not decrypt.
  virtual std::optional<std::string> DecryptOaepSha1(std::string_view cipher) const = 0;
};

// True when this build can create an identity and decrypt tokens.
bool TokenEncryptionAvailable();

// The certificate and key kept in `folder`, created there when missing, unreadable or not a
// pair. When they cannot be written the new pair still serves this run; `error` says why.
// nullptr when this build has no crypto or the key cannot be made.
std::shared_ptr<const ServerIdentity> LoadOrCreateIdentity(const std::filesystem::path& folder,
                                                           const std::string& applicationUri, std::string& error);

// Bytes from the system's cryptographic random generator, for server nonces.
std::string RandomNonce(size_t n);

// The secret inside a decrypted token: 4-byte little-endian length, then as many bytes as it
// counts: the secret and the server nonce. Bytes after the counted ones (clients pad the secret
// with zeros up to a whole block) are ignored. nullopt when the length does not fit or the
// nonce is not `serverNonce`.
std::optional<std::string> OpenTokenSecret(std::string_view plain, std::string_view serverNonce);

}  // namespace ua

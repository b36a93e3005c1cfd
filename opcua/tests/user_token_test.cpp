// The server certificate and the encrypted user name token. Tokens are encrypted here with
// OpenSSL from the certificate the server hands out, as a client does.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <iterator>

#include "opcua/server_internal.h"
#include "opcua/tests/server_fixture.h"
#include "opcua/user_token_crypto.h"

namespace ua {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("orv-ua-identity-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert ParseCert(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// What a client sends: [length][secret][nonce] encrypted with the certificate's public key,
// in as many blocks as it takes. Some clients pad the secret with zeros up to whole blocks
// (`padded`); the length still counts only the secret and the nonce.
std::string EncryptSecret(const std::string& certDer, const std::string& secret, const std::string& nonce,
                          const EVP_MD* oaepHash = EVP_sha1(), bool padded = false) {
  Cert cert = ParseCert(certDer);
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  std::string plain(4, '\0');
  uint32_t length = static_cast<uint32_t>(secret.size() + nonce.size());
  for (int k = 0; k < 4; ++k) plain[static_cast<size_t>(k)] = static_cast<char>(length >> (8 * k));
  plain += secret + nonce;
  const size_t block = static_cast<size_t>(EVP_PKEY_get_size(key));
  const size_t room = block - 2 * static_cast<size_t>(EVP_MD_get_size(oaepHash)) - 2;
  if (padded) plain.resize((plain.size() + room - 1) / room * room, '\0');
  std::string out;
  for (size_t at = 0; at < plain.size(); at += room) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, oaepHash);
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, oaepHash);
    std::string part(block, '\0');
    size_t n = part.size();
    size_t take = std::min(room, plain.size() - at);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(part.data()), &n,
                               reinterpret_cast<const unsigned char*>(plain.data() + at), take),
              1);
    EVP_PKEY_CTX_free(ctx);
    out.append(part, 0, n);
  }
  return out;
}

TEST(ServerIdentity, CreatedOnceWithTheApplicationUriAndAnOwnerOnlyKey) {
  TempDir dir;
  const mode_t old = ::umask(0);  // the key stays private whatever the umask
  std::string error;
  auto first = LoadOrCreateIdentity(dir.path, AddressSpace::kNamespaceUri, error);
  ::umask(old);
  ASSERT_TRUE(first) << error;
  const fs::path keyPath = dir.path / kPrivateKeyFile, certPath = dir.path / kCertificateFile;
  struct stat st{};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(certPath), first->CertificateDer());

  Cert cert = ParseCert(first->CertificateDer());
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), 2) << "X.509 v3";
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  EXPECT_EQ(X509_verify(cert.get(), pub), 1) << "self-signed";
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_TRUE(names);
  std::string uri;
  for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, k);
    if (n->type == GEN_URI)
      uri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.uniformResourceIdentifier)),
                 static_cast<size_t>(ASN1_STRING_length(n->d.uniformResourceIdentifier)));
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(uri, AddressSpace::kNamespaceUri);

  // The next start takes the same pair, and narrows a key someone opened to others.
  ASSERT_EQ(::chmod(keyPath.c_str(), 0644), 0);
  auto again = LoadOrCreateIdentity(dir.path, AddressSpace::kNamespaceUri, error);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CertificateDer(), first->CertificateDer());
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ServerIdentity, APairThatDoesNotFitIsMadeAnew) {
  TempDir dir;
  std::string error;
  const fs::path keyPath = dir.path / kPrivateKeyFile, certPath = dir.path / kCertificateFile;
  fs::create_directories(dir.path / "other");
  auto other = LoadOrCreateIdentity(dir.path / "other", "urn:someone:else", error);
  ASSERT_TRUE(other) << error;
  struct Case {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"certificate of another application",
       [&] { std::ofstream(certPath, std::ios::binary | std::ios::trunc) << other->CertificateDer(); }},
      {"certificate of another key",
       [&] { fs::copy_file(dir.path / "other" / kPrivateKeyFile, keyPath, fs::copy_options::overwrite_existing); }},
      {"damaged key", [&] { std::ofstream(keyPath, std::ios::binary | std::ios::trunc) << "-----BEGIN PRIVATE KEY-----\nxx"; }},
      {"missing certificate", [&] { fs::remove(certPath); }},
  };
  for (const Case& c : cases) {
    auto before = LoadOrCreateIdentity(dir.path, AddressSpace::kNamespaceUri, error);
    ASSERT_TRUE(before) << error;
    c.spoil();
    auto after = LoadOrCreateIdentity(dir.path, AddressSpace::kNamespaceUri, error);
    ASSERT_TRUE(after) << c.what;
    EXPECT_NE(after->CertificateDer(), before->CertificateDer()) << c.what;
    EXPECT_EQ(ReadAll(certPath), after->CertificateDer()) << c.what;
    auto reread = LoadOrCreateIdentity(dir.path, AddressSpace::kNamespaceUri, error);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->CertificateDer(), after->CertificateDer()) << c.what << ": the new pair is kept";
  }
}

TEST(TokenSecret, LayoutAndNonceAreChecked) {
  const std::string nonce(32, 'N');
  auto plain = [](uint32_t length, const std::string& rest) {
    std::string s(4, '\0');
    for (int k = 0; k < 4; ++k) s[static_cast<size_t>(k)] = static_cast<char>(length >> (8 * k));
    return s + rest;
  };
  struct Case {
    const char* what;
    std::string plain, nonce;
    std::optional<std::string> secret;
  } cases[] = {
      {"password and nonce", plain(38, "s3cr3t" + nonce), nonce, "s3cr3t"},
      {"empty password", plain(32, nonce), nonce, ""},
      {"another nonce", plain(38, "s3cr3t" + std::string(32, 'M')), nonce, std::nullopt},
      {"no nonce sent", plain(6, "s3cr3t"), "", std::nullopt},
      {"zeros after the counted bytes", plain(38, "s3cr3t" + nonce + std::string(176, '\0')), nonce, "s3cr3t"},
      {"anything after the counted bytes", plain(38, "s3cr3t" + nonce + "xyz"), nonce, "s3cr3t"},
      {"the nonce only after the counted bytes", plain(6, "s3cr3t" + nonce), nonce, std::nullopt},
      {"length too long", plain(39, "s3cr3t" + nonce), nonce, std::nullopt},
      {"length too short", plain(37, "s3cr3t" + nonce), nonce, std::nullopt},
      {"length shorter than the nonce", plain(3, "abc"), nonce, std::nullopt},
      {"huge length", plain(0xFFFFFFFFu, "s3cr3t" + nonce), nonce, std::nullopt},
      {"no length", "ab", nonce, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(OpenTokenSecret(c.plain, c.nonce), c.secret) << c.what;
}

// The server's identity, counting the blocks it is asked to decrypt.
class CountingIdentity final : public ServerIdentity {
 public:
  explicit CountingIdentity(std::shared_ptr<const ServerIdentity> real) : real_(std::move(real)) {}
  const std::string& CertificateDer() const override { return real_->CertificateDer(); }
  size_t BlockBytes() const override { return real_->BlockBytes(); }
  std::optional<std::string> DecryptOaepSha1(std::string_view cipher) const override {
    asked += cipher.size() / BlockBytes();
    return real_->DecryptOaepSha1(cipher);
  }
  mutable std::atomic<size_t> asked{0};

 private:
  std::shared_ptr<const ServerIdentity> real_;
};

class EncryptedPassword : public ServerFixture {
 protected:
  // With `counted` the server decrypts through `counting`.
  void StartWith(bool allowPlain, bool counted = false) {
    std::string error;
    static std::shared_ptr<const ServerIdentity> shared = [&] {
      TempDir dir;
      return LoadOrCreateIdentity(dir.path, AddressSpace::kNamespaceUri, error);
    }();
    ASSERT_TRUE(shared) << error;
    identity = shared;
    ServerConfig config;
    config.passwordAccess = true;
    config.user = "operator";
    config.password = "pä55wörd";
    counting = std::make_shared<CountingIdentity>(identity);
    config.identity = counted ? counting : identity;
    config.allowPlainPassword = allowPlain;
    Start(config);
  }
  std::shared_ptr<const ServerIdentity> identity;
  std::shared_ptr<CountingIdentity> counting;
};

TEST_F(EncryptedPassword, OnlyTheRightPasswordWithTheLastNonceIsAccepted) {
  StartWith(false);
  const std::string b256 = kUserNameBasic256Sha256Policy, aes = kUserNameAes128Policy, oaep = kRsaOaepSha1;
  struct Case {
    const char* what;
    std::function<uint32_t(TestClient&)> activate;
    uint32_t expected;
  } cases[] = {
      {"Basic256Sha256", [&](TestClient& c) { return c.ActivateToken(b256, "operator", EncryptSecret(c.serverCertificate, "pä55wörd", c.serverNonce), oaep); }, status::Good},
      {"Aes128_Sha256_RsaOaep", [&](TestClient& c) { return c.ActivateToken(aes, "operator", EncryptSecret(c.serverCertificate, "pä55wörd", c.serverNonce), oaep); }, status::Good},
      {"wrong password", [&](TestClient& c) { return c.ActivateToken(b256, "operator", EncryptSecret(c.serverCertificate, "pä55wörd!", c.serverNonce), oaep); }, status::BadUserAccessDenied},
      {"padded to the block", [&](TestClient& c) { return c.ActivateToken(b256, "operator", EncryptSecret(c.serverCertificate, "pä55wörd", c.serverNonce, EVP_sha1(), true), oaep); }, status::Good},
      {"padded, wrong password", [&](TestClient& c) { return c.ActivateToken(b256, "operator", EncryptSecret(c.serverCertificate, "pä55wörd!", c.serverNonce, EVP_sha1(), true), oaep); }, status::BadUserAccessDenied},
      {"padded, another nonce", [&](TestClient& c) { return c.ActivateToken(b256, "operator", EncryptSecret(c.serverCertificate, "pä55wörd", std::string(32, 'x'), EVP_sha1(), true), oaep); }, status::BadIdentityTokenInvalid},
      {"padded password of four blocks", [&](TestClient& c) { return c.ActivateToken(b256, "operator", EncryptSecret(c.serverCertificate, std::string(4 * 214 - 36, 'p'), c.serverNonce, EVP_sha1(), true), oaep); }, status::BadUserAccessDenied},
      {"password of five blocks", [&](TestClient& c) { return c.ActivateToken(b256, "operator", EncryptSecret(c.serverCertificate, std::string(4 * 214, 'p'), c.serverNonce), oaep); }, status::BadIdentityTokenInvalid},
      {"wrong user", [&](TestClient& c) { return c.ActivateToken(b256, "Operator", EncryptSecret(c.serverCertificate, "pä55wörd", c.serverNonce), oaep); }, status::BadUserAccessDenied},
      {"password spanning two blocks", [&](TestClient& c) { return c.ActivateToken(b256, "operator", EncryptSecret(c.serverCertificate, std::string(300, 'p'), c.serverNonce), oaep); }, status::BadUserAccessDenied},
      {"another nonce", [&](TestClient& c) { return c.ActivateToken(b256, "operator", EncryptSecret(c.serverCertificate, "pä55wörd", std::string(32, 'x')), oaep); }, status::BadIdentityTokenInvalid},
      {"OAEP with SHA-256 announced as SHA-1", [&](TestClient& c) { return c.ActivateToken(b256, "operator", EncryptSecret(c.serverCertificate, "pä55wörd", c.serverNonce, EVP_sha256()), oaep); }, status::BadIdentityTokenInvalid},
      {"other algorithm", [&](TestClient& c) { return c.ActivateToken(b256, "operator", EncryptSecret(c.serverCertificate, "pä55wörd", c.serverNonce), "http://www.w3.org/2001/04/xmlenc#rsa-1_5"); }, status::BadIdentityTokenInvalid},
      {"cut short", [&](TestClient& c) { return c.ActivateToken(b256, "operator", EncryptSecret(c.serverCertificate, "pä55wörd", c.serverNonce).substr(1), oaep); }, status::BadIdentityTokenInvalid},
      {"plain password", [&](TestClient& c) { return c.ActivateToken("username", "operator", "pä55wörd", ""); }, status::BadIdentityTokenInvalid},
      {"plain password under the encrypted policy", [&](TestClient& c) { return c.ActivateToken(b256, "operator", "pä55wörd", ""); }, status::BadIdentityTokenInvalid},
  };
  for (const Case& c : cases) {
    TestClient client(server->Port());
    client.CreateSession();
    ASSERT_EQ(client.serverNonce.size(), 32u);
    ASSERT_EQ(client.serverCertificate, identity->CertificateDer());
    EXPECT_EQ(c.activate(client), c.expected) << c.what;
  }
  TestClient anonymous(server->Port());
  anonymous.CreateSession();
  EXPECT_EQ(anonymous.ActivateAnonymous(), status::BadIdentityTokenInvalid);
}

// A wrong password does not spoil the session, nor the nonce: a refused token granted nothing,
// so the right password encrypted with the nonce the client has (standard clients ignore the
// nonce of a failed answer) activates the same session, after any number of refusals. Only the
// token taken uses the nonce up.
TEST_F(EncryptedPassword, AWrongPasswordCanBeRetriedOnTheSameSession) {
  StartWith(false);
  const std::string b256 = kUserNameBasic256Sha256Policy, oaep = kRsaOaepSha1;
  TestClient c(server->Port());
  c.CreateSession();
  const std::string first = c.serverNonce;
  const std::string wrong = EncryptSecret(c.serverCertificate, "pä55wörd!", first);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(c.ActivateToken(b256, "operator", wrong, oaep), status::BadUserAccessDenied) << "try " << k;
    EXPECT_EQ(c.serverNonce, first) << "the refusal brings the same nonce";
  }
  EXPECT_EQ(c.ActivateToken(b256, "operator", EncryptSecret(c.serverCertificate, "pä55wörd", first), oaep),
            status::Good);
  ASSERT_EQ(c.serverNonce.size(), 32u);
  EXPECT_NE(c.serverNonce, first) << "the token taken used it up";
  EXPECT_EQ(c.Call(id::ReadRequest, ReadFields({{NodeId::Num(1, 6), kAttrValue}})).serviceResult, status::Good);
  EXPECT_EQ(c.ActivateToken(b256, "operator", EncryptSecret(c.serverCertificate, "pä55wörd", first), oaep),
            status::BadIdentityTokenInvalid)
      << "the nonce used up";
  EXPECT_EQ(c.Call(id::ReadRequest, ReadFields({{NodeId::Num(1, 6), kAttrValue}})).serviceResult, status::Good)
      << "a refused change of user leaves the session as it was";
}

// Anyone can make valid blocks with the certificate the server hands out. A secret of 60 000 of
// them (15 MB) is refused before any block is decrypted, and another client is served meanwhile;
// up to four blocks are decrypted, five are not. The server's time stands still, so none of its
// time limits ends the slow send of a loaded machine; a connection closed under it would be a
// refusal all the same.
TEST_F(EncryptedPassword, AHugeSecretIsRefusedBeforeAnythingIsDecrypted) {
  manualClock = true;
  StartWith(false, true);
  TestClient other(server->Port());
  other.CreateSession();
  ASSERT_EQ(other.ActivateToken(kUserNameBasic256Sha256Policy, "operator",
                                EncryptSecret(other.serverCertificate, "pä55wörd", other.serverNonce), kRsaOaepSha1),
            status::Good);
  const size_t decryptedByOther = counting->asked.load();

  TestClient huge(server->Port());
  huge.CreateSession();
  const std::string block = EncryptSecret(huge.serverCertificate, "pä55wörd", huge.serverNonce);
  ASSERT_EQ(block.size(), identity->BlockBytes());
  std::string secret;
  secret.reserve(60000 * block.size());
  for (int k = 0; k < 60000; ++k) secret += block;
  bool closed = false;
  try {
    huge.SendChunked(id::ActivateSessionRequest,
                     TestClient::ActivateTokenFields(kUserNameBasic256Sha256Policy, "operator", secret, kRsaOaepSha1), 60000);
  } catch (const std::exception&) {
    closed = true;
  }
  EXPECT_EQ(other.Call(id::ReadRequest, ReadFields({{NodeId::Num(1, 6), kAttrValue}})).serviceResult, status::Good);
  std::string refusal = "closed";
  try {
    if (!closed) refusal = std::to_string(huge.Receive().serviceResult);
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(refusal == std::to_string(status::BadIdentityTokenInvalid) || refusal == "closed") << refusal;
  EXPECT_EQ(counting->asked.load(), decryptedByOther) << "not one block of it was decrypted";

  const std::string four = block + block + block + block;
  EXPECT_TRUE(identity->DecryptOaepSha1(four)) << "four blocks";
  EXPECT_FALSE(identity->DecryptOaepSha1(four + block)) << "five blocks";
}

TEST_F(EncryptedPassword, ATokenCannotBeReplayed) {
  StartWith(false);
  TestClient c(server->Port());
  c.CreateSession();
  const std::string first = c.serverNonce;
  const std::string token = EncryptSecret(c.serverCertificate, "pä55wörd", first);
  ASSERT_EQ(c.ActivateToken(kUserNameBasic256Sha256Policy, "operator", token, kRsaOaepSha1), status::Good);
  ASSERT_EQ(c.serverNonce.size(), 32u);
  EXPECT_NE(c.serverNonce, first);
  EXPECT_EQ(c.ActivateToken(kUserNameBasic256Sha256Policy, "operator", token, kRsaOaepSha1), status::BadIdentityTokenInvalid)
      << "the nonce it carries was used";
}

TEST_F(EncryptedPassword, APlainPasswordOnlyWhereAllowed) {
  StartWith(true);
  TestClient plain(server->Port());
  plain.CreateSession();
  EXPECT_EQ(plain.ActivateUser("operator", "pä55wörd"), status::Good);
  TestClient wrong(server->Port());
  wrong.CreateSession();
  EXPECT_EQ(wrong.ActivateUser("operator", "nope"), status::BadUserAccessDenied);
  TestClient encrypted(server->Port());
  encrypted.CreateSession();
  EXPECT_EQ(encrypted.ActivateToken(kUserNameAes128Policy, "operator",
                                    EncryptSecret(encrypted.serverCertificate, "pä55wörd", encrypted.serverNonce), kRsaOaepSha1),
            status::Good);
}

// The token policies of the endpoint: the encrypted ones first, plain only where allowed.
TEST_F(EncryptedPassword, EndpointOffersTheCertificateAndTheEncryptedTokens) {
  for (bool allowPlain : {false, true}) {
    ServerConfig config;
    config.passwordAccess = true;
    config.allowPlainPassword = allowPlain;
    std::string error;
    TempDir dir;
    config.identity = LoadOrCreateIdentity(dir.path, AddressSpace::kNamespaceUri, error);
    ASSERT_TRUE(config.identity) << error;
    const std::string der = config.identity->CertificateDer();
    ScopedServer local(config);
    TestClient c(local.Port());
    auto r = c.Call(id::GetEndpointsRequest, EndpointsRequest(""));
    Decoder d(r.rest);
    ASSERT_EQ(d.I32(), 1);
    d.Str();
    ReadApplicationUri(d);
    EXPECT_EQ(d.Bytes(), der);
    EXPECT_EQ(d.U32(), 1u);
    EXPECT_EQ(d.Str(), kPolicyNone);
    std::vector<std::string> offered;
    int32_t n = d.I32();
    for (int32_t k = 0; k < n; ++k) {
      std::string id = d.Str();
      EXPECT_EQ(d.U32(), 1u) << "user name token";
      d.Str();
      d.Str();
      offered.push_back(id + " " + d.Str());
    }
    std::vector<std::string> expected = {std::string(kUserNameBasic256Sha256Policy) + " " + kPolicyBasic256Sha256,
                                         std::string(kUserNameAes128Policy) + " " + kPolicyAes128Sha256RsaOaep};
    if (allowPlain) expected.push_back("username ");
    EXPECT_EQ(offered, expected);
  }
}

}  // namespace
}  // namespace ua

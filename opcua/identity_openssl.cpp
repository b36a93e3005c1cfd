// The server's certificate and key through the system's OpenSSL.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "opcua/user_token_crypto.h"

namespace ua {
namespace {

constexpr int kKeyBits = 2048;      // the least both token policies accept
// Leap days are not counted: 20 * 365 gives 7300 days, about five short of twenty calendar years.
constexpr long kValidDays = 20 * 365;

// One overload for each OpenSSL type held here, so a single deleter serves every `Owned<T>` and
// each early return frees what was made so far. Another OpenSSL type needs its own overload before
// `Owned` can hold it.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Appends the oldest entry of OpenSSL's error queue, then empties the queue, so the rest cannot
// turn up in a later message. With an empty queue the text is `what` alone.
std::string OpenSslError(const char* what) {
  unsigned long code = ERR_get_error();
  char text[256] = {};
  if (code) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + (code ? std::string(": ") + text : std::string());
}

// Key and certificate are set once by the constructor and only read afterwards. Both Load and
// Create hand the pair out as a shared pointer to const.
class OpenSslIdentity final : public ServerIdentity {
 public:
  OpenSslIdentity(Owned<EVP_PKEY> key, std::string der) : key_(std::move(key)), der_(std::move(der)) {}
  // A reference into this object, valid only while the identity lives.
  const std::string& CertificateDer() const override { return der_; }
  // For an RSA key this is the size of the modulus: 256 bytes for 2048 bits. It is also the length
  // of one cipher block.
  size_t BlockBytes() const override { return static_cast<size_t>(EVP_PKEY_get_size(key_.get())); }

  // A secret longer than one RSA block arrives as several, each encrypted by itself; they are
  // decrypted in order and their plain texts joined. With a 2048-bit key, 512 bytes are two
  // blocks, at 0 and at 256. One block that fails discards the whole result.
  std::optional<std::string> DecryptOaepSha1(std::string_view cipher) const override {
    // The loop below reads a full block at each step, so only whole multiples of the block may get
    // past this check.
    if (!SecretLengthFits(cipher.size())) return std::nullopt;
    const size_t block = BlockBytes();
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    // OAEP's hash and mask function default to SHA-1, as the policies ask.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0) {
      // Entries left in the queue would show up in the message of some later, unrelated failure.
      ERR_clear_error();
      return std::nullopt;
    }
    std::string plain;
    // The output buffer has the size of a full block although OAEP returns less: with SHA-1 at
    // most 256 - 42 = 214 bytes for a 2048-bit key.
    std::string part(block, '\0');
    for (size_t at = 0; at < cipher.size(); at += block) {
      // In and out: the room in `part` before the call, the bytes written after it. It must be
      // reset for every block, or the short length of the last one would count as the room for the
      // next.
      size_t n = part.size();
      if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(part.data()), &n,
                           reinterpret_cast<const unsigned char*>(cipher.data() + at), block) <= 0) {
        ERR_clear_error();
        // Blocks decrypted before the failing one are already in `plain`, so both buffers are
        // wiped.
        OPENSSL_cleanse(part.data(), part.size());
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
      }
      plain.append(part, 0, n);
    }
    // `part` still holds the last piece of the secret; `plain` goes to the caller, who has to wipe
    // it.
    OPENSSL_cleanse(part.data(), part.size());
    return plain;
  }

 private:
  Owned<EVP_PKEY> key_;
  std::string der_;
};

// No value when the file cannot be opened. An empty file gives an empty string, which Load then
// refuses because nothing parses. Binary mode keeps the DER bytes as they are.
std::optional<std::string> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes through a temporary file and a rename, so a crash never leaves half a key; the mode
// is set when the file is created, so the key is never readable by others, not even briefly.
bool WriteFileAtomically(const std::filesystem::path& p, std::string_view bytes, mode_t mode, std::string& error) {
  // The temporary file lies beside the target, so the rename stays within one file system; the
  // process id keeps two processes from writing to the same one.
  std::filesystem::path tmp = p;
  tmp += ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    error = "cannot write " + p.string() + ": " + std::strerror(errno);
    return false;
  }
  bool ok = ::fchmod(fd, mode) == 0;  // O_CREAT's mode passes through the umask; an old file keeps its own
  size_t done = 0;
  // A write may take only part of the bytes, so the loop goes on from `done`. An interrupted call
  // is repeated; any other error, or a write of nothing, ends it.
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The call stands before `&& ok` so that it runs after a failed write too; likewise the close
  // below, which would otherwise leak the descriptor. Syncing before the rename keeps the final
  // name from pointing at data not yet on disk.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), p.c_str()) == 0;
  if (!ok) {
    // The message is built before the unlink, which may change `errno`.
    error = "cannot write " + p.string() + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
  }
  return ok;
}

// Compares byte for byte, with the explicit length, since an ASN.1 string need not end at a NUL.
// Names of other kinds, such as DNS, are passed over; a certificate without alternative names has
// no match.
bool HasUri(X509* cert, const std::string& uri) {
  Owned<GENERAL_NAMES> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return false;
  for (int k = 0; k < sk_GENERAL_NAME_num(names.get()); ++k) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), k);
    if (n->type != GEN_URI) continue;
    const ASN1_IA5STRING* s = n->d.uniformResourceIdentifier;
    if (std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s))) ==
        uri)
      return true;
  }
  return false;
}

// The pair on disk, when both files are there, belong together and name this application.
std::shared_ptr<const ServerIdentity> Load(const std::filesystem::path& keyPath, const std::filesystem::path& certPath,
                                           const std::string& applicationUri) {
  auto pem = ReadFile(keyPath);
  auto der = ReadFile(certPath);
  if (!pem || !der) return nullptr;
  // The BIO reads straight from `pem` without a copy, so the text can be wiped only after the key
  // is parsed.
  Owned<BIO> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  Owned<EVP_PKEY> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  OPENSSL_cleanse(pem->data(), pem->size());
  // d2i_X509 moves `p` behind what it parsed. Comparing it with the end of the file below refuses
  // a certificate followed by other bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  // The null checks come first, as the later calls use both objects. A pair made for another
  // application URI fails at HasUri, and LoadOrCreateIdentity then replaces it.
  bool ok = key && cert && p == reinterpret_cast<const unsigned char*>(der->data() + der->size()) &&
            EVP_PKEY_is_a(key.get(), "RSA") && EVP_PKEY_get_bits(key.get()) >= kKeyBits &&
            X509_check_private_key(cert.get(), key.get()) == 1 && HasUri(cert.get(), applicationUri);
  // A failed parse leaves errors queued, and OpenSslError reports the oldest: without this, a
  // failure in Create would be explained by the old files.
  ERR_clear_error();
  if (!ok) return nullptr;
  ::chmod(keyPath.c_str(), 0600);  // a key someone opened to others is narrowed again
  return std::make_shared<OpenSslIdentity>(std::move(key), std::move(*der));
}

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:FALSE". The certificate is
// passed as both issuer and subject because it signs itself. X509_add_ext stores a copy, so `ext`
// is still freed here.
bool AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// One byte less than the buffer is offered, so a name cut short still ends in a NUL. "localhost"
// stands in when the call fails or the name is empty.
std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
  return name;
}

// A self-signed X.509 v3 certificate naming the application by its URI, and its key.
std::shared_ptr<const ServerIdentity> Create(const std::string& applicationUri, std::string& pemOut, std::string& error) {
  Owned<EVP_PKEY> key(EVP_RSA_gen(kKeyBits));
  Owned<X509> cert(X509_new());
  Owned<BIGNUM> serial(BN_new());
  if (!key || !cert || !serial) {
    error = OpenSslError("cannot create the server key");
    return nullptr;
  }
  const std::string host = HostName();
  // Points into the certificate, which owns it: the entries below change the subject in place, and
  // nothing is to be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The order matters. The subject is complete before it is copied as issuer; the public key is
  // set before its hash becomes the subject key identifier, which the authority key identifier
  // then repeats; the signature comes last, since it covers everything before it. Version 2 means
  // v3, as the field counts from zero. Starting a day back and ending 7300 days ahead, the
  // validity spans 7301 days.
  bool ok = X509_set_version(cert.get(), 2) == 1 &&
            BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&  // positive, at most 16 bytes
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) != nullptr &&  // clocks that lag a little
            X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(kValidDays), 0, nullptr) != nullptr &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("Orvanta OPC UA server"), -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Orvanta"), -1,
                                       -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "DC", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()),
                                       -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
            AddExtension(cert.get(), NID_subject_key_identifier, "hash") &&
            AddExtension(cert.get(), NID_authority_key_identifier, "keyid:always") &&
            AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            AddExtension(cert.get(), NID_key_usage,
                         "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign") &&
            AddExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") &&
            AddExtension(cert.get(), NID_subject_alt_name, "URI:" + applicationUri + ",DNS:" + host) &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) {
    error = OpenSslError("cannot create the server certificate");
    return nullptr;
  }
  // With no buffer the call only tells the length. A failure makes `der` empty here and is caught
  // by the check below.
  int n = i2d_X509(cert.get(), nullptr);
  std::string der(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The second call advances this pointer, so it is kept apart from `der`.
  auto* w = reinterpret_cast<unsigned char*>(der.data());
  Owned<BIO> mem(BIO_new(BIO_s_mem()));
  if (n <= 0 || i2d_X509(cert.get(), &w) != n || !mem ||
      PEM_write_bio_PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    error = OpenSslError("cannot encode the server certificate");
    return nullptr;
  }
  // `data` points into the BIO's own memory: it is copied out, then wiped before the BIO releases
  // it.
  char* data = nullptr;
  long size = BIO_get_mem_data(mem.get(), &data);
  pemOut.assign(data, static_cast<size_t>(size));
  OPENSSL_cleanse(data, static_cast<size_t>(size));
  return std::make_shared<OpenSslIdentity>(std::move(key), std::move(der));
}

}  // namespace

// identity_none.cpp defines the same three functions and answers false here; a build takes one of
// the two.
bool TokenEncryptionAvailable() { return true; }

std::string RandomNonce(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    ERR_clear_error();
    std::random_device rd;  // the kernel's generator, should OpenSSL's ever fail
    for (char& c : out) c = static_cast<char>(rd());
  }
  return out;
}

// Null means that no identity could be made. A failed write still returns the new pair, with
// `error` set: it serves this process, and the next start tries the files again. If a crash falls
// between the two writes, the new key does not match an old certificate, so Load refuses them and
// a new pair is made.
std::shared_ptr<const ServerIdentity> LoadOrCreateIdentity(const std::filesystem::path& folder,
                                                           const std::string& applicationUri, std::string& error) {
  const auto keyPath = folder / kPrivateKeyFile;
  const auto certPath = folder / kCertificateFile;
  if (auto kept = Load(keyPath, certPath, applicationUri)) return kept;
  std::string pem;
  auto made = Create(applicationUri, pem, error);
  if (!made) return nullptr;
  // The key first: a certificate on disk always has its key beside it.
  if (WriteFileAtomically(keyPath, pem, 0600, error))
    WriteFileAtomically(certPath, made->CertificateDer(), 0644, error);
  // Only the text form is wiped; the key itself lives on in `made`.
  OPENSSL_cleanse(pem.data(), pem.size());
  return made;
}

}  // namespace ua

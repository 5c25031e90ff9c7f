#include "service/signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/text.h"

namespace txg::service {

namespace {

// SHA-1 fetched from the default provider once: a digest named at each
// initialisation is looked up again every time, under the provider store's
// lock that every connection thread would share.
const EVP_MD* Sha1() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md != nullptr ? md : EVP_sha1();
}

}  // namespace

std::string Signature(std::string_view path, std::string_view timestamp, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, Sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, path.data(), path.size()) == 1 &&
            EVP_DigestUpdate(ctx, timestamp.data(), timestamp.size()) == 1 &&
            EVP_DigestUpdate(ctx, key.data(), key.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::string();  // matches no 40-digit signature

  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) text::AppendHexByte(out, digest[i]);
  return out;
}

bool CheckSignature(std::string_view path, std::string_view timestamp, std::string_view signature,
                    std::string_view key) {
  const std::string expected = Signature(path, timestamp, key);
  if (expected.empty() || signature.size() != expected.size()) return false;
  return CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) == 0;
}

bool FreshTimestamp(std::string_view timestamp, int64_t now, int64_t max_age) {
  // Eighteen digits cannot overflow; no clock is that far off.
  if (timestamp.empty() || timestamp.size() > 18) return false;
  int64_t seconds = 0;
  for (char c : timestamp) {
    if (c < '0' || c > '9') return false;
    seconds = seconds * 10 + (c - '0');
  }
  const int64_t age = now - seconds;
  return age <= max_age && -age <= max_age;
}

}  // namespace txg::service

/*
 * Turns bytes into text through libcrypto: digests, keyed digests and random bytes pass through a
 * raw buffer and toHex, while base64Encode writes its characters straight into the result.
 * Failures leave as exceptions, so a returned string is a complete result. A Sha256 starts its
 * context in the constructor, takes any number of updates and gives one hexDigest; finished_
 * rejects calls after that.
 */
#include "base/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <vector>

namespace lumivar {

namespace {

std::string toHex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // High half first: byte 0xAF gives kHex[10] and then kHex[15], so "af".
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 0xF];
  }
  return out;
}

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256: cannot initialise the digest");
  }
}

void Sha256::update(std::string_view bytes) {
  if (finished_) throw std::logic_error("sha256: update after hexDigest");
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("sha256: update failed");
  }
}

std::string Sha256::hexDigest() {
  if (finished_) throw std::logic_error("sha256: hexDigest called twice");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Set before the final step, so that a failure there also leaves the object closed to further
  // calls.
  finished_ = true;
  if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) {
    throw std::runtime_error("sha256: final failed");
  }
  return toHex(md, len);
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256: digest failed");
  }
  return toHex(md, len);
}

std::string hmacSha256Hex(std::string_view key, std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC takes the key length as an int; a longer key is refused before the cast could change its
  // length.
  if (key.size() > INT_MAX ||
      !HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md, &len)) {
    throw std::runtime_error("hmac: digest failed");
  }
  return toHex(md, len);
}

std::string base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length; pieces of a multiple of three bytes
  // encode to texts that simply follow each other.
  constexpr size_t kPiece = size_t{3} << 28;
  // Four characters for each started group of three, plus one for the NUL that EVP_EncodeBlock
  // appends: 4 bytes need 4 * (6 / 3) + 1 = 9. The next piece overwrites the NUL of the one
  // before, and the final resize drops the last.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  size_t used = 0;
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    const size_t n = std::min(kPiece, bytes.size() - at);
    used += static_cast<size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + used),
        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n)));
  }
  out.resize(used);
  return out;
}

std::string randomHex(size_t n) {
  if (n > INT_MAX) throw std::runtime_error("random: too many bytes requested");
  std::vector<unsigned char> buf(n);
  // Zero bytes skip the source and give an empty string.
  if (n > 0 && RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random: the system's random source failed");
  }
  return toHex(buf.data(), n);
}

}  // namespace lumivar

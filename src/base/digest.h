#pragma once
// SHA-256 digests and HMACs, base64 and cryptographic random text (OpenSSL
// libcrypto).
//
// Free functions are thread-safe. A Sha256 object is used by one thread at a
// time; it owns its OpenSSL context and frees it on destruction. Nothing here
// blocks, so there is nothing to time out.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace lumivar {

// The digest as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// HMAC-SHA-256 of bytes under key, as 64 lower-case hexadecimal digits.
std::string hmacSha256Hex(std::string_view key, std::string_view bytes);

// For data that arrives in pieces, such as a file being read.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest of everything given so far; the object may not be updated after.
  std::string hexDigest();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
  bool finished_ = false;
};

// Standard base64 with padding, no line breaks.
std::string base64Encode(std::string_view bytes);

// n bytes from the system's cryptographic random source as 2n lower-case
// hexadecimal digits. Throws std::runtime_error when the source fails.
std::string randomHex(size_t n);

}  // namespace lumivar

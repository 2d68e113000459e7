/*
 * Computes SHA-256 through OpenSSL's EVP interface, with the OpenSSL context kept behind `state_`
 * so that the class definition needs no OpenSSL header. The constructor starts the digest,
 * `update` feeds it and `finish` closes it; the one-call helpers run that sequence on a temporary.
 */
#include "app/support/sha256.hpp"

#include <openssl/evp.h>

#include "app/support/ascii.hpp"

namespace torvi {

struct Sha256::State {
  struct Deleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Deleter> context{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr);
}
// Defaulted here, where `State` is complete, because `unique_ptr` cannot delete an incomplete
// type.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length);
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string sha256_hex(std::string_view bytes) { return lower_hex(sha256(bytes)); }

}  // namespace torvi

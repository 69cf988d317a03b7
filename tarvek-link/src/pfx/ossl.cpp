/*
 * Reads OpenSSL's per-thread error queue as text or as a yes/no answer, and manages the providers
 * of a separate library context. Both queue readers consume what they read, so a failure seen by
 * one is gone for the other.
 */
#include "tarvek-link/src/pfx/ossl.hpp"

#include <openssl/err.h>
#include <openssl/provider.h>

namespace tarvek::link::ossl {

std::string error_text(const std::string& fallback) {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    std::string one;
    if (const char* reason = ERR_reason_error_string(e)) {
      one = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      one = buf;
    }
    // Only the end of the text is compared: reasons A, B, B, A give "A: B: A".
    if (!out.empty()) {
      // The same reason is often pushed by several layers; say it once.
      if (out.size() >= one.size() && out.compare(out.size() - one.size(), one.size(), one) == 0) continue;
      out += ": ";
    }
    out += one;
  }
  return out.empty() ? fallback : out;
}

Pkcs12Context::Pkcs12Context() {
  ctx_ = OSSL_LIB_CTX_new();
  if (!ctx_) return;
  default_ = OSSL_PROVIDER_load(ctx_, "default");
  ERR_clear_error();
}

bool Pkcs12Context::add_legacy() {
  if (!ctx_ || legacy_tried_) return false;
  // Set before the load, so a failed attempt is not repeated either.
  legacy_tried_ = true;
  // A missing legacy module only means that files with old ciphers do not decode.
  legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
  ERR_clear_error();
  return legacy_ != nullptr;
}

Pkcs12Context::~Pkcs12Context() {
  // Providers go before the context they were loaded into.
  if (legacy_) OSSL_PROVIDER_unload(legacy_);
  if (default_) OSSL_PROVIDER_unload(default_);
  if (ctx_) OSSL_LIB_CTX_free(ctx_);
}

bool drain_errors_unsupported() {
  bool unsupported = false;
  unsigned long e;
  // Runs on after a match, so nothing stale remains queued.
  while ((e = ERR_get_error()) != 0) {
    if (ERR_GET_REASON(e) == ERR_R_UNSUPPORTED) unsupported = true;
  }
  return unsupported;
}

}  // namespace tarvek::link::ossl

// Bytes that hold a secret (a key, a password, a PFX file): wiped before their memory is freed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarvek {

void secure_wipe(void* p, std::size_t n);

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<unsigned char> v) : v_(std::move(v)) {}
  SecretBytes(const unsigned char* p, std::size_t n) : v_(p, p + n) {}
  SecretBytes(const SecretBytes& o) : v_(o.v_) {}
  SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) {}
  // The old secret is wiped before the vector assignment can reuse or free its buffer. Without the
  // self test, the wipe would also empty the source.
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) { wipe(); v_ = o.v_; }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) { wipe(); v_ = std::move(o.v_); }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  const unsigned char* data() const { return v_.data(); }
  unsigned char* data() { return v_.data(); }
  std::size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  void resize(std::size_t n) { v_.resize(n); }
  const std::vector<unsigned char>& bytes() const { return v_; }
  // Zeroes the bytes while size() still gives their number, since after clear() it would be 0. An
  // empty vector is skipped because its data() may be null, so wiping twice, as after a move, does
  // no harm.
  void wipe() { if (!v_.empty()) secure_wipe(v_.data(), v_.size()); v_.clear(); }

 private:
  std::vector<unsigned char> v_;
};

}  // namespace tarvek

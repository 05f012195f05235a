#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds), fed incrementally.
#include <cstddef>
#include <cstdint>

namespace quillory {

class SipHash13 {
 public:
  SipHash13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  void update(const void* data, std::size_t size);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // bytes not yet making a full word, little-endian
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace quillory

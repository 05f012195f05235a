/*
 * Computes a keyed 64-bit hash over bytes that may arrive in pieces. Full eight-byte words are
 * mixed into the state at once, and up to seven left-over bytes wait in the tail for the next
 * update. The result depends on the bytes and not on how they were split between calls.
 */
#include "clipboard_poller/siphash.hpp"

#include <cstring>

namespace quillory {

namespace {

// b must lie between 1 and 63: a shift by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// Built byte by byte, so neither alignment nor the machine's byte order matters.
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHash13::compress(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHash13::update(const void* data, std::size_t size) {
  auto* p = static_cast<const std::uint8_t*>(data);
  length_ += size;
  // Fills a started word first: after 3 bytes, an update of 10 uses 5 to complete it and leaves 5
  // in the tail.
  while (size > 0 && ntail_ != 0) {
    tail_ |= static_cast<std::uint64_t>(*p++) << (8 * ntail_);
    --size;
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; size >= 8; p += 8, size -= 8) compress(load_le64(p));
  for (; size > 0; --size) tail_ |= static_cast<std::uint64_t>(*p++) << (8 * ntail_++);
}

std::uint64_t SipHash13::finish() const {
  // Works on copies, so the hash can be fed further afterwards.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The length's low byte takes the top byte, which a tail of at most seven bytes leaves free.
  std::uint64_t b = (length_ << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace quillory

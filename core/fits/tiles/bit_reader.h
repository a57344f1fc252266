// MSB-first bit input by the refill trick: whole bytes are loaded into a 64-bit buffer, so
// that each read is a shift and a mask, and a refill is one 8-byte load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sv {

// Bits past count_ are zero or the stream's own next bits: a refill ORs the same bits in
// again, so it needs no masking.
class BitReader {
 public:
  BitReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  // k <= 32 bits; false past the end.
  [[gnu::always_inline]] bool get(unsigned k, uint32_t& v) {
    if (k == 0) {
      v = 0;
      return true;
    }
    if (count_ < k) refill();
    if (count_ < k) return false;
    v = static_cast<uint32_t>(acc_ >> (64 - k));
    acc_ <<= k;
    count_ -= k;
    return true;
  }
  // The next k <= 32 bits without taking them; false when fewer are left.
  [[gnu::always_inline]] bool peek(unsigned k, uint32_t& v) {
    if (count_ < k) refill();
    if (count_ < k) return false;
    v = static_cast<uint32_t>(acc_ >> (64 - k));
    return true;
  }
  // Takes k bits that peek has shown.
  [[gnu::always_inline]] void skip(unsigned k) {
    acc_ <<= k;
    count_ -= k;
  }
  // Zero bits up to and including the next one bit; runs of any length.
  bool zeros(uint64_t& run) {
    run = 0;
    for (;;) {
      if (count_ == 0) refill();
      if (count_ == 0) return false;
      const unsigned lz = acc_ ? static_cast<unsigned>(__builtin_clzll(acc_)) : 64u;
      if (lz < count_) {
        run += lz;
        acc_ = lz + 1 < 64 ? acc_ << (lz + 1) : 0;
        count_ -= lz + 1;
        return true;
      }
      run += count_;
      acc_ = 0;
      count_ = 0;
    }
  }
  // Value-returning forms: a read past the end gives 0 and sets bad().
  [[gnu::always_inline]] uint32_t take(unsigned k) {
    uint32_t v = 0;
    if (!get(k, v)) bad_ = true;
    return v;
  }
  bool bad() const { return bad_; }

  // A unary count of zeros, a one, then k low bits: (zeros << k) | bits. The usual code is
  // one count-leading-zeros and one shift; long runs and the stream's end take the slow way.
  [[gnu::always_inline]] bool unaryThenBits(unsigned k, uint32_t& v) {
    if (count_ < 32) refill();
    // acc_ | 1: the fake one bit sits at 64, never inside count_ < 64 bits.
    const unsigned lz = static_cast<unsigned>(__builtin_clzll(acc_ | 1));
    const unsigned total = lz + 1 + k;
    if (total < count_) [[likely]] {
      const uint32_t top = static_cast<uint32_t>(acc_ >> (64 - total));  // zeros, one, k bits
      acc_ <<= total;
      count_ -= total;
      v = (lz << k) | (top ^ (1u << k));
      return true;
    }
    uint64_t run = 0;
    uint32_t low = 0;
    if (!zeros(run) || !get(k, low)) return false;
    v = (static_cast<uint32_t>(run) << k) | low;
    return true;
  }
  // Drops the rest of the current byte.
  void alignToByte() {
    const unsigned drop = count_ % 8;
    acc_ = drop ? acc_ << drop : acc_;
    count_ -= drop;
  }
  // After alignToByte: the bytes not read yet.
  const uint8_t* restBytes() const { return p_ + pos_ - count_ / 8; }
  size_t restSize() const { return n_ - pos_ + count_ / 8; }

  // For a decoder's hot loop, which keeps the reader's state in locals (the compiler holds
  // them in registers) and hands it back before it calls a member.
  struct State {
    uint64_t acc;    // the bits held, first at the top
    unsigned count;  // how many
    size_t pos;      // the next byte to load
  };
  State state() const { return {acc_, count_, pos_}; }
  void setState(const State& s) {
    acc_ = s.acc;
    count_ = s.count;
    pos_ = s.pos;
  }
  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  // The whole bytes that fit into acc (count < 64 bits held), from one load at pos; needs
  // pos + 8 <= size().
  [[gnu::always_inline]] static void refillWord(const uint8_t* p, uint64_t& acc, unsigned& count,
                                                size_t& pos) {
    uint64_t w;
    memcpy(&w, p + pos, 8);
    acc |= __builtin_bswap64(w) >> count;
    pos += (63 - count) >> 3;
    count |= 56;  // count + 8 * bytes taken, for count < 64
  }

 private:
  [[gnu::always_inline]] void refill() {
    if (n_ - pos_ >= 8) {
      // Whole bytes that fit, from one load: refillWord's steps on the members, written out
      // (through references to the members the compiler allocates registers worse).
      uint64_t w;
      memcpy(&w, p_ + pos_, 8);
      acc_ |= __builtin_bswap64(w) >> count_;
      pos_ += (63 - count_) >> 3;
      count_ |= 56;  // count_ + 8 * bytes taken, for count_ < 64
      return;
    }
    while (count_ <= 56 && pos_ < n_) {
      acc_ |= uint64_t{p_[pos_++]} << (56 - count_);
      count_ += 8;
    }
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  uint64_t acc_ = 0;
  unsigned count_ = 0;
  bool bad_ = false;
};

}  // namespace sv

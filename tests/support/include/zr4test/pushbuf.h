/* Push-buffer words as the console's graphics processor reads them: method headers (subchannel, first
   method, count, incrementing or not), jumps (new and old style), calls and the return. Plain C, so guest
   programs (gcc -m32 -ffreestanding) write their push buffers with the same encoder as the host tests;
   C++ adds a small builder that collects words. */
#ifndef ZR4TEST_PUSHBUF_H
#define ZR4TEST_PUSHBUF_H

#include <stdint.h>

/* A method header: `count` data words follow, for methods method, method + 4, ... */
static inline uint32_t pb_methods(uint32_t subchannel, uint32_t method, uint32_t count) {
  return ((count & 0x7FFu) << 18) | ((subchannel & 7u) << 13) | (method & 0x1FFCu);
}
/* A non-incrementing header: every one of the `count` data words goes to the same method. */
static inline uint32_t pb_same_method(uint32_t subchannel, uint32_t method, uint32_t count) {
  return 0x40000000u | pb_methods(subchannel, method, count);
}
/* Jump to a push-buffer offset (guest physical address, 4-byte aligned). */
static inline uint32_t pb_jump(uint32_t target) { return (target & 0xFFFFFFFCu) | 1u; }
/* The old-style jump; reaches offsets below 0x20000000 only. */
static inline uint32_t pb_old_jump(uint32_t target) { return 0x20000000u | (target & 0x1FFFFFFCu); }
/* Call a sub-buffer; its return word comes back to the word after the call. One return slot. */
static inline uint32_t pb_call(uint32_t target) { return (target & 0xFFFFFFFCu) | 2u; }
#define PB_RETURN 0x00020000u

#ifdef __cplusplus
#include <initializer_list>
#include <vector>

namespace zr4test {

// Collects push-buffer words; `at` is the offset the first word will have, so jumps and calls inside the
// buffer can name their targets with here().
class PushBuffer {
public:
    explicit PushBuffer(uint32_t at) : at_(at) {}
    PushBuffer& methods(uint32_t subchannel, uint32_t method, std::initializer_list<uint32_t> data) {
        words_.push_back(pb_methods(subchannel, method, uint32_t(data.size())));
        words_.insert(words_.end(), data);
        return *this;
    }
    // Subchannel 0, the 3D class.
    PushBuffer& m(uint32_t method, std::initializer_list<uint32_t> data) { return methods(0, method, data); }
    PushBuffer& same(uint32_t subchannel, uint32_t method, std::initializer_list<uint32_t> data) {
        words_.push_back(pb_same_method(subchannel, method, uint32_t(data.size())));
        words_.insert(words_.end(), data);
        return *this;
    }
    PushBuffer& jump(uint32_t target) { return word(pb_jump(target)); }
    PushBuffer& old_jump(uint32_t target) { return word(pb_old_jump(target)); }
    PushBuffer& call(uint32_t target) { return word(pb_call(target)); }
    PushBuffer& ret() { return word(PB_RETURN); }
    PushBuffer& word(uint32_t w) {
        words_.push_back(w);
        return *this;
    }
    // The offset of the next word.
    uint32_t here() const { return at_ + 4 * uint32_t(words_.size()); }
    uint32_t start() const { return at_; }
    const std::vector<uint32_t>& words() const { return words_; }

private:
    uint32_t at_;
    std::vector<uint32_t> words_;
};

}  // namespace zr4test
#endif

#endif

// Discovery over random bytes: whatever the image holds, the driver finishes and its Program keeps
// the promises the lifter relies on.
#include <gtest/gtest.h>

#include <random>

#include "discover/decoding.h"
#include "discover/driver.h"
#include "guest_fixture.h"
#include "switches_image.h"

namespace tarvex {
namespace {

using testing_support::GuestImage;
using testing_support::section;

// bad_decodes must be strictly ascending, thus sorted and free of duplicates. Each function is
// keyed by its entry and has a block there; instructions start at the block's start, touch, and
// decode again to the same length.
void expect_program_invariants(const GuestImageView& view, const Program& p) {
    for (size_t i = 1; i < p.bad_decodes.size(); ++i) ASSERT_LT(p.bad_decodes[i - 1], p.bad_decodes[i]);
    for (const auto& [entry, function] : p.functions) {
        const Function& fn = function;
        ASSERT_EQ(fn.entry, entry);
        ASSERT_EQ(fn.blocks.count(entry), 1u);
        auto is_block = [&](uint32_t a) { return fn.blocks.count(a) == 1; };
        for (const auto& [start, block] : fn.blocks) {
            ASSERT_EQ(block.start, start);
            if (!block.instructions.empty()) ASSERT_EQ(block.instructions.front().address, start);
            for (size_t i = 0; i < block.instructions.size(); ++i) {
                const DecodedInstruction& d = block.instructions[i];
                if (i > 0) ASSERT_EQ(d.address, block.instructions[i - 1].following());
                // Decoding again from the view checks that each stored instruction matches the
                // image bytes now.
                auto again = decode_at(view, d.address);
                ASSERT_TRUE(again.has_value());
                ASSERT_EQ(again->length, d.length);
            }
            const BlockEnd& e = block.end;
            switch (e.kind) {
                case BlockEnd::Kind::FallThrough:
                case BlockEnd::Kind::Jump: ASSERT_TRUE(is_block(e.target)); break;
                case BlockEnd::Kind::Branch:
                    ASSERT_TRUE(is_block(e.target));
                    ASSERT_TRUE(is_block(e.fallthrough));
                    break;
                case BlockEnd::Kind::JumpTable:
                    for (uint32_t t : e.targets) ASSERT_TRUE(is_block(t));
                    break;
                // A tail jump must name a function that the program itself holds.
                case BlockEnd::Kind::TailJump: ASSERT_EQ(p.functions.count(e.target), 1u); break;
                case BlockEnd::Kind::Stop: break;
                // Any kind not listed above must carry at least one instruction; Stop blocks may
                // be empty, as failed decodes are.
                default: ASSERT_FALSE(block.instructions.empty()); break;
            }
        }
    }
}

// Six fixed seeds keep the random images reproducible, so a failing seed can be rerun and is
// reported by SCOPED_TRACE.
TEST(RandomImages, DiscoveryFinishesAndKeepsItsPromises) {
    constexpr uint32_t kBase = 0x10000;
    constexpr uint32_t kCode = 0x11000, kCodeSize = 0x8000, kData = kCode + kCodeSize, kDataSize = 0x2000;
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Covers the image from its base to the end of data, headers included, all filled with
        // random bytes.
        std::vector<unsigned char> bytes(kData + kDataSize - kBase);
        for (auto& b : bytes) b = static_cast<unsigned char>(rng());
        // Plant runs of pointers into code in the data section, as function tables would be.
        for (uint32_t off = kData - kBase; off + 16 <= bytes.size(); off += 64) {
            for (int k = 0; k < 3; ++k) {
                const uint32_t target = static_cast<uint32_t>(kCode + rng() % kCodeSize);
                for (int j = 0; j < 4; ++j) bytes[off + 4 * k + j] = static_cast<unsigned char>(target >> (8 * j));
            }
        }
        // The entry point is a random address in code, so discovery may start mid-instruction.
        GuestImage image{bytes, kBase, {section(".text", kCode, kCode + kCodeSize), section("DATA", kData, kData + kDataSize)},
                         static_cast<uint32_t>(kCode + rng() % kCodeSize)};
        // With two ordinals the import range is kData to kData + 12, so the extra entry at kData +
        // 4 falls inside it.
        image.xbe.kernel_thunk = kData;
        image.xbe.kernel_ordinals = {1, 2};
        const Program p = discover_to_fixpoint(image.view(), {kCode, kData + 4}, {kBase - 4}, {kCode + 10});
        // The entry point, kCode, kData + 4 and the hint kCode + 10 are four distinct addresses,
        // hence at least four functions.
        ASSERT_GE(p.functions.size(), 4u);  // the entry point, the extra entries and the hint
        expect_program_invariants(image.view(), p);
    }
}

// The unmutated image is the baseline: from dispatch and offset_switch, act and other are found as
// well, with no bad decodes.
TEST(RandomImages, MutatedCompiledCode) {
    using namespace switches_image;
    const std::vector<zr4::XbeSection> sections{section(".text", image_text_start, image_text_end),
                                                section(".rodata", image_rodata_start, image_rodata_end)};
    {
        GuestImage image{kImage, kBase, sections, dispatch};
        const Program p = discover_to_fixpoint(image.view(), {offset_switch}, {}, {});
        expect_program_invariants(image.view(), p);
        for (uint32_t f : {dispatch, offset_switch, act, other}) EXPECT_EQ(p.functions.count(f), 1u);
        EXPECT_TRUE(p.bad_decodes.empty());
    }
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::vector<unsigned char> bytes(kImage, kImage + sizeof kImage);
        const uint32_t text_size = image_text_end - image_text_start;
        // Each of 20 seeds overwrites 24 random bytes of .text, shifted by kBase into the buffer;
        // only the invariants must then hold.
        for (int k = 0; k < 24; ++k) bytes[image_text_start - kBase + rng() % text_size] = static_cast<unsigned char>(rng());
        GuestImage image{bytes, kBase, sections, dispatch};
        const Program p = discover_to_fixpoint(image.view(), {offset_switch}, {}, {});
        expect_program_invariants(image.view(), p);
    }
}

}  // namespace
}  // namespace tarvex

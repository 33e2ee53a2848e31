// The kernel-service test world's game folder: both disc kinds open through the runtime's reader and
// hold the files given, beside an empty data folder; everything goes with the object.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "zr4rt/config.hpp"
#include "zr4rt/reader.h"
#include "zr4test/kernel_world.hpp"
#include "zr4test/xbe_writer.h"

namespace {

// Each disc kind is built inside an inner scope. The folder's root path is kept so that, once the
// object is destroyed, the test can check the root is gone.
TEST(KernelWorld, GameFolderDiscOpensThroughTheReaderBesideAnEmptyDataFolder) {
    const std::vector<zr4test::DiscFileSpec> files = {{"default.xbe", zr4test::write_xbe(zr4test::XbeSpec{})},
                                                      {"media/a.txt", {'h', 'i', '!'}}};
    for (auto kind : {kworld::GameFolder::Disc::Folder, kworld::GameFolder::Disc::Image}) {
        std::filesystem::path root;
        {
            kworld::GameFolder game(files, kind, zr4test::kRedumpOffsets[1]);
            root = game.root();
            char err[256] = {};
            // On failure, err receives a message of at most sizeof err bytes.
            Zr4Disc* disc = zr4_disc_open(game.disc().c_str(), err, sizeof err);
            ASSERT_NE(disc, nullptr) << err;
            char text[8] = {};
            // The file was given as "media/a.txt" and is read back as "MEDIA\a.txt". The read asks
            // for 8 bytes but gets 3, the file's length, and the zeroed buffer stays
            // NUL-terminated for the string check.
            EXPECT_EQ(zr4_disc_read(disc, "MEDIA\\a.txt", 0, text, sizeof text), 3);
            EXPECT_STREQ(text, "hi!");
            zr4_disc_close(disc);
            EXPECT_TRUE(std::filesystem::is_empty(game.data_dir()));
            EXPECT_NE(game.disc(), game.data_dir());
            // After this call, the runtime configuration must point at this folder's data
            // directory.
            game.use_as_runtime_data_dir();
            EXPECT_EQ(zr4rt::config().data_dir, game.data_dir());
        }
        EXPECT_FALSE(std::filesystem::exists(root));
    }
}

TEST(KernelWorld, RecordWritersLayOutTheGuestStructures) {
    const uint32_t s = kworld::ansi_string("abc");
    // The string record holds a 16-bit length, a 16-bit maximum of length+1 (3 and 4 for "abc"),
    // and a guest pointer to the text at +4.
    EXPECT_EQ(M16(s), 3);
    EXPECT_EQ(M16(s + 2), 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(zr4_mem + M32(s + 4))), "abc");
    // The name pointer sits at +4 of the attributes record, and it points to a string record whose
    // length is 17, the character count of "\Device\Harddisk0".
    const uint32_t oa = kworld::object_attributes("\\Device\\Harddisk0");
    EXPECT_EQ(M32(oa), 0u);
    EXPECT_EQ(M16(M32(oa + 4)), 17);
    const uint32_t io = kworld::io_status_block(0x103, 7);
    EXPECT_EQ(kworld::read_io_status(io).status, 0x103u);
    EXPECT_EQ(kworld::read_io_status(io).information, 7u);
    const uint32_t li = kworld::large_integer(-10000);
    // The value must be 8-byte aligned. -10000 is 0xFFFFFFFFFFFFD8F0 in two's complement, stored
    // low word first.
    EXPECT_EQ(li % 8, 0u);
    EXPECT_EQ(M32(li), 0xFFFFD8F0u);
    EXPECT_EQ(M32(li + 4), 0xFFFFFFFFu);
    EXPECT_EQ(kworld::read_large_integer(li), -10000);
}

}  // namespace

// A guest program of our own, recompiled by tarvex, built by scripts/build-game and run by zr4-run: it
// prints through DbgPrint, hashes and encrypts through the crypto exports, reaches the display-mode
// milestone and quits through the firmware return.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level triple-DES call is the simplest oracle
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_files.hpp"
#include "zr4test/guest_game.hpp"

namespace {

// libcrypto's DES calls take mutable 8-byte arrays.
void des_schedule(const uint8_t* key, DES_key_schedule* schedule) {
    DES_cblock k;
    std::memcpy(k, key, 8);
    // The unchecked form skips the parity and weak-key checks, so the ASCII key bytes are used
    // just as the guest passes them.
    DES_set_key_unchecked(&k, schedule);
}


// Shares one built guest program and scratch directory across its tests through static pointers,
// while each test keeps its own copy of the run log.
class PlatformGame : public ::testing::Test {
protected:
    // One build for every test of the suite.
    static void SetUpTestSuite() {
        dir_ = new zr4test::ScratchDir();
        game_ = new zr4test::GuestGame(dir_->path());
        // The ISO and XBE paths come from test_files.hpp, and each play call runs the same ISO.
        game_->build({.iso = PLATFORM_GAME_ISO, .xbe = PLATFORM_GAME_XBE, .name = "services program"});
    }
    static void TearDownTestSuite() {
        // The game is deleted before the scratch directory whose path it was built in, and both
        // pointers are reset to null.
        delete game_;
        game_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }

    // Writes the settings file before each run and points XDG_CONFIG_HOME at the scratch config
    // directory; the Italian language is why the guest's language query is expected to report 6.
    // extra holds zr4-run options such as --stop-at.
    zr4test::Outcome play(std::vector<std::string> extra) {
        std::filesystem::create_directories(dir_->path() / "config/zr4-native");
        std::ofstream(dir_->path() / "config/zr4-native/settings.toml") << "[game]\nlanguage = \"it\"\n";
        const zr4test::Outcome result = game_->play(PLATFORM_GAME_ISO, {"XDG_CONFIG_HOME=" + (*dir_ / "config")}, extra);
        // The log is copied after the run, so logged() searches only this test's run.
        log_ = game_->log();
        return result;
    }
    bool logged(const std::string& text) const { return log_.find(text) != std::string::npos; }

    static zr4test::ScratchDir* dir_;
    static zr4test::GuestGame* game_;
    std::string log_;
};

zr4test::ScratchDir* PlatformGame::dir_ = nullptr;
zr4test::GuestGame* PlatformGame::game_ = nullptr;

// Builds the line the guest should print: the triple-DES CBC encryption of the message's first two
// 8-byte blocks under the guest's key and starting vector, then the hex of the 4-byte remainder,
// which the export leaves unencrypted.
std::string triple_des_cbc_hex() {
    DES_key_schedule ks[3];
    const auto* key = reinterpret_cast<const uint8_t*>("0123456789abcdefFEDCBA98");
    // The 24-byte key string splits into three 8-byte keys, the same bytes the guest hands to
    // XcKeyTable.
    for (int i = 0; i < 3; ++i) des_schedule(key + 8 * i, &ks[i]);
    unsigned char out[16];
    DES_cblock iv = {1, 2, 3, 4, 5, 6, 7, 8};
    DES_ede3_cbc_encrypt(reinterpret_cast<const unsigned char*>("sixteen byte msg"), out, 16, &ks[0], &ks[1], &ks[2],
                         &iv, DES_ENCRYPT);
    char hex[33];
    // Each snprintf writes two digits and a NUL that the next call overwrites, so 33 bytes hold
    // the 32 digits and the final NUL.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", out[i]);
    return std::string(hex) + "7461696c";  // the tail, "tail", is not a whole block
}

TEST_F(PlatformGame, PrintsHashesEncryptsAndQuitsThroughTheFirmware) {
    const zr4test::Outcome run = play({});
    EXPECT_EQ(run.exit_code, 0) << run.err << log_;
    for (const std::string& line : {
             // The version comes from the XboxKrnlVersion data export and the disk name from
             // HalDiskModelNumber, which the guest prints through %u and %Z.
             std::string("DbgPrint: services: kernel 1.0.5838.1, disk ZR4-NATIVE VIRTUAL DISK\n"),
             std::string("DbgPrint: services: sha1 a9993e364706816aba3e25717850c26c9cd0d89d\n"),
             std::string("DbgPrint: services: rc4 bbf316e8d940af0ad3\n"),
             "DbgPrint: services: 3des-cbc " + triple_des_cbc_hex() + "\n",
             std::string("DbgPrint: services: back sixteen byte msg\n"),
             std::string("DbgPrint: services: language 6 type 4 length 4 status 0x00000000\n"),
             std::string("milestone: AvSetDisplayMode(mode=0x00000003, format=0x12, pitch=2560, fb=0x83c00000)\n"),
             std::string("DbgPrint: services: after the display mode\n"),
             std::string("HalReturnToFirmware(Halt): the game quit\n"),
         })
        EXPECT_TRUE(logged(line)) << line << log_;
    // Nothing the guest does after HalReturnToFirmware may run.
    EXPECT_FALSE(logged("still running")) << log_;
    // The quit is also reported on stderr, with the zr4-run prefix.
    EXPECT_NE(run.err.find("zr4-run: HalReturnToFirmware(Halt): the game quit\n"), std::string::npos) << run.err;
}

TEST_F(PlatformGame, StopAtDisplayModeEndsTheRunAtTheMilestone) {
    // With --stop-at display-mode the milestone ends the run with exit code 0 and is reported on
    // stderr.
    const zr4test::Outcome run = play({"--stop-at", "display-mode"});
    EXPECT_EQ(run.exit_code, 0) << run.err << log_;
    EXPECT_NE(run.err.find("zr4-run: milestone: AvSetDisplayMode(mode=0x00000003, format=0x12, pitch=2560, "
                           "fb=0x83c00000)\n"),
              std::string::npos)
        << run.err;
    // The run got as far as the language query just before the display mode call, but no further.
    EXPECT_TRUE(logged("DbgPrint: services: language 6")) << log_;
    EXPECT_FALSE(logged("after the display mode")) << log_;
    EXPECT_FALSE(logged("HalReturnToFirmware")) << log_;
}

}  // namespace

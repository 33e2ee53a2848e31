// Device registers under zr4-run: guest C programs recompiled by tarvex, built by scripts/build-game and run
// headless; their interrupt routines are reached through the real interrupt path.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_files.hpp"
#include "zr4test/guest_game.hpp"

namespace {

using zr4test::Outcome;
using zr4test::read_text;
using zr4test::ScratchDir;

// Each test gets a fresh scratch directory and a GuestGame rooted in it; log_ keeps the run log of
// the last play or finish, and printed() reads numbers from it.
class DeviceRun : public ::testing::Test {
protected:
    // tarvex lift (with the routines only reached as data named in the profile) and scripts/build-game.
    std::string build(const std::string& iso, const std::string& xbe, const std::string& elf,
                      const std::vector<std::string>& routines) {
        std::string entries;
        // Joins the symbol addresses with ", ", so {"a", "b"} gives "<addr a>, <addr b>" inside
        // the extra_entries list; an empty routine list gives "extra_entries = []".
        for (const std::string& r : routines) entries += (entries.empty() ? "" : ", ") + symbol(elf, r);
        game_.build({.iso = iso, .xbe = xbe, .name = "device program",
                     .profile_extra = "extra_entries = [" + entries + "]\n"});
        return game_.library();
    }

    // A missing symbol is a non-fatal failure: the test goes on and "0" keeps the profile line
    // well-formed.
    std::string symbol(const std::string& elf, const std::string& name) {
        const auto address = zr4test::elf_symbol(elf, name);
        if (address) return zr4test::hex_address(*address);
        ADD_FAILURE() << name << " not in " << elf;
        return "0";
    }

    pid_t start(const std::string& iso) { return game_.start(iso); }
    Outcome play(const std::string& iso) {
        // The log is copied into log_ after every play, so both printed() and the failure messages
        // see this run's output.
        Outcome o = game_.play(iso);
        log_ = game_.log();
        return o;
    }
    std::string log_path() const { return game_.log_path(); }

    // The number a debug-print line "DbgPrint: <prefix><number>" carries, -1 when absent.
    long printed(const std::string& prefix) const { return zr4test::printed_number(log_, prefix); }

    ScratchDir dir_;
    // game_ is built from dir_.path(), so dir_ must stay declared above it: members are
    // constructed in declaration order.
    zr4test::GuestGame game_{dir_.path()};
    std::string log_;
};

TEST_F(DeviceRun, VerticalBlankInterruptsAboutSixtyASecondOnlyWithTheMasterEnable) {
    build(VBLANK_ISO, VBLANK_XBE, VBLANK_ELF, {"on_gpu"});
    Outcome o = play(VBLANK_ISO);
    EXPECT_EQ(o.exit_code, 0) << o.err << log_;
    EXPECT_EQ(printed("vblank: connected "), 1) << log_;
    EXPECT_EQ(printed("vblank: without the master enable "), 0) << log_;
    const long in_two_seconds = printed("vblank: in two seconds ");
    // At 60 blanks a second, two seconds make about 120; the 80..160 window allows for a slow
    // start and scheduling jitter.
    EXPECT_GE(in_two_seconds, 80) << log_;
    EXPECT_LE(in_two_seconds, 160) << log_;
    EXPECT_NE(log_.find("hw: first vblank interrupt raised"), std::string::npos);
}

TEST_F(DeviceRun, Ac97ChannelInterruptsAtTheDescriptorRate) {
    build(AC97_ISO, AC97_XBE, AC97_ELF, {"on_ac97"});
    Outcome o = play(AC97_ISO);
    EXPECT_EQ(o.exit_code, 0) << o.err << log_;
    EXPECT_EQ(printed("ac97: connected "), 1) << log_;
    // A reset channel reads status 1, the halted bit, before the guest starts it.
    EXPECT_EQ(printed("ac97: status after reset "), 1) << log_;
    // 20 ms buffers: 50 a second.
    const long completions = printed("ac97: completions in one second ");
    // 20 ms buffers give 50 a second; the lower bound leaves room for the first buffer and a slow
    // start.
    EXPECT_GE(completions, 30) << log_;
    EXPECT_LE(completions, 60) << log_;
    // The guest cleared the run bit before this print, so the halted bit reads 1.
    EXPECT_EQ(printed("ac97: halted "), 1) << log_;
    EXPECT_NE(log_.find("ac97: channel 0 started"), std::string::npos);
    EXPECT_NE(log_.find("ac97: 1 buffer interrupts"), std::string::npos);
}

// A relay on 127.0.0.1 that learns each player's address from its hello (the token names the player's
// virtual address) and forwards frames to the player, or every other player, their destination names.
class ForwardingRelay {
public:
    // Binding to port 0 on loopback lets the kernel pick a free port; getsockname reads it back
    // for the players' server variable. The thread starts last, once fd_ and port_ are set.
    explicit ForwardingRelay(std::map<uint64_t, uint32_t> players) : players_(std::move(players)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~ForwardingRelay() {
        // The loop sees stop_ within one 100 ms poll timeout, so the join waits at most about that
        // long.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    // forwarded_ is atomic because the relay thread counts while the test thread reads.
    int forwarded() const { return forwarded_; }

private:
    void loop() {
        uint8_t buf[2048];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Layout as read here: "ZR4R", version byte 1 at offset 4, kind at 5 (1 is hello), an
            // 8-byte token at 8, a 4-byte destination at 16 and the payload from 24. Anything
            // shorter than 24 bytes is dropped.
            if (n < 24 || std::memcmp(buf, "ZR4R", 4) != 0 || buf[4] != 1) continue;
            uint64_t token = 0;
            // The token is big-endian: bytes 00 00 00 00 00 00 00 A1 give 0xA1.
            for (int i = 8; i < 16; ++i) token = token << 8 | buf[i];
            const auto player = players_.find(token);
            // A token not in players_ gets no answer and no forwarding.
            if (player == players_.end()) continue;
            if (buf[5] == 1) {  // hello: remember where the player is and answer
                // A repeated hello replaces the remembered address, so a player that moves ports
                // keeps receiving.
                where_[player->second] = from;
                // The answer is a bare 20-byte header: "ZR4R", version 1 and zeros.
                uint8_t answer[20] = {'Z', 'R', '4', 'R', 1};
                sendto(fd_, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), len);
                continue;
            }
            // The destination is big-endian too; 0xFFFFFFFF means every other player.
            const uint32_t to = uint32_t(buf[16]) << 24 | uint32_t(buf[17]) << 16 | uint32_t(buf[18]) << 8 | buf[19];
            uint8_t out[2048] = {'Z', 'R', '4', 'R', 1};
            // The outgoing header is 20 bytes against 24 incoming, so the frame sent is n - 4
            // bytes; a 24-byte frame goes out as the header alone.
            std::memcpy(out + 20, buf + 24, size_t(n) - 24);
            for (const auto& [vaddr, address] : where_) {
                // The sender never gets its own frame, and a player that has not said hello is not
                // in where_ and gets nothing.
                if (vaddr == player->second || (to != 0xFFFFFFFFu && to != vaddr)) continue;
                sendto(fd_, out, size_t(n) - 4, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
                ++forwarded_;
            }
        }
    }
    // players_ maps token to virtual address; where_ is written and read only on the relay thread.
    std::map<uint64_t, uint32_t> players_;
    std::map<uint32_t, sockaddr_in> where_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> forwarded_{0};
    std::thread thread_;
};

TEST_F(DeviceRun, TwoPlayersExchangeFramesThroughTheRelay) {
    const std::string game = build(NIC_ISO, NIC_XBE, NIC_ELF, {"on_nic"});
    ForwardingRelay relay({{0xA1, 0x0A000001u}, {0xA2, 0x0A000002u}});
    struct Player {
        std::string name, token, vaddr;
        pid_t pid = -1;
    };
    // Tokens are 16 hex digits; p2's uses upper-case digits, while the relay looks tokens up by
    // their numeric value.
    Player players[] = {{"p1", "00000000000000a1", "10.0.0.1"}, {"p2", "00000000000000A2", "10.0.0.2"}};
    // Both players are spawned before either is finished, so they run at the same time and can
    // exchange frames.
    for (Player& p : players) {
        const std::string dir = (dir_.path() / p.name).string();
        std::filesystem::create_directories(dir);
        p.pid = zr4test::spawn(zr4test::zr4_run_command(NIC_ISO, game, dir + "/data", dir + "/run.log"),
                      {"ZR4_HEADLESS=1", "ZR4_NET_SERVER=127.0.0.1:" + std::to_string(relay.port()),
                       "ZR4_NET_TOKEN=" + p.token, "ZR4_NET_VADDR=" + p.vaddr},
                      dir);
    }
    for (Player& p : players) {
        const std::string dir = (dir_.path() / p.name).string();
        // Each player is finished in turn, and log_ is replaced by that player's own log so
        // printed() reads the right run.
        Outcome o = zr4test::finish(p.pid, dir);
        log_ = read_text(dir + "/run.log");
        SCOPED_TRACE(p.name);
        EXPECT_EQ(o.exit_code, 0) << o.err << log_;
        EXPECT_NE(log_.find("net: online play through 127.0.0.1:"), std::string::npos) << log_;
        EXPECT_NE(log_.find("net: the relay answered (this player is " + p.vaddr + ")"), std::string::npos) << log_;
        EXPECT_EQ(printed("nic: connected "), 1) << log_;
        EXPECT_EQ(printed("nic: unicast seen "), 1) << log_;
        EXPECT_EQ(printed("nic: broadcast seen "), 1) << log_;
        EXPECT_EQ(printed("nic: malformed "), 0) << log_;
        EXPECT_EQ(printed("nic: interrupts seen "), 1) << log_;
        EXPECT_EQ(log_.find(p.token), std::string::npos);  // the token is never logged
    }
    EXPECT_GT(relay.forwarded(), 0);
}

TEST_F(DeviceRun, OfflineCardSendsNothingAndSeesNothing) {
    build(NIC_ISO, NIC_XBE, NIC_ELF, {"on_nic"});
    Outcome o = play(NIC_ISO);
    EXPECT_EQ(o.exit_code, 0) << o.err << log_;
    EXPECT_EQ(printed("nic: unicast seen "), 0) << log_;
    EXPECT_EQ(printed("nic: broadcast seen "), 0) << log_;
    EXPECT_EQ(log_.find("net: online play"), std::string::npos) << log_;
}

// The guest's MXCSR is the unit's while its code runs; a device store hands over to runtime code that
// computes (its log lines, the mixer), which must see neither the guest's words nor leave its flags there.
TEST_F(DeviceRun, DeviceStoresKeepTheGuestMxcsrAndNeverTrapOnWhatTheGuestUnmasked) {
    build(FP_STATE_ISO, FP_STATE_XBE, FP_STATE_ELF, {});
    Outcome o = play(FP_STATE_ISO);
    EXPECT_EQ(o.exit_code, 0) << o.err << log_;
    // 0x1F80 is MXCSR with every exception masked; 0x0F80 differs only in the precision mask bit.
    EXPECT_EQ(printed("fp: mxcsr after a kick-off "), 0x1F80) << log_;
    EXPECT_EQ(printed("fp: mixer started with the precision exception unmasked "), 1) << log_;
    EXPECT_EQ(printed("fp: mxcsr after a kick-off with the precision exception unmasked "), 0x0F80) << log_;
}

TEST_F(DeviceRun, IdleProgramRunsPastTheFirstStatisticsAndDumpsWaitsOnSigusr1) {
    build(IDLE_ISO, IDLE_XBE, IDLE_ELF, {});
    const pid_t pid = start(IDLE_ISO);
    // Once the guest waits, ask for the wait-state dump.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The log is polled every 20 ms for up to 20 s; if the line never comes, the signal is still
    // sent and the later checks fail.
    while (read_text(log_path()).find("DbgPrint: idle: waiting") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The extra 200 ms lets the guest actually block in its wait before the dump is asked for.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGUSR1);
    Outcome o = game_.finish(pid);
    log_ = game_.log();
    EXPECT_EQ(o.exit_code, 0) << o.err << log_;
    EXPECT_NE(log_.find("DbgPrint: idle: done"), std::string::npos) << log_;
    // Nothing maps the game's own counter in this program: the line shows 0.
    EXPECT_NE(log_.find("stats: 0 vblanks, 0 GPU kick-offs, 0 methods; D3D's vblank count 0"), std::string::npos)
        << log_;
    const size_t dump = log_.find(" objects with blocked waiters");
    EXPECT_NE(dump, std::string::npos) << log_;
    // The dump must come before "idle: done", that is, while the guest was still waiting.
    EXPECT_LT(dump, log_.find("DbgPrint: idle: done"));
}

}  // namespace

// A game folder brought up as the guest file namespace: the disc opened through the reader interface,
// fs::init run on the data folder beside it. Namespace state is process-wide, so each test makes its own.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zr4rt/fs.hpp"
#include "zr4rt/reader.h"
#include "zr4test/kernel_world.hpp"

namespace fsworld {

inline std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Takes every descriptor the process may still open, the limit lowered first so that there are few:
// until it goes, opendir and open fail with EMFILE while calls that need no descriptor still work. For
// a child process, whose lowered limit dies with it.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 256) {
            limit.rlim_cur = 256;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (int fd; (fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) >= 0;) held_.push_back(fd);
    }
    ~NoFreeDescriptors() {
        for (int fd : held_) close(fd);
    }
    // Whether listing the folder now fails for want of a descriptor, as the test needs it to (says so when
    // not, so that a test that cannot make the failure does not pass without testing anything).
    bool stops_listing(const std::string& folder) const {
        errno = 0;
        DIR* probe = opendir(folder.c_str());
        if (probe == nullptr && errno == EMFILE) return true;
        if (probe != nullptr) closedir(probe);
        std::printf("descriptors were not used up\n");
        return false;
    }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

private:
    std::vector<int> held_;
};

class Namespace {
public:
    // with_disc false: fs::init gets no disc handle.
    explicit Namespace(const std::vector<zr4test::DiscFileSpec>& files,
                       kworld::GameFolder::Disc kind = kworld::GameFolder::Disc::Image, bool with_disc = true)
        : folder_(files, kind) {
        kworld::init_runtime();
        if (with_disc) {
            char error[512] = {};
            disc_ = zr4_disc_open(folder_.disc().c_str(), error, sizeof error);
            if (disc_ == nullptr) throw std::runtime_error(error);
        }
        folder_.use_as_runtime_data_dir();
        zr4rt::fs::init(disc_, folder_.data_dir());
    }
    ~Namespace() {
        zr4rt::fs::init(nullptr, folder_.data_dir());
        zr4_disc_close(disc_);
    }
    std::string data(const std::string& relative = "") const {
        return relative.empty() ? folder_.data_dir() : folder_.data_dir() + "/" + relative;
    }
    const kworld::GameFolder& folder() const { return folder_; }

private:
    kworld::GameFolder folder_;
    Zr4Disc* disc_ = nullptr;
};

}  // namespace fsworld

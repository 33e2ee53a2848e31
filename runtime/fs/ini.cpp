// The player's blood and detail settings written into the game's own configuration files: override
// copies of the disc's System/Default.ini and System/DefUser.ini at start, and the same edits on any
// .ini file the game opens for update on the hard disk.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "fs/file_objects.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/settings.hpp"

namespace zr4rt::fs {
namespace {

// Marks an override file as the runtime's own, so a file the player put there is never replaced.
const std::string kMarker = "; zr4-native: the disc's file with the [gore] blood setting applied\r\n";

struct Edit {
    const char* section;
    const char* key;
    const char* values[3];  // blood normal, more, max; or detail normal, max, unused
    bool detail;
};

const Edit kEdits[] = {
    {"[Engine.GameInfo]", "bLowGore", {"False", "False", "False"}, false},
    {"[Engine.GameInfo]", "bVeryLowGore", {"False", "False", "False"}, false},
    {"[Engine.GameInfo]", "GoreLevel", {"0", "0", "0"}, false},
    {"[QXGameplay.QXPlayerController]", "bScreenBlood_1p", {"True", "True", "True"}, false},
    {"[QXGameplay.QXPlayerController]", "bScreenBlood_3p", {"True", "True", "True"}, false},
    {"[QXGameplay.QXPlayerController]", "ScreenBloodTime", {"0.2", "0.5", "0.9"}, false},
    {"[QXGameplay.QXPlayerController]", "NextScreenBloodTime", {"1.0", "0.5", "0.25"}, false},
    {"[Engine.LevelInfo]", "DecalStayScale", {"1.0", "4.0", "10.0"}, false},
    {"[XboxDrv.XboxClient]", "TextureDetailTerrain", {"Normal", "UltraHigh"}, true},
    {"[XboxDrv.XboxClient]", "TextureDetailWeaponSkin", {"Normal", "UltraHigh"}, true},
    {"[XboxDrv.XboxClient]", "TextureDetailPlayerSkin", {"Normal", "UltraHigh"}, true},
    {"[XboxDrv.XboxClient]", "TextureDetailWorld", {"Normal", "UltraHigh"}, true},
    {"[XboxDrv.XboxClient]", "TextureDetailRenderMap", {"Normal", "UltraHigh"}, true},
    {"[XboxDrv.XboxClient]", "TextureDetailInterface", {"High", "UltraHigh"}, true},
    {"[XboxDrv.XboxClient]", "MinDesiredFrameRate", {"30.000000", "0.000000"}, true},
};

// 0, 1, 2 for normal, more, max; -1 for any other value (nothing is patched then).
int blood_index(const std::string& blood) {
    if (blood == "normal") return 0;
    if (blood == "more") return 1;
    if (blood == "max") return 2;
    return -1;
}

bool key_matches(const std::string& line, const std::string& key) {
    if (line.size() <= key.size() || line[key.size()] != '=') return false;
    for (size_t i = 0; i < key.size(); ++i) {
        char a = line[i], b = key[i];
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

bool read_whole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // Not `<< in.rdbuf()`: that copy ends at a read error as at the end of the file and marks only the
    // stream copied into, so a file cut short by a failing disk would pass for the whole file (and a
    // patch would write the cut text back over it). A read marks this stream as bad.
    out.clear();
    char chunk[8192];
    do {
        in.read(chunk, sizeof chunk);
        out.append(chunk, size_t(in.gcount()));
    } while (in);
    return !in.bad();
}

}  // namespace

std::string patch_ini_text(const std::string& text, const std::string& blood, bool& changed) {
    return patch_ini_text(text, blood, settings().model_detail, changed);
}

std::string patch_ini_text(const std::string& text, const std::string& blood, const std::string& model_detail,
                           bool& changed) {
    changed = false;
    const int level = blood_index(blood);
    if (level < 0) return text;
    const int detail = model_detail == "max" ? 1 : 0;
    const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    for (const Edit& edit : kEdits) {
        size_t header = 0;
        while (header < lines.size() && lines[header] != edit.section) ++header;
        if (header == lines.size()) continue;
        size_t body_end = header + 1;
        while (body_end < lines.size() && (lines[body_end].empty() || lines[body_end][0] != '[')) ++body_end;
        const std::string key = edit.key;
        const std::string wanted = key + "=" + edit.values[edit.detail ? detail : level];
        bool matched = false;
        size_t last_non_empty = header;
        for (size_t i = header + 1; i < body_end; ++i) {
            if (!lines[i].empty()) last_non_empty = i;
            if (!key_matches(lines[i], key)) continue;
            matched = true;
            if (lines[i] != wanted) {
                lines[i] = wanted;
                changed = true;
            }
        }
        if (!matched) {
            lines.insert(lines.begin() + long(last_non_empty + 1), wanted);
            changed = true;
        }
    }
    if (!changed) return text;
    std::string out;
    for (const std::string& line : lines) out += line + eol;
    return out;
}

bool write_file_atomic(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".zr4tmp";
    // The new file takes the place of the old one with its permissions: a file the player made private or
    // read-only must not come back readable or writable by all.
    struct stat old{};
    const bool replaces = stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    // A second process of the game (the player started it twice) may be writing the same file through the
    // same temporary name: each writer holds an exclusive lock on the temporary file from its open to its
    // rename, and a writer that cannot have it fails instead of emptying the file under the other one. A
    // temporary file a killed run left holds no lock and is taken over; one that has meanwhile been moved
    // into place is not the temporary file any more and is left alone.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A file system without locks writes as before.
    struct stat held{}, named{};
    if ((flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) || fstat(fd, &held) != 0 ||
        stat(temporary.c_str(), &named) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        close(fd);
        return false;
    }
    size_t done = 0;
    bool ok = ftruncate(fd, 0) == 0 && (!replaces || fchmod(fd, old.st_mode & 07777) == 0);
    while (ok && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += size_t(n);
    }
    // The data reaches the disk before the name does: a crash after the rename must not leave an empty
    // or half-written configuration file in the place of a good one.
    if (ok && fsync(fd) != 0) ok = false;
    // A failed write takes its temporary file with it; the game lists the folder and would see it. The
    // lock is kept until the name has moved.
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        close(fd);
        return false;
    }
    close(fd);
    return true;
}

bool patch_ini_in_place(const std::string& host_path) {
    return patch_ini_in_place(host_path, settings().blood, settings().model_detail);
}

bool patch_ini_in_place(const std::string& host_path, const std::string& blood, const std::string& model_detail) {
    if (host_path.size() < 4 || lower(host_path.substr(host_path.size() - 4)) != ".ini") return false;
    if (blood_index(blood) < 0) return false;
    {
        // A file object that holds this path open keeps its descriptor on the old file: its reads and
        // writes would miss the replaced one. Such a file is left as it is.
        std::lock_guard<token::RuntimeMutex> lock(file_object_mutex());
        for (const auto& [object, file] : file_objects())
            if (file->host_path == host_path && file->fd >= 0) return false;
    }
    std::string text;
    if (!read_whole(host_path, text)) return false;
    bool changed = false;
    const std::string patched = patch_ini_text(text, blood, model_detail, changed);
    if (!changed || !write_file_atomic(host_path, patched)) return false;
    log("fs: settings (blood %s, model detail %s) set in %s", blood.c_str(), model_detail.c_str(),
        host_path.c_str());
    return true;
}

void write_ini_overrides(Zr4Disc* disc, const std::string& data_dir) {
    if (disc == nullptr) return;
    write_ini_overrides(disc, data_dir, settings().blood, settings().model_detail);
}

namespace {

bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

bool marked(const std::filesystem::path& file) {
    std::string text;
    return read_whole(file.string(), text) && text.compare(0, kMarker.size(), kMarker) == 0;
}

// The spellings of a folder under override that exist, whatever their case, in the order the game's
// lookup tries them: the exact spelling first, then the others as the folder lists them.
std::vector<std::filesystem::path> folder_spellings(const std::filesystem::path& override_dir, const std::string& folder) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator(override_dir, ec))
        if (same_name(dir.path().filename().string(), folder) && dir.is_directory(ec)) found.push_back(dir.path());
    std::stable_partition(found.begin(), found.end(),
                          [&](const std::filesystem::path& p) { return p.filename() == folder; });
    return found;
}

std::vector<std::filesystem::path> file_spellings(const std::filesystem::path& dir, const std::string& file) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (same_name(entry.path().filename().string(), file)) found.push_back(entry.path());
    return found;
}

}  // namespace

void write_ini_overrides(Zr4Disc* disc, const std::string& data_dir, const std::string& blood,
                         const std::string& model_detail) {
    if (disc == nullptr) return;
    // The game's lookup takes one spelling of the folder (the exact one first), so this runtime's copies
    // go into the folder the player made, under whatever case, and copies of an earlier start in another
    // spelling go: a player's file under another spelling of its name then always wins.
    const std::filesystem::path override_dir = data_dir + "/override";
    const std::vector<std::filesystem::path> folders = folder_spellings(override_dir, "System");
    std::filesystem::path folder = override_dir / "System";
    for (const auto& f : folders) {
        bool players = false;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(f, ec))
            if (!marked(entry.path())) players = true;
        if (players || folders.size() == 1) {
            folder = f;
            break;
        }
    }
    for (const char* leaf : {"Default.ini", "DefUser.ini"}) {
        const std::string name = std::string("System/") + leaf;
        // A player's file under any spelling in the folder the game looks in wins over every setting; one
        // in another spelling of the folder is never found, so the settings still apply. This runtime's
        // copies elsewhere go.
        bool players = false;
        for (const auto& f : folders)
            for (const auto& p : file_spellings(f, leaf)) {
                if (!marked(p)) players = players || f == folder;
                else if (p != folder / leaf) unlink(p.c_str());
            }
        if (players) {
            if (marked(folder / leaf)) unlink((folder / leaf).c_str());
            continue;
        }
        const std::string path = (folder / leaf).string();
        std::string old_text;
        std::error_code ec;
        const bool existed = std::filesystem::exists(path, ec);
        if (existed) {
            if (!read_whole(path, old_text)) continue;
            // A file the player placed there wins over every setting.
            if (old_text.compare(0, kMarker.size(), kMarker) != 0) continue;
        }
        Zr4DiscStat stat{};
        if (zr4_disc_stat(disc, name.c_str(), &stat) != 0 || stat.is_dir != 0) continue;
        std::string disc_text(stat.size, '\0');
        if (stat.size > 0 && zr4_disc_read(disc, name.c_str(), 0, disc_text.data(), stat.size) != int64_t(stat.size)) continue;
        if (blood_index(blood) < 0) {
            if (existed) unlink(path.c_str());
            continue;
        }
        bool changed = false;
        const std::string patched = patch_ini_text(disc_text, blood, model_detail, changed);
        if (!changed) {
            if (existed) unlink(path.c_str());
            continue;
        }
        const std::string file_text = kMarker + patched;
        if (file_text == old_text) continue;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (write_file_atomic(path, file_text))
            log("fs: settings (blood %s, model detail %s): override of D:/%s written", blood.c_str(),
                model_detail.c_str(), name.c_str());
    }
    // Another spelling of the folder that held only this runtime's copies would hide the player's.
    for (const auto& f : folders)
        if (f != folder) rmdir(f.c_str());
}

}  // namespace zr4rt::fs

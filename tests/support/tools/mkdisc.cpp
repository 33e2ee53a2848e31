// zr4-mkdisc: builds a disc image (XDVDFS game partition alone, or a full-disc image with the partition
// at one of the video-partition offsets) or an extracted disc folder from host files.
#include <iostream>

#include "tool_io.h"
#include "zr4test/xdvdfs_writer.h"

using namespace zr4test;
using namespace zr4test::tools;

namespace {

// Printed to standard output for --help, and to standard error with exit status 2 when no -o path
// is given.
const char kUsage[] =
    "usage: zr4-mkdisc --layout xiso|redump-18300000|redump-fd90000|redump-2080000|folder -o OUTPUT\n"
    "                  [--dir GUEST_DIR]... GUEST_PATH=HOST_FILE...\n"
    "Example: zr4-mkdisc --layout xiso -o demo.iso default.xbe=demo.xbe media/hello.txt=hello.txt\n"
    "A folder is created if missing; files already in it are overwritten, others are kept.\n";

}  // namespace

// Parses every argument first, reading each host file as soon as its GUEST_PATH=HOST_FILE pair is
// met, and then writes the output in one call. Any exception from parsing, reading or writing is
// reported under the tool's name with exit status 1.
int main(int argc, char** argv) {
    try {
        std::string layout = "xiso", output;
        std::vector<DiscFileSpec> files;
        std::vector<std::string> dirs;
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            // Takes the following argument as this option's value and moves i past it; an option
            // that is the last argument throws instead.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
                return argv[++i];
            };
            if (a == "-h" || a == "--help") { std::cout << kUsage; return 0; }
            else if (a == "--layout") layout = value();
            else if (a == "-o") output = value();
            else if (a == "--dir") dirs.push_back(value());
            else if (!a.empty() && a[0] == '-') throw std::invalid_argument("unknown option " + a);
            else {
                // The first '=' splits the pair, so a host path may contain '=' but a guest path
                // may not. For "media/hello.txt=hello.txt", eq is 15, giving guest
                // "media/hello.txt" and host "hello.txt". An empty guest path (eq 0) or an empty
                // host path (the '=' is last) is rejected.
                size_t eq = a.find('=');
                if (eq == std::string::npos || eq == 0 || eq + 1 == a.size())
                    throw std::invalid_argument("expected GUEST_PATH=HOST_FILE, got " + a);
                files.push_back({a.substr(0, eq), read_whole_file(a.substr(eq + 1))});
            }
        }
        if (output.empty()) { std::cerr << kUsage; return 2; }
        // A folder gets no partition offset and returns here, before the name is checked against
        // the image layouts.
        if (layout == "folder") {
            write_disc_folder(output, files, dirs);
            return 0;
        }
        // A layout name other than the four image names throws here, after all host files have
        // been read but before anything is written.
        uint64_t offset;
        if (layout == "xiso") offset = kXisoOffset;
        else if (layout == "redump-18300000") offset = kRedumpOffsets[0];
        else if (layout == "redump-fd90000") offset = kRedumpOffsets[1];
        else if (layout == "redump-2080000") offset = kRedumpOffsets[2];
        else throw std::invalid_argument("unknown layout " + layout);
        write_xdvdfs_image(output, files, offset, dirs);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "zr4-mkdisc: " << e.what() << "\n";
        return 1;
    }
}

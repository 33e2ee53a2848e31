// Discovery over a generated guest executable of a few megabytes (the size of a game): the time of
// one discover_to_fixpoint run and of the census, with the counts that show the work done.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "bench_guest.h"
#include "discover/census.h"
#include "discover/driver.h"

using namespace tarvex;

// Builds an Xbe in memory from the generated guest binary: the whole file is the image, and the
// base, entry and section bounds come from bench_guest's constants.
int main() {
    std::ifstream in(BENCH_GUEST_BIN, std::ios::binary);
    zr4::Xbe xbe;
    xbe.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    xbe.base = bench_guest::kBase;
    xbe.entry = bench_guest::entry;
    // Section bounds are start-inclusive and end-exclusive, so the virtual size is end - start.
    auto section = [](const char* name, uint32_t start, uint32_t end) {
        zr4::XbeSection s;
        s.name = name;
        s.virtual_address = start;
        s.virtual_size = end - start;
        return s;
    };
    xbe.sections = {section(".text", bench_guest::code_start, bench_guest::code_end),
                    section(".data", bench_guest::data_start, bench_guest::data_end)};
    Profile profile;
    // Only .text is listed as a code section for discovery; .data is present but not treated as
    // code.
    profile.code_sections = {".text"};
    const GuestImageView view = build_image_view(xbe, profile);

    // Three identical runs on the same view, each discovering the whole program again from
    // scratch.
    for (int run = 0; run < 3; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        const Program program = discover_to_fixpoint(view, {}, {}, {});
        const auto t1 = std::chrono::steady_clock::now();
        const Census census = instruction_census(program);
        const auto t2 = std::chrono::steady_clock::now();
        // The counts are taken outside both timed regions, so they do not add to either figure.
        const ProgramCounts c = program_counts(program);
        std::printf("image %zu bytes: discover %.3f s, census %.3f s; functions %llu, blocks %llu, instructions %llu, "
                    "rejected %llu, bad decodes %llu, mnemonics %zu\n",
                    xbe.image.size(), std::chrono::duration<double>(t1 - t0).count(),
                    std::chrono::duration<double>(t2 - t1).count(), (unsigned long long)c.functions,
                    (unsigned long long)c.blocks, (unsigned long long)c.instructions,
                    (unsigned long long)c.rejected_seeds, (unsigned long long)c.bad_decodes, census.size());
    }
    return 0;
}

// The disc dump's walk over one texture bundle, fed the input as the bundle's whole bytes. Files go to
// a folder that does not exist (so nothing is written); the index goes to /dev/null.
#include <cstdint>
#include <cstdio>

#include "render/texture_bundle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* names = std::fopen("/dev/null", "w");
    // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past the bundle's end.
    uint8_t* copy = new uint8_t[size ? size : 1];
    for (size_t i = 0; i < size; ++i) copy[i] = data[i];
    zr4rt::gpu::BundleDumpCounts counts;
    zr4rt::gpu::dump_texture_bundle("XboxTextures/f.xpr", copy, size, "/nonexistent-zr4-fuzz", names, counts);
    delete[] copy;
    return 0;
}

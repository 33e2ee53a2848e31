// Compile-all support for shader tests: GLSL text compiled in-process by libshaderc with the runtime's
// own options, then checked by the SPIR-V validator for the Vulkan 1.3 environment. A failing case
// leaves its source (and the program words it came from) in the test's output folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zr4test::shader {

enum class Stage { vertex, fragment, compute };

struct Compiled {
    bool ok = false;
    std::vector<uint32_t> spirv;  // the module, also when only validation failed
    std::string error;            // compiler or validator messages when !ok
};

// Compiles with zr4rt::gpu::set_shader_compile_options. Thread-safe.
Compiled compile(std::string_view glsl, Stage stage, const std::string& name = "shader");

// The validator's messages for a module under Vulkan 1.3 rules; empty when it is valid.
std::string validate(std::span<const uint32_t> spirv);

// compile, then validate. On failure writes into output_dir(): <case_name>.glsl (the source),
// <case_name>.words.txt (the program words in hex, four to a line, when given) and
// <case_name>.error.txt (the messages); the Compiled's error names the folder.
Compiled compile_checked(std::string_view glsl, Stage stage, const std::string& case_name,
                         std::span<const uint32_t> program_words = {});

// Writes a case into output_dir(): <case_name>.glsl, <case_name>.words.txt (when words are given) and
// <case_name>.error.txt; returns the folder's path as text.
std::string save_case(const std::string& case_name, std::string_view glsl, std::span<const uint32_t> program_words,
                      std::string_view error);

// The test's output folder: $ZR4_TEST_OUTPUT_DIR, else "test-output" in the working folder. Created on use.
std::filesystem::path output_dir();

// Program words as text: "%08x" words, four to a line (one vertex-program slot per line).
std::string words_hex(std::span<const uint32_t> words);

}  // namespace zr4test::shader

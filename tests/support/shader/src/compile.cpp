/*
 * Compiles GLSL to SPIR-V with shaderc and checks the result with the SPIRV-Tools validator for
 * Vulkan 1.3. One process-wide compiler and option set is built on first use, with its options
 * filled by zr4rt::gpu::set_shader_compile_options. compile_checked runs compile and then
 * validate. On either failure it calls save_case, which writes the source, the program words and
 * the error into output_dir() and returns that directory so the message can point to it.
 */
#include "zr4test/shader/compile.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <shaderc/shaderc.h>
#include <spirv-tools/libspirv.hpp>

#include "zr4rt/gpu_shader_options.hpp"

namespace zr4test::shader {
namespace {

// The compiler and options are made together. The constructor applies the shared option settings
// before any compile can use them.
struct Compiler {
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    shaderc_compile_options_t options = shaderc_compile_options_initialize();
    Compiler() { zr4rt::gpu::set_shader_compile_options(options); }
};

Compiler& compiler() {
    // A function-local static is constructed once, on the first call, even when several threads
    // call at the same time.
    static Compiler instance;  // shaderc compilers may be shared between threads
    return instance;
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    // The file is opened in binary mode so no newline translation happens, and it replaces any
    // existing file. A failure to open or write is not reported.
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

Compiled compile(std::string_view glsl, Stage stage, const std::string& name) {
    Compiled result;
    Compiler& c = compiler();
    // Any stage other than vertex or fragment is compiled as compute. The entry point is always
    // "main", and name is used only in diagnostics.
    shaderc_compilation_result_t r = shaderc_compile_into_spv(
        c.compiler, glsl.data(), glsl.size(), stage == Stage::vertex     ? shaderc_vertex_shader
        : stage == Stage::fragment ? shaderc_fragment_shader
                                   : shaderc_compute_shader,
        name.c_str(), "main", c.options);
    if (shaderc_result_get_compilation_status(r) == shaderc_compilation_status_success) {
        const auto* words = reinterpret_cast<const uint32_t*>(shaderc_result_get_bytes(r));
        // shaderc reports the length in bytes, so dividing by 4 gives words; for example, 1024
        // bytes become 256 words.
        result.spirv.assign(words, words + shaderc_result_get_length(r) / 4);
        result.ok = true;
    } else {
        result.error = shaderc_result_get_error_message(r);
        // This keeps a failed result from ever carrying an empty error, because callers treat an
        // empty error as success.
        if (result.error.empty()) result.error = "the compiler failed without a message";
    }
    // Release comes only after the words and message have been copied out, because both point into
    // r.
    shaderc_result_release(r);
    return result;
}

std::string validate(std::span<const uint32_t> spirv) {
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    std::string messages;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t& position, const char* text) {
        // Each diagnostic becomes one line that starts with the word index where the validator
        // stopped.
        messages += "word " + std::to_string(position.index) + ": " + text + "\n";
    });
    // Validate can fail without emitting a message. The fallback keeps the rule that an empty
    // return means valid, and any text at all counts as failure in compile_checked.
    if (!tools.Validate(spirv.data(), spirv.size()) && messages.empty()) messages = "invalid module\n";
    return messages;
}

Compiled compile_checked(std::string_view glsl, Stage stage, const std::string& case_name,
                         std::span<const uint32_t> program_words) {
    Compiled result = compile(glsl, stage, case_name);
    if (result.ok) {
        result.error = validate(result.spirv);
        result.ok = result.error.empty();
        if (!result.ok) result.error = "validator: " + result.error;
    } else {
        result.error = "compiler: " + result.error;
    }
    // The error file is written before the directory suffix is appended, so the saved error holds
    // only the compiler's or validator's text.
    if (!result.ok) result.error += "(source and words in " + save_case(case_name, glsl, program_words, result.error) + ")";
    return result;
}

std::string save_case(const std::string& case_name, std::string_view glsl, std::span<const uint32_t> program_words,
                      std::string_view error) {
    const std::filesystem::path dir = output_dir();
    write_file(dir / (case_name + ".glsl"), glsl);
    // The words file is written only when program words are given; the source and the error are
    // always written.
    if (!program_words.empty()) write_file(dir / (case_name + ".words.txt"), words_hex(program_words));
    write_file(dir / (case_name + ".error.txt"), error);
    return dir.string();
}

std::filesystem::path output_dir() {
    const char* env = std::getenv("ZR4_TEST_OUTPUT_DIR");
    // When the variable is unset or empty, the directory is "test-output", relative to the working
    // directory.
    std::filesystem::path dir = env && *env ? std::filesystem::path(env) : std::filesystem::path("test-output");
    std::error_code ignored;
    // Errors are ignored. If the directory cannot be made, the later writes fail silently and the
    // path is still returned.
    std::filesystem::create_directories(dir, ignored);
    return dir;
}

std::string words_hex(std::span<const uint32_t> words) {
    std::string text;
    char item[12];
    for (size_t i = 0; i < words.size(); ++i) {
        // Eight hex digits plus the terminator fit in the 12-byte buffer.
        std::snprintf(item, sizeof item, "%08x", words[i]);
        text += item;
        // Four words go on each line and the text always ends with a newline; for example, 6 words
        // give "w0 w1 w2 w3\nw4 w5\n".
        text += (i % 4 == 3 || i + 1 == words.size()) ? '\n' : ' ';
    }
    return text;
}

}  // namespace zr4test::shader

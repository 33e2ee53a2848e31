// The shader harness reports what it must: a text the compiler rejects leaves its source and program
// words in the output folder, the validator refuses a damaged module, and a render during which the
// validation layer reports an error fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zr4test/shader/compile.hpp"
#include "zr4test/shader/lavapipe.hpp"

namespace sh = zr4test::shader;

namespace {

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ShaderHarness, FailingCaseLeavesSourceAndWords) {
    const std::string source = "#version 450\nvoid main() { gl_Position = no_such_thing; }\n";
    const std::vector<uint32_t> words = {0x00000000, 0x00200000, 0x00000000, 0x0F500001, 0xDEADBEEF};
    const sh::Compiled c = sh::compile_checked(source, sh::Stage::vertex, "harness_rejected_case", words);
    EXPECT_FALSE(c.ok);
    EXPECT_NE(c.error.find("no_such_thing"), std::string::npos) << c.error;
    const auto dir = sh::output_dir();
    EXPECT_EQ(read(dir / "harness_rejected_case.glsl"), source);
    EXPECT_EQ(read(dir / "harness_rejected_case.words.txt"), "00000000 00200000 00000000 0f500001\ndeadbeef\n");
    for (const char* ext : {".glsl", ".words.txt", ".error.txt"}) std::filesystem::remove(dir / ("harness_rejected_case" + std::string(ext)));
}

TEST(ShaderHarness, ValidatorRefusesADamagedModule) {
    const sh::Compiled good = sh::compile("#version 450\nvoid main() { gl_Position = vec4(1.0); }\n", sh::Stage::vertex);
    ASSERT_TRUE(good.ok) << good.error;
    EXPECT_EQ(sh::validate(good.spirv), "");
    std::vector<uint32_t> damaged = good.spirv;
    damaged.resize(damaged.size() - 3);
    EXPECT_NE(sh::validate(damaged), "");
}

TEST(ShaderHarness, RenderFailsOnAValidationError) {
    if (!std::getenv("VK_INSTANCE_LAYERS")) GTEST_SKIP() << "VK_INSTANCE_LAYERS is not set: run through ctest";
    std::string why;
    sh::Lavapipe* lvp = sh::Lavapipe::get(&why);
    ASSERT_TRUE(lvp) << why;
    // The vertex shader reads a uniform block that the draw does not bind.
    const sh::Compiled vs = sh::compile(
        "#version 450\nlayout(set = 0, binding = 0) uniform B { vec4 p; };\n"
        "void main() { gl_Position = p; gl_PointSize = 1.0; }\n", sh::Stage::vertex);
    const sh::Compiled fs = sh::compile("#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(1.0); }\n",
                                        sh::Stage::fragment);
    ASSERT_TRUE(vs.ok && fs.ok);
    sh::Draw draw;
    draw.vertex_spirv = vs.spirv;
    draw.fragment_spirv = fs.spirv;
    draw.vertex_count = 1;
    std::vector<sh::Image> images;
    std::string error;
    EXPECT_FALSE(lvp->render(draw, images, &error));
    EXPECT_NE(error.find("validation"), std::string::npos) << error;
    // And the same draw with its block bound renders.
    draw.vertex_uniform.assign(16, 0);
    const float centre[4] = {0, 0, 0, 1};
    std::memcpy(draw.vertex_uniform.data(), centre, 16);
    EXPECT_TRUE(lvp->render(draw, images, &error)) << error;
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].at(0, 0)[0], 1.0f);
}

}  // namespace

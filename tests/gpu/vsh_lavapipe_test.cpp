// Translated vertex programs running on lavapipe against the CPU reference: each program ends by
// placing its point on a pixel of its own; the fragment stage copies the seven outputs into float
// attachments. The validation layer runs throughout (from the test's environment).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include "vsh_programs.hpp"
#include "zr4rt/gpu_vsh.hpp"
#include "zr4test/shader/compile.hpp"
#include "zr4test/shader/lavapipe.hpp"
#include "zr4test/shader/vsh_interpreter.hpp"

using zr4test::vsh::Instruction;
using zr4test::vsh::store;
namespace sh = zr4test::shader;

namespace {

constexpr uint32_t kSide = 8;  // the target is kSide x kSide; one vertex per pixel at most
constexpr char kOutputNames[7][5] = {"oD0", "oD1", "oT0", "oT1", "oT2", "oT3", "oFog"};

// Copies the vertex stage's seven outputs into attachments 0-6 and the fragment's coordinates into 7.
constexpr const char* kFragment = R"(#version 450
layout(location = 0) flat in vec4 oD0;
layout(location = 1) flat in vec4 oD1;
layout(location = 2) flat in vec4 oT0;
layout(location = 3) flat in vec4 oT1;
layout(location = 4) flat in vec4 oT2;
layout(location = 5) flat in vec4 oT3;
layout(location = 6) flat in vec4 oFog;
layout(location = 0) out vec4 f0;
layout(location = 1) out vec4 f1;
layout(location = 2) out vec4 f2;
layout(location = 3) out vec4 f3;
layout(location = 4) out vec4 f4;
layout(location = 5) out vec4 f5;
layout(location = 6) out vec4 f6;
layout(location = 7) out vec4 f7;
void main() {
  f0 = oD0; f1 = oD1; f2 = oT0; f3 = oT1; f4 = oT2; f5 = oT3; f6 = oFog;
  f7 = gl_FragCoord;
}
)";

sh::Lavapipe* device() {
    std::string why;
    sh::Lavapipe* d = sh::Lavapipe::get(&why);
    if (!d) ADD_FAILURE() << "no lavapipe device: " << why;
    return d;
}

const std::vector<uint32_t>& fragment_spirv() {
    static const sh::Compiled fs = sh::compile_checked(kFragment, sh::Stage::fragment, "vsh_outputs_fragment");
    return fs.spirv;
}

// One program run over some vertices: the inputs of each vertex (16 vec4), the constants and surf.
struct Batch {
    std::vector<uint32_t> words;
    uint32_t start = 0;
    std::vector<float> constants = std::vector<float>(192 * 4, 0.0f);
    float surf[4] = {float(kSide), float(kSide), 1.0f, 1.0f};
    std::vector<std::array<sh::Vec4<float>, 16>> vertices;
};

// Renders the batch; the images are the seven outputs and the fragment coordinates.
bool render(const Batch& b, const std::string& name, std::vector<sh::Image>& images, std::string& glsl) {
    sh::Lavapipe* lvp = device();
    if (!lvp) return false;
    zr4rt::gpu::translate_vertex_program(glsl, b.words.data(), b.start, nullptr);
    const sh::Compiled vs = sh::compile_checked(glsl, sh::Stage::vertex, name, b.words);
    if (!vs.ok || fragment_spirv().empty()) {
        ADD_FAILURE() << name << ": " << vs.error;
        return false;
    }
    sh::Draw draw;
    draw.vertex_spirv = vs.spirv;
    draw.fragment_spirv = fragment_spirv();
    draw.vertex_count = uint32_t(b.vertices.size());
    draw.attribute_count = 16;
    for (const auto& vertex : b.vertices)
        for (const auto& attribute : vertex) draw.vertices.insert(draw.vertices.end(), attribute.begin(), attribute.end());
    draw.vertex_uniform.resize(3088);
    std::memcpy(draw.vertex_uniform.data(), b.constants.data(), 3072);
    std::memcpy(draw.vertex_uniform.data() + 3072, b.surf, 16);
    draw.width = draw.height = kSide;
    draw.attachments = 8;
    std::string error;
    if (!lvp->render(draw, images, &error)) {
        ADD_FAILURE() << name << ": " << error << "(source and words in "
                      << sh::save_case(name, glsl, b.words, error) << ")";
        return false;
    }
    return true;
}

sh::VshMachine<double> widen(const sh::VshMachine<float>& m) {
    sh::VshMachine<double> d;
    for (int i = 0; i < 16; ++i)
        for (int k = 0; k < 4; ++k) d.v[i][k] = m.v[i][k];
    for (int i = 0; i < 192; ++i)
        for (int k = 0; k < 4; ++k) d.c[i][k] = m.c[i][k];
    for (int k = 0; k < 4; ++k) d.surf[k] = m.surf[k];
    return d;
}

sh::VshMachine<float> machine_for(const Batch& b, size_t vertex) {
    sh::VshMachine<float> m;
    m.v = b.vertices[vertex];
    for (int i = 0; i < 192; ++i)
        for (int k = 0; k < 4; ++k) m.c[i][k] = b.constants[4 * i + k];
    for (int k = 0; k < 4; ++k) m.surf[k] = b.surf[k];
    return m;
}

// The final instruction: the point goes where input 15 says, in surface units.
Instruction place_point() {
    Instruction mov;
    mov.mac = 1;
    mov.a = {0, 0x1B, 0, 2};
    mov.input = 15;
    mov.out_index = 0;
    mov.out_mask = 0xF;
    return mov;
}

sh::Vec4<float> pixel_centre(uint32_t x, uint32_t y) { return {x + 0.5f, y + 0.5f, 0.5f, 1.0f}; }

TEST(VshLavapipe, ValidationLayerIsLive) {
    sh::Lavapipe* lvp = device();
    ASSERT_TRUE(lvp);
    if (!std::getenv("VK_INSTANCE_LAYERS")) GTEST_SKIP() << "VK_INSTANCE_LAYERS is not set: run through ctest";
    EXPECT_TRUE(lvp->validation_live()) << "the environment names the validation layer, but it reports nothing";
}

// Random programs and inputs against the reference. Bounds: the float and double references bracket
// how much rounding the program amplifies; the GPU may differ by 2^-12 relative (several hundred ULP:
// exp2 alone may be 3 + 2|x| ULP off), 1e-5 absolute, and 64 times the float/double spread. Components
// whose reference is not finite, and vertices whose result sits beside a step (floor,
// comparisons; see near_step) or whose address register is undefined, are left out.
class VshDifferential : public testing::TestWithParam<int> {};

TEST_P(VshDifferential, RandomProgramsMatchTheReference) {
    const char* env = std::getenv("ZR4_VSH_DIFF_PROGRAMS");
    const int programs = env ? std::atoi(env) : 8;
    size_t compared = 0, left_out = 0, written = 0;  // written: components other than the outputs' start values
    for (int p = 0; p < programs; ++p) {
        const uint32_t seed = 0x5EED0000u + uint32_t(GetParam()) * 10007u + uint32_t(p);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> value(-4.0f, 4.0f);
        auto list = zr4test::vsh::random_instructions(rng, 1 + rng() % 12);
        // Mostly outputs that reach the fragment stage, so that the results are seen.
        static constexpr uint32_t kPassedOn[7] = {3, 4, 5, 9, 10, 11, 12};
        for (auto& in : list) {
            if (rng() % 5 == 0) continue;
            in.out_bank = 1;
            // Now and then the position (index 0, with any upper bits): a later read of temporary 12 sees it.
            in.out_index = (rng() & 0xF0) | (rng() % 8 == 0 ? 0 : kPassedOn[rng() % 7]);
            in.out_mask = 1 + rng() % 15;
            if (in.out_ilu && in.ilu == 0) in.ilu = 1 + rng() % 7;
            if (!in.out_ilu && (in.mac == 0 || in.mac >= 13)) in.mac = 1 + rng() % 12;
        }
        list.push_back(place_point());
        Batch b;
        b.start = rng() % (137 - uint32_t(list.size()));
        b.words = store(list, b.start);
        for (float& c : b.constants) c = value(rng);
        for (uint32_t i = 0; i < kSide * kSide; ++i) {
            std::array<sh::Vec4<float>, 16> in;
            for (auto& a : in)
                for (float& e : a) e = value(rng);
            in[15] = pixel_centre(i % kSide, i / kSide);
            b.vertices.push_back(in);
        }
        const std::string name = "vsh_differential_seed" + std::to_string(seed);
        std::vector<sh::Image> images;
        std::string glsl;
        if (!render(b, name, images, glsl)) return;

        std::ostringstream mismatches;
        int mismatch_count = 0;
        for (size_t vtx = 0; vtx < b.vertices.size(); ++vtx) {
            const uint32_t x = vtx % kSide, y = uint32_t(vtx / kSide);
            sh::VshMachine<float> mf = machine_for(b, vtx);
            sh::VshMachine<double> md = widen(mf);
            ASSERT_TRUE(sh::run_vertex_program(b.words.data(), b.start, mf));
            ASSERT_TRUE(sh::run_vertex_program(b.words.data(), b.start, md));
            const float* coord = images[7].at(x, y);
            if (coord[0] != x + 0.5f || coord[1] != y + 0.5f) {
                mismatches << "vertex " << vtx << ": no fragment at pixel " << x << "," << y << "\n";
                ++mismatch_count;
                continue;
            }
            if (md.near_step || mf.near_step || md.address_undefined || mf.address_undefined) {
                left_out += 28;
                continue;
            }
            const auto of = sh::vertex_outputs(mf);
            const auto od = sh::vertex_outputs(md);
            for (int o = 0; o < 7; ++o)
                for (int k = 0; k < 4; ++k) {
                    const double ref = od.outputs[o][k], reff = of.outputs[o][k];
                    const double gpu = images[o].at(x, y)[k];
                    if (!std::isfinite(ref) || !std::isfinite(reff)) {
                        ++left_out;
                        continue;
                    }
                    ++compared;
                    if (ref != (k < 3 ? 0.0 : 1.0) || gpu != ref) ++written;
                    const double tol = 1e-5 + std::ldexp(std::fabs(ref), -12) + 64 * std::fabs(ref - reff);
                    if (!(std::fabs(gpu - ref) <= tol) && mismatch_count++ < 8)
                        mismatches << "vertex " << vtx << " " << kOutputNames[o] << "." << "xyzw"[k] << ": gpu " << gpu
                                   << ", reference " << ref << " (float " << reff << "), bound " << tol << "\n";
                }
        }
        if (mismatch_count) {
            std::string listing;
            zr4rt::gpu::disassemble_vertex_program(listing, b.words.data(), b.start);
            ADD_FAILURE() << name << ": " << mismatch_count << " mismatches\n"
                          << mismatches.str() << listing << "(source and words in "
                          << sh::save_case(name, glsl, b.words, mismatches.str()) << ")";
            return;
        }
    }
    // The bounds must leave most of the work compared.
    EXPECT_GT(compared, 3 * left_out) << compared << " compared, " << left_out << " left out";
    EXPECT_GT(written, compared / 10) << written << " of " << compared << " compared components were written";
}

INSTANTIATE_TEST_SUITE_P(Shards, VshDifferential, testing::Range(0, 4));

// The position epilogue: surface units to the pixel grid, depth by the depth range, and a w of 0,
// infinity or NaN replaced by 1 (any other w cancels in the division).
TEST(VshLavapipe, PositionEpilogue) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        sh::Vec4<float> position;
        uint32_t x, y;
        float depth;
    } cases[] = {
        {{2.5f, 3.5f, 1.0f, 1.0f}, 2, 3, 0.5f},   {{6.5f, 1.5f, 0.5f, 2.0f}, 6, 1, 0.25f},
        {{0.5f, 0.5f, 0.0f, 0.0f}, 0, 0, 0.0f},   {{7.5f, 7.5f, 1.5f, inf}, 7, 7, 0.75f},
        {{4.5f, 6.5f, 1.0f, nan}, 4, 6, 0.5f},    {{1.5f, 5.5f, 2.0f, -inf}, 1, 5, 1.0f},
        {{3.25f, 0.75f, 0.5f, 0.25f}, 3, 0, 0.25f},
    };
    Instruction mov;
    mov.mac = 1;
    mov.a = {0, 0x1B, 0, 2};
    mov.out_mask = 0xF;
    Instruction colour = mov;  // oD0 = the input, to tell the points apart
    colour.out_index = 3;
    Batch b;
    b.words = store({colour, mov});
    b.surf[2] = 2.0f;  // depth range
    for (const auto& c : cases) {
        std::array<sh::Vec4<float>, 16> in{};
        in[0] = c.position;
        b.vertices.push_back(in);
    }
    std::vector<sh::Image> images;
    std::string glsl;
    ASSERT_TRUE(render(b, "vsh_position_epilogue", images, glsl));
    for (const auto& c : cases) {
        const float* coord = images[7].at(c.x, c.y);
        EXPECT_EQ(coord[0], c.x + 0.5f) << "w " << c.position[3];
        EXPECT_EQ(coord[1], c.y + 0.5f) << "w " << c.position[3];
        EXPECT_NEAR(coord[2], c.depth, 1e-6) << "w " << c.position[3];
        EXPECT_EQ(images[0].at(c.x, c.y)[0], std::min(c.position[0], 1.0f));  // oD0 clamped to 0..1
    }
}

// The scalar unit's transcendental results against the double-precision reference, in ULP of the
// float result: 1/x within 3, inversesqrt within 3, exp2 within 3 + 2|x|, log2 within 3 (absolute
// 2^-21 for arguments in 0.5..2), pow within the bound of exp2(y log2 x).
TEST(VshLavapipe, ScalarUnitPrecision) {
    struct Op {
        uint32_t ilu;
        int component;  // of the result that holds the function
        std::vector<sh::Vec4<float>> inputs;
    };
    const std::vector<Op> ops = {
        {2, 0, {{1, 0, 0, 0}, {3, 0, 0, 0}, {-7.5f, 0, 0, 0}, {1e-3f, 0, 0, 0}, {123456.7f, 0, 0, 0}, {-0.3f, 0, 0, 0}}},
        {4, 0, {{1, 0, 0, 0}, {2, 0, 0, 0}, {-9, 0, 0, 0}, {1e-6f, 0, 0, 0}, {3e7f, 0, 0, 0}, {0.7f, 0, 0, 0}}},
        {5, 2, {{0, 0, 0, 0}, {0.5f, 0, 0, 0}, {-3.3f, 0, 0, 0}, {10.1f, 0, 0, 0}, {-20.7f, 0, 0, 0}, {100.2f, 0, 0, 0}}},
        {6, 2, {{1, 0, 0, 0}, {1.7f, 0, 0, 0}, {0.6f, 0, 0, 0}, {-1000, 0, 0, 0}, {3e-5f, 0, 0, 0}, {7e20f, 0, 0, 0}}},
        {7, 2, {{1, 0.5f, 0, 2}, {1, 1.5f, 0, 10}, {1, 0.9f, 0, 100}, {1, 3, 0, -2.5f}, {1, 0.2f, 0, 0.3f}, {1, 1.01f, 0, 127.9f}}},
    };
    for (const Op& op : ops) {
        Instruction f;
        f.ilu = op.ilu;
        f.c = {0, 0x1B, 0, 2};
        f.out_ilu = 1;
        f.out_index = 9;
        f.out_mask = 0xF;
        Batch b;
        b.words = store({f, place_point()});
        for (size_t i = 0; i < op.inputs.size(); ++i) {
            std::array<sh::Vec4<float>, 16> in{};
            in[0] = op.inputs[i];
            in[15] = pixel_centre(uint32_t(i), 0);
            b.vertices.push_back(in);
        }
        std::vector<sh::Image> images;
        std::string glsl;
        ASSERT_TRUE(render(b, "vsh_scalar_unit_" + std::to_string(op.ilu), images, glsl));
        for (size_t i = 0; i < op.inputs.size(); ++i) {
            sh::VshMachine<double> md = widen(machine_for(b, i));
            ASSERT_TRUE(sh::run_vertex_program(b.words.data(), 0, md));
            const double ref = md.O[9][op.component];
            const double gpu = images[2].at(uint32_t(i), 0)[op.component];
            const double x = op.inputs[i][0];
            const double ulp = ref == 0 ? std::ldexp(1.0, -149) : std::ldexp(1.0, std::ilogb(float(ref)) - 23);
            double bound = 3 * ulp;
            if (op.ilu == 5) bound = (3 + 2 * std::fabs(x)) * ulp;
            if (op.ilu == 6 && std::fabs(x) >= 0.5 && std::fabs(x) <= 2) bound = std::ldexp(1.0, -21);
            if (op.ilu == 7) {
                // pow(s, p) = exp2(p log2 s): the logarithm's error scaled by p, then exp2's own.
                const double s = op.inputs[i][1], p = op.inputs[i][3];
                const double log_error = (s >= 0.5 && s <= 2) ? std::ldexp(1.0, -21) : 3 * std::ldexp(std::fabs(std::log2(s)), -23);
                const double arg = p * std::log2(s);
                bound = std::fabs(ref) * (std::log(2.0) * (std::fabs(p) * log_error + std::ldexp(std::fabs(arg), -23))) +
                        (3 + 2 * std::fabs(arg)) * ulp;
            }
            EXPECT_LE(std::fabs(gpu - ref), bound) << "ilu " << op.ilu << " input " << x << ": gpu " << gpu
                                                   << ", reference " << ref;
        }
    }
}

}  // namespace

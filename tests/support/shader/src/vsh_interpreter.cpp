/*
 * Interprets a vertex program of up to 136 four-word instruction slots on a VshMachine, in float
 * or double. run_vertex_program finds the end-flagged slot, resets temporaries, outputs and the
 * address register, then decodes each slot. For each slot it reads three swizzled, optionally
 * negated operands and computes a vector (MAC) result and a scalar (ILU) result. Masked writes
 * then send those results to temporaries, output registers or a0. Along the way it raises
 * near_step wherever a floor, comparison or log lands beside a step, and address_undefined when
 * arl leaves the int range. vertex_outputs then turns the position register R[12] and chosen
 * output registers into the values a test compares.
 */
#include "zr4test/shader/vsh_interpreter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zr4test::shader {
namespace {

// Takes count bits starting at bit low, so bits(0xF0, 4, 4) is 0xF; count must stay below 32,
// since 1u << 32 is undefined.
uint32_t bits(uint32_t word, unsigned low, unsigned count) { return (word >> low) & ((1u << count) - 1); }

// The instruction format, field by field.
struct Decoded {
    uint32_t ilu_op, mac_op, const_index, input_index;
    struct Src {
        uint32_t negate, swizzle, temp, source;
    } a, b, c;
    uint32_t mac_temp_mask, temp_reg, ilu_temp_mask, out_mask, out_bank, out_index, out_from_ilu, relative, end;
};

// Only words 1 to 3 of a slot are read. Each Src packs a negate bit, an 8-bit swizzle, a temporary
// index and a 2-bit source selector.
Decoded decode(const uint32_t* w) {
    Decoded d;
    d.ilu_op = bits(w[1], 25, 3);
    d.mac_op = bits(w[1], 21, 4);
    d.const_index = bits(w[1], 13, 8);
    d.input_index = bits(w[1], 9, 4);
    d.a = {bits(w[1], 8, 1), bits(w[1], 0, 8), bits(w[2], 28, 4), bits(w[2], 26, 2)};
    d.b = {bits(w[2], 25, 1), bits(w[2], 17, 8), bits(w[2], 13, 4), bits(w[2], 11, 2)};
    // c's temporary index straddles two words: bits 0-1 of word 2 are its high half and bits 30-31
    // of word 3 its low half, so 3 and 1 give temporary 13.
    d.c = {bits(w[2], 10, 1), bits(w[2], 2, 8), bits(w[2], 0, 2) << 2 | bits(w[3], 30, 2), bits(w[3], 28, 2)};
    d.mac_temp_mask = bits(w[3], 24, 4);
    d.temp_reg = bits(w[3], 20, 4);
    d.ilu_temp_mask = bits(w[3], 16, 4);
    d.out_mask = bits(w[3], 12, 4);
    d.out_bank = bits(w[3], 11, 1);
    d.out_index = bits(w[3], 3, 8);
    d.out_from_ilu = bits(w[3], 2, 1);
    d.relative = bits(w[3], 1, 1);
    d.end = bits(w[3], 0, 1);
    return d;
}

template <class T>
Vec4<T> splat(T s) {
    return {s, s, s, s};
}

template <class T>
Vec4<T> read(const VshMachine<T>& m, const Decoded& d, const Decoded::Src& s) {
    // Source 1 reads temporary s.temp, 2 the input register chosen by the slot's single
    // input_index, and 3 a constant; source 0 leaves the base all zero.
    Vec4<T> base{};
    if (s.source == 1) {
        base = m.R[s.temp];
    } else if (s.source == 2) {
        base = m.v[d.input_index];
    } else if (s.source == 3) {
        // The shader adds in 32-bit int arithmetic, which wraps: an a0 near the top of the range plus the
        // index turns negative and reads constant 0 (a plain int addition would overflow here).
        const int32_t sum = int32_t(uint32_t(m.a0) + d.const_index);
        // The index never leaves 0..191: with a0 = 100 and index 150 the relative sum 250 clamps
        // to 191, and a plain index of 200 also becomes 191.
        const int index = d.relative ? std::clamp<int32_t>(sum, 0, 191) : std::min<int>(d.const_index, 191);
        base = m.c[index];
    }
    // Swizzle: x from bits 6-7, y 4-5, z 2-3, w 0-1.
    Vec4<T> r{base[bits(s.swizzle, 6, 2)], base[bits(s.swizzle, 4, 2)], base[bits(s.swizzle, 2, 2)],
              base[bits(s.swizzle, 0, 2)]};
    // Negation comes after the swizzle; swizzle 0x1B reads x, y, z, w in order and 0xE4 reverses
    // them to w, z, y, x.
    if (s.negate)
        for (T& e : r) e = -e;
    return r;
}

template <class T>
T dot3(const Vec4<T>& a, const Vec4<T>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// True when x lies within a relative 1e-5 of an integer without being one (far more than the GPU's
// rounding of a short program, far less than the 0.0001 that arl adds).
template <class T>
bool beside_integer(T x) {
    const T n = std::round(x);
    // Exact integers return false; 2.999999 returns true, since its distance 1e-6 is within 1e-5
    // times 3.
    return x != n && std::fabs(x - n) <= T(1e-5) * std::max<T>(T(1), std::fabs(x));
}

template <class T>
bool nearly_equal(T a, T b) {
    // Equal values return false; the tolerance scales with the larger magnitude, so 1000 and
    // 1000.005 count (0.005 <= 0.010).
    return a != b && std::fabs(a - b) <= T(1e-5) * std::max(std::fabs(a), std::fabs(b));
}

template <class T>
Vec4<T> mac_result(uint32_t op, const Vec4<T>& A, const Vec4<T>& B, const Vec4<T>& C, bool& near_step) {
    const T nan = std::numeric_limits<T>::quiet_NaN();
    Vec4<T> r{};
    for (int i = 0; i < 4; ++i) {
        const bool either_nan = std::isnan(A[i]) || std::isnan(B[i]);
        if (op >= 11 && op <= 12 && nearly_equal(A[i], B[i])) near_step = true;
        switch (op) {
            case 1: case 13: r[i] = A[i]; break;                       // mov, arl
            case 2: r[i] = A[i] * B[i]; break;                         // mul
            // add takes its second operand from C, not B.
            case 3: r[i] = A[i] + C[i]; break;                         // add
            case 4: r[i] = A[i] * B[i] + C[i]; break;                  // mad (two roundings)
            case 5: r[i] = dot3(A, B); break;                          // dp3
            // dph treats A's w as 1, so only B.w is added.
            case 6: r[i] = dot3(A, B) + B[3]; break;                   // dph
            case 7: r[i] = dot3(A, B) + A[3] * B[3]; break;            // dp4
            // std::min and std::max return their first argument when a comparison with NaN is
            // false, so the explicit check makes NaN in either operand give NaN.
            case 9: r[i] = either_nan ? nan : std::min(A[i], B[i]); break;              // min
            case 10: r[i] = either_nan ? nan : std::max(A[i], B[i]); break;             // max
            case 11: r[i] = either_nan ? nan : A[i] < B[i] ? T(1) : T(0); break;        // slt
            case 12: r[i] = either_nan ? nan : A[i] >= B[i] ? T(1) : T(0); break;       // sge
            default: break;
        }
    }
    if (op == 8) r = {T(1), A[1] * B[1], A[2], B[3]};  // dst
    return r;
}

// Arguments for which GLSL leaves the scalar functions undefined (1/0 and inversesqrt(0) are
// division by zero, pow(0, y) for y <= 0) give NaN here, like the NaN operands of min and max.
template <class T>
Vec4<T> ilu_result(uint32_t op, const Vec4<T>& C, bool& near_step) {
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T s = C[0];
    switch (op) {
        case 1: return C;
        case 2: return splat<T>(s == 0 ? nan : T(1) / s);
        case 3: {
            if (s == 0) return splat<T>(nan);
            const T r = T(1) / s;
            // The reciprocal keeps its sign but its magnitude is held within the bounds: s = 1e-25
            // gives 1.84467e19 and s = -1e25 gives -5.42101e-20.
            return splat<T>(r > 0 ? std::clamp<T>(r, T(5.42101e-20f), T(1.84467e19f))
                                  : std::clamp<T>(r, T(-1.84467e19f), T(-5.42101e-20f)));
        }
        // The absolute value is taken first, so s = -4 gives 0.5.
        case 4: return splat<T>(s == 0 ? nan : T(1) / std::sqrt(std::fabs(s)));
        case 5: {
            if (beside_integer(s)) near_step = true;
            const T f = std::floor(s);
            // For s = 2.5: floor 2, giving (4, 0.5, about 5.657, 1).
            return {std::exp2(f), s - f, std::exp2(s), T(1)};
        }
        case 6: {
            const T a = std::fabs(s);
            // Zero of either sign returns -1.0e30 for the exponent and the log, so no infinity
            // reaches the result.
            if (a == 0) return {T(-1.0e30f), T(1), T(-1.0e30f), T(1)};
            // Denormal inputs and logs just beside an integer are flagged, since there the floor
            // of log2 can land on either side of the integer.
            if (a < T(std::numeric_limits<float>::min()) || beside_integer(std::log2(a))) near_step = true;
            const T e = std::floor(std::log2(a));
            // For s = -12: a = 12, e = 3, mantissa 1.5 and log about 3.585, so y always lies in
            // [1, 2).
            return {e, a / std::exp2(e), std::log2(a), T(1)};
        }
        case 7: {
            // lit with C = (0.5, 0.25, _, 2) gives (1, 0.5, 0.0625, 1); with C.x = -1 it gives (1,
            // 0, 0, 1).
            const T d = std::max(C[0], T(0)), sp = std::max(C[1], T(0));
            const T p = std::clamp<T>(C[3], T(-127.9961f), T(127.9961f));
            // x <= 0 selects 0 whatever y and w hold; only the power needs y and w to be numbers.
            T z = 0;
            if (std::isnan(C[0]))
                z = nan;
            else if (C[0] > 0)
                z = std::isnan(C[1]) || std::isnan(C[3]) || (sp == 0 && p <= 0) ? nan : std::pow(sp, p);
            return {T(1), std::isnan(C[0]) ? nan : d, z, T(1)};
        }
        default: return {};
    }
}

template <class T>
void write_masked(Vec4<T>& dest, const Vec4<T>& value, uint32_t mask) {
    for (int i = 0; i < 4; ++i)
        if (mask & (8u >> i)) dest[i] = value[i];
}

}  // namespace

template <class T>
bool run_vertex_program(const uint32_t* program, uint32_t start, VshMachine<T>& m) {
    if (start > 135) return false;
    uint32_t last = start;
    while (last < 135 && !(program[4 * last + 3] & 1)) ++last;
    if (!(program[4 * last + 3] & 1)) return false;

    // Each run starts from zero temporaries, outputs of (0, 0, 0, 1), a0 of 0 and cleared flags;
    // inputs, constants and surf are kept.
    for (auto& r : m.R) r = splat<T>(0);
    for (auto& o : m.O) o = {T(0), T(0), T(0), T(1)};
    m.a0 = 0;
    m.address_undefined = false;
    m.near_step = false;
    for (uint32_t slot = start; slot <= last; ++slot) {
        const Decoded d = decode(program + 4 * slot);
        // A slot with no MAC op in 1..13 and no ILU op is skipped whole, output fields included.
        const bool mac_runs = d.mac_op >= 1 && d.mac_op <= 13;
        const bool ilu_runs = d.ilu_op != 0;
        if (!mac_runs && !ilu_runs) continue;
        // All three operands are read before any write, so a slot that reads and writes one
        // temporary sees its old value.
        const Vec4<T> A = read(m, d, d.a), B = read(m, d, d.b), C = read(m, d, d.c);
        const Vec4<T> mac = mac_runs ? mac_result(d.mac_op, A, B, C, m.near_step) : Vec4<T>{};
        const Vec4<T> ilu = ilu_runs ? ilu_result(d.ilu_op, C, m.near_step) : Vec4<T>{};
        // arl writes only a0. It adds 0.0001 before flooring, so 2.99995 gives 3. Values outside
        // the int range mark the address undefined and saturate a0, and NaN fails both comparisons
        // and gives 0.
        if (d.mac_op == 13) {
            if (beside_integer(mac[0] + T(0.0001f))) m.near_step = true;
            const T x = std::floor(mac[0] + T(0.0001f));
            if (!(x >= T(-2147483648.0) && x <= T(2147483647.0))) {
                m.address_undefined = true;
                m.a0 = x > 0 ? 2147483647 : (x < 0 ? -2147483647 - 1 : 0);
            } else {
                m.a0 = int(x);
            }
        } else {
            if (mac_runs) write_masked(m.R[d.temp_reg], mac, d.mac_temp_mask);
            // Paired with a vector operation, the scalar result goes to temporary 1.
            if (ilu_runs) write_masked(m.R[mac_runs ? 1 : d.temp_reg], ilu, d.ilu_temp_mask);
        }
        // Outputs need bank 1 and a nonzero mask. Only the low four bits of out_index count, and
        // index 0 writes the position into R[12], which vertex_outputs reads.
        if (d.out_bank == 1 && d.out_mask != 0) {
            // An arl slot has no vector result to output, and output from a unit that did not run
            // is dropped.
            const bool have = d.out_from_ilu ? ilu_runs : (mac_runs && d.mac_op != 13);
            if (have) {
                const uint32_t index = d.out_index & 15;
                Vec4<T>& dest = index == 0 ? m.R[12] : m.O[index];
                write_masked(dest, d.out_from_ilu ? ilu : mac, d.out_mask);
            }
        }
    }
    return true;
}

template <class T>
VshOutputs<T> vertex_outputs(const VshMachine<T>& m) {
    VshOutputs<T> out;
    const Vec4<T>& p = m.R[12];
    T w = p[3];
    if (w == 0 || std::isinf(w) || std::isnan(w)) w = 1;
    const T x = p[0] / m.surf[0] * 2 - 1, y = p[1] / m.surf[1] * 2 - 1, z = p[2] / m.surf[2];
    out.position = {x * w, y * w, z * w, w};
    const auto clamp01 = [](Vec4<T> v) {
        for (T& e : v) e = std::clamp<T>(e, 0, 1);
        return v;
    };
    // Only O[3] and O[4] are clamped to 0..1; the rest pass through in the order 9, 10, 11, 12, 5.
    out.outputs = {clamp01(m.O[3]), clamp01(m.O[4]), m.O[9], m.O[10], m.O[11], m.O[12], m.O[5]};
    return out;
}

// Only float and double are instantiated, so any other T fails at link time.
template bool run_vertex_program<float>(const uint32_t*, uint32_t, VshMachine<float>&);
template bool run_vertex_program<double>(const uint32_t*, uint32_t, VshMachine<double>&);
template VshOutputs<float> vertex_outputs<float>(const VshMachine<float>&);
template VshOutputs<double> vertex_outputs<double>(const VshMachine<double>&);

}  // namespace zr4test::shader

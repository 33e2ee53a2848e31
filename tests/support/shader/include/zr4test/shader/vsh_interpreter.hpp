// A reference for vertex programs: runs one program on the CPU instruction by instruction. It is
// written from the description of the instruction format (the field of every bit of the four words)
// and of the vector and scalar operations, independently of the GLSL translator, whose code was not
// consulted: the differential tests compare two readings of that description, not one with itself.
// T is float (the GPU's precision) or double (a more exact reference).
#pragma once

#include <array>
#include <cstdint>

namespace zr4test::shader {

template <class T>
using Vec4 = std::array<T, 4>;

template <class T>
struct VshMachine {
    std::array<Vec4<T>, 16> v{};    // inputs
    std::array<Vec4<T>, 192> c{};   // constants
    Vec4<T> surf{1, 1, 1, 1};       // surface width, height, depth range
    // Set by run(): temporaries (R[12] holds the position), outputs, the address register.
    std::array<Vec4<T>, 16> R{};
    std::array<Vec4<T>, 16> O{};
    int a0 = 0;
    // a0 was loaded from a value outside the int range or not a number (the shader's result is then
    // undefined; the interpreter clamps).
    bool address_undefined = false;
    // An operation met an argument where a rounding of the last bit can flip its result (floor just
    // beside an integer, a comparison of two nearly equal values, the logarithm of a denormal): a
    // faithful GPU may then differ from this reference by a step, not by a rounding.
    bool near_step = false;
};

// Where the processor's result is undefined (min, max and comparisons of a NaN), the reference gives
// NaN, so that a comparison can leave the component out.

// Runs the program of `program` (544 words) from slot `start`: R and O are reset first (R to 0,
// O to (0, 0, 0, 1)), a0 to 0. False (nothing run) when start > 135 or no end bit from start to 135.
template <class T>
bool run_vertex_program(const uint32_t* program, uint32_t start, VshMachine<T>& m);

// What the shader hands on after the program: the clip-space position and the seven outputs in the
// order oD0, oD1, oT0, oT1, oT2, oT3, oFog.
template <class T>
struct VshOutputs {
    Vec4<T> position;
    std::array<Vec4<T>, 7> outputs;
};
template <class T>
VshOutputs<T> vertex_outputs(const VshMachine<T>& m);

}  // namespace zr4test::shader

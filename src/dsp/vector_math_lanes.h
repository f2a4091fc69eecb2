#pragma once
// The array forms of the vector functions (vecExp, ...), written once over a lane type L and
// built per width in vector_math_sse2.cpp, _avx2.cpp and _avx512.cpp; vector_math.cpp picks
// the widest simdLevel() allows. Lanes are independent, so every width gives the same bits.
//
// Real-time contract: as the functions (no allocation, no lock, no system call).
#include <algorithm>

#include "dsp/lanes.h"
#include "dsp/vector_math.h"

namespace loom {

// f(x[0..In), y[0..Out)) over whole vectors of the In input arrays, writing the Out output
// arrays; the last n % L::N elements go through padded copies, so nothing past n is read or
// written. The pad is 1, a value every function takes without a special case.
template <class L, int In, int Out, class F>
void runArrays(const float* const (&in)[In], float* const (&out)[Out], int n, F f) {
    using V = typename L::V;
    int i = 0;
    for (; i + L::N <= n; i += L::N) {
        V x[In], y[Out];
        for (int a = 0; a < In; ++a) x[a] = L::load(in[a] + i);
        f(x, y);
        for (int b = 0; b < Out; ++b) L::store(out[b] + i, y[b]);
    }
    if (i == n) return;
    alignas(64) float pad[In > Out ? In : Out][L::N];
    V x[In], y[Out];
    for (int a = 0; a < In; ++a) {
        std::fill(pad[a], pad[a] + L::N, 1.0f);
        std::copy(in[a] + i, in[a] + n, pad[a]);
        x[a] = L::load(pad[a]);
    }
    f(x, y);
    for (int b = 0; b < Out; ++b) {
        L::store(pad[b], y[b]);
        std::copy(pad[b], pad[b] + (n - i), out[b] + i);
    }
}

// One entry per array form; kVecMathLanes4/8/16 hold the bodies of each width.
struct VecMathLanes {
    void (*exp)(const float*, float*, int);
    void (*log)(const float*, float*, int);
    void (*log2)(const float*, float*, int);
    void (*pow)(const float*, const float*, float*, int);
    void (*powScalar)(const float*, float, float*, int);
    void (*sqrt)(const float*, float*, int);
    void (*tanh)(const float*, float*, int);
    void (*sinCos)(const float*, float*, float*, int);
    void (*sin)(const float*, float*, int);
    void (*cos)(const float*, float*, int);
    void (*atan)(const float*, float*, int);
    void (*atan2)(const float*, const float*, float*, int);
};

template <class L> struct VecMathBodies {
    using V = typename L::V;
    // g(x) on one array.
    template <V (*G)(V)> static void unary(const float* x, float* out, int n) {
        runArrays<L, 1, 1>({x}, {out}, n, [](const V* a, V* r) { r[0] = G(a[0]); });
    }
    static V sqrtOf(V x) { return L::sqrt(x); }
    static V sinOf(V x) {
        V s, c;
        vm::sinCos<L>(x, s, c);
        return s;
    }
    static V cosOf(V x) {
        V s, c;
        vm::sinCos<L>(x, s, c);
        return c;
    }
    static void pow(const float* x, const float* y, float* out, int n) {
        runArrays<L, 2, 1>({x, y}, {out}, n,
                           [](const V* a, V* r) { r[0] = vm::pow<L>(a[0], a[1]); });
    }
    static void powScalar(const float* x, float y, float* out, int n) {
        const V yy = L::set(y);
        runArrays<L, 1, 1>({x}, {out}, n, [yy](const V* a, V* r) { r[0] = vm::pow<L>(a[0], yy); });
    }
    static void sinCos(const float* x, float* sinOut, float* cosOut, int n) {
        runArrays<L, 1, 2>({x}, {sinOut, cosOut}, n,
                           [](const V* a, V* r) { vm::sinCos<L>(a[0], r[0], r[1]); });
    }
    static void atan2(const float* y, const float* x, float* out, int n) {
        runArrays<L, 2, 1>({y, x}, {out}, n,
                           [](const V* a, V* r) { r[0] = vm::atan2<L>(a[0], a[1]); });
    }
};

template <class L> constexpr VecMathLanes vecMathLanes() {
    using B = VecMathBodies<L>;
    return {B::template unary<vm::exp<L>>,
            B::template unary<vm::log<L>>,
            B::template unary<vm::log2<L>>,
            B::pow,
            B::powScalar,
            B::template unary<B::sqrtOf>,
            B::template unary<vm::tanh<L>>,
            B::sinCos,
            B::template unary<B::sinOf>,
            B::template unary<B::cosOf>,
            B::template unary<vm::atan<L>>,
            B::atan2};
}

// Defined in vector_math_sse2.cpp, _avx2.cpp and _avx512.cpp; the wide ones only where
// simdLevel() allows them.
extern const VecMathLanes kVecMathLanes4;
extern const VecMathLanes kVecMathLanes8;
extern const VecMathLanes kVecMathLanes16;

} // namespace loom

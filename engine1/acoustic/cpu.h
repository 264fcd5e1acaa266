// What the running CPU offers, for loops that pick a wider form at run time
// (the same operations, so the same results, on any CPU).
#pragma once

namespace nuvra::engine1 {

// True when the CPU runs AVX instructions (four doubles a lane).
inline bool hasAvx() {
#if defined(__x86_64__)
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
#else
    return false;
#endif
}

} // namespace nuvra::engine1

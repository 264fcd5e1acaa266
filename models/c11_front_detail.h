// Internals of the C11 front end, shared only with its test.
#pragma once

#include <cstdint>

namespace nuvra::detail {

// The features through the kernels every x86-64 CPU runs, whatever this
// one offers (c11Front picks the faster ones where it can).
void c11FrontPortable(const std::int16_t* window, float* out);

// One lane of the front end's vectorised magnitude, sqrt(re^2 + im^2) in
// place of hypot: within 2e-15 relative of hypot, or 0 where re^2 + im^2 is
// 2^-120 or less (see magnitudes). fma picks the kernels c11Front runs on a
// CPU with FMA (ignored without one).
double frontMagnitude(double re, double im, bool fma);

// One lane of the front end's vectorised (ln v + 4.6) / 2.5, and the bound
// on its error that the float check relies on (see filterRun): 6e-15 for
// the portable kernel, 3e-13 for the FMA one.
double frontScaledLog(double v, bool fma);
double frontScaledLogError(bool fma);

} // namespace nuvra::detail

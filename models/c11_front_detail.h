// Internals of the C11 front end, shared only with its test.
#pragma once

namespace nuvra::detail {

// One lane of the front end's vectorised magnitude, sqrt(re^2 + im^2) in
// place of hypot: within 2e-15 relative of hypot, or 0 where re^2 + im^2 is
// 2^-120 or less (see magnitudes).
double frontMagnitude(double re, double im);

// One lane of the front end's vectorised (ln v + 4.6) / 2.5; within 6e-15 of
// the value std::log gives, which the front end relies on (see filterRun).
double frontScaledLog(double v);

} // namespace nuvra::detail

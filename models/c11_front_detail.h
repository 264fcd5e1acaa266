// Internals of the C11 front end, shared only with its test.
#pragma once

namespace nuvra::detail {

// One lane of the front end's vectorised (ln v + 4.6) / 2.5; within 6e-15 of
// the value std::log gives, which the front end relies on (see filterRun).
double frontScaledLog(double v);

} // namespace nuvra::detail

// Internals of the C11 front end, shared only with its test.
#pragma once

namespace nuvra::detail {

// One lane of the front end's vectorised hypot; equals std::hypot.
double frontHypot(double re, double im);

// One lane of the front end's vectorised natural log; within a few units in
// the last place of std::log, which the front end relies on (see storeLogs).
double frontLog(double v);

} // namespace nuvra::detail

// Internals of the C11 front end, shared only with its test.
#pragma once

namespace nuvra::detail {

// One lane of the front end's vectorised natural log; within a few units in
// the last place of std::log, which the front end relies on (see filterRun).
double frontLog(double v);

} // namespace nuvra::detail

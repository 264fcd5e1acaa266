// The error classes of stem separation. Each carries only its message; the
// song pipeline maps them to its own classes.
#pragma once

#include <stdexcept>

namespace qx::stems {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The model file is missing, cannot be loaded, or its tensors do not fit.
class ModelError : public Error {
public:
    using Error::Error;
};

// The cancel test asked separation to stop.
class Cancelled : public Error {
public:
    using Error::Error;
};

} // namespace qx::stems

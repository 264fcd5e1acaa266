// The error classes of the nuvra namespace. Each carries only its message;
// the worker maps the class to a protocol line and an exit code.
#pragma once

#include <stdexcept>

namespace nuvra {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A model directory or file that cannot be used, or a failed model run.
class ModelError : public Error {
public:
    using Error::Error;
};

// The job was cancelled; the message is always "nuvra: cancelled".
class Cancelled : public Error {
public:
    Cancelled() : Error("nuvra: cancelled") {}
    using Error::Error;
};

// Any fault that the analysis-file reader finds.
class FormatError : public Error {
public:
    using Error::Error;
};

} // namespace nuvra

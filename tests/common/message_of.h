// The message of the exception a call throws, for tests that check wording.
#pragma once

#include <functional>
#include <string>

namespace nuvra::test {

// The message of the E that f throws, or "no error".
template <class E>
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "no error";
}

} // namespace nuvra::test

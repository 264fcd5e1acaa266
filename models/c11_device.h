// Execution provider choice of the C11 model.
#pragma once

#include <cstdint>

namespace nuvra {

enum class C11Device : std::uint32_t { cpu = 0, coreml = 1, webgpu = 2, automatic = 3 };

} // namespace nuvra

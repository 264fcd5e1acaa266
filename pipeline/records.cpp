/*
 * Maps part and stage values to fixed names; values outside the enumerators still get a defined
 * string.
 */
#include "pipeline/records.h"

namespace nuvra {

std::string partName(PartId id) {
    switch (static_cast<std::uint8_t>(id)) {
    case 0: return "vocals";
    case 1: return "music";
    case 2: return "bass";
    default: return "?";
    }
}

std::string stageName(Stage stage) {
    return static_cast<std::int32_t>(stage) == 0 ? "splitting" : "findingNotes";
}

} // namespace nuvra

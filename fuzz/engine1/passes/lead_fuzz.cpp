// Hand-built lead inputs from bytes, with every branch's model active: the
// pass returns sorted lists or refuses a read off its input with
// std::out_of_range "vector"; nothing else may escape.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "engine1/passes/lead.h"

namespace {

using nuvra::engine1::Note;

const std::filesystem::path kModels = std::filesystem::path(NUVRA_FIXTURE_ROOT) / "fuzz_lead" / "active";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t flags = data[0];
    const std::uint8_t evidence = data[1];
    nuvra::engine1::LeaderInput in;
    in.linkShift = (flags & 1) ? 12 : 0;
    in.baseShift = (flags & 2) ? 12 : 0;
    in.homeShift = (flags & 4) ? -12 : 0;
    const bool provided = flags & 8;

    // 4 bytes per note: list (home, link, raw, 12 streams, 4 fronts), start
    // in 1/32 s, length in 1/64 s, pitch 15..114 (some off the keyboard).
    for (std::size_t i = 2; i + 4 <= size && i < 2 + 4 * 400; i += 4) {
        const double start = data[i + 1] / 32.0;
        const Note n{start, start + (data[i + 2] + 1) / 64.0, 15 + data[i + 3] % 100};
        const unsigned list = data[i] % 19;
        if (list == 0) in.home.push_back(n);
        if (list == 1) in.link.push_back(n);
        if (list == 2) in.raw.push_back(n);
        if (list >= 3 && list < 15) in.stream[list - 3].push_back(n);
        if (list >= 15) in.front[list - 15].push_back(n);
    }
    // Evidence rows: one per stream 0 note, unless the header asks for one
    // fewer or a short row.
    std::size_t rows = in.stream[0].size();
    if ((evidence & 3) == 1 && rows > 0) --rows;
    for (std::size_t k = 0; k < rows; ++k) {
        std::vector<double> row(25);
        for (std::size_t j = 0; j < 25; ++j) row[j] = data[(k * 25 + j) % size] / 32.0;
        in.octaveEvidence.push_back(row);
    }
    if ((evidence & 3) == 2 && !in.octaveEvidence.empty()) in.octaveEvidence.back().pop_back();

    nuvra::C11Maps maps;
    maps.frames = 16 * (evidence >> 2);
    const std::size_t cells = static_cast<std::size_t>(maps.frames) * nuvra::kKeys;
    for (auto* map : {&maps.attack, &maps.held, &maps.end}) {
        map->resize(cells);
        for (std::size_t c = 0; c < cells; ++c) (*map)[c] = data[(c * 7 + map->size()) % size] / 255.0f;
    }

    unsigned long asked = 0;
    const nuvra::engine1::FrontProvider front = [&](unsigned long n) {
        if (n != asked++) __builtin_trap();  // in order, each once
        return in.front[n];
    };
    try {
        const nuvra::engine1::LeadResult r = nuvra::engine1::lead(in, maps, kModels, provided ? front : nullptr);
        for (const auto* list : {&r.cadence, &r.retrace, &r.ascend, &r.direction, &r.leader}) {
            if (!std::is_sorted(list->begin(), list->end())) __builtin_trap();
        }
    } catch (const std::out_of_range& e) {
        if (std::string(e.what()) != "vector") __builtin_trap();
    }
    return 0;
}

/*
 * Runs octaveDown and echoPass on the same input notes, neither seeing the other's result, then
 * merges both with that input; octaveDown also fills the interval outputs.
 */
#include "engine1/passes/alone.h"

#include "engine1/passes/echo.h"
#include "engine1/passes/merge.h"
#include "engine1/passes/octave_down.h"

namespace nuvra::engine1 {

AloneResult alone(const std::vector<std::int16_t>& samples, const std::vector<Note>& notes,
                  const std::filesystem::path& modelDir) {
    AloneResult result;
    result.down = octaveDown(samples, notes, modelDir, result.intervalOutputs);
    result.solo = echoPass(samples, notes);
    result.notes = merge(notes, result.down, result.solo);
    return result;
}

} // namespace nuvra::engine1

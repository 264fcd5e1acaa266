// Chord restore: whether a note the pulse forests deleted is a chord tone,
// judged by its neighbours of the same pitch and by whether the chord pattern
// around it recurs elsewhere in the piece, possibly transposed.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/note.h"
#include "engine1/acoustic/forest.h"

namespace nuvra::engine1::detail {

inline constexpr unsigned kRestoreRowValues = 18;
using RestoreRow = std::array<double, kRestoreRowValues>;

// The kept notes of one deletion (pitches -64..191), indexed and clustered
// once for all of its deleted notes. Not for concurrent use: rows share
// scratch space.
class RestoreRows {
public:
    explicit RestoreRows(const std::vector<Note>& kept);
    RestoreRows(RestoreRows&&) noexcept;
    RestoreRows& operator=(RestoreRows&&) noexcept;
    ~RestoreRows();

    // The restore row of deleted note d with its "pulseall" and "guard" scores.
    RestoreRow row(const Note& d, double pulseAll, double guard);

private:
    struct Index;
    std::unique_ptr<Index> index_;
};

// The same row for one deleted note against a kept list indexed for it alone.
RestoreRow restoreRow(const Note& d, double pulseAll, double guard, const std::vector<Note>& kept);

// "chords.tree", loaded once for all deleted notes of one deletion.
class ChordRestore {
public:
    explicit ChordRestore(const std::filesystem::path& modelDir);
    // Output 0 of the forest on the restore row.
    double score(const Note& d, double pulseAll, double guard, RestoreRows& kept) const;
    double score(const Note& d, double pulseAll, double guard, const std::vector<Note>& kept) const;

private:
    Forest forest_;
};

} // namespace nuvra::engine1::detail

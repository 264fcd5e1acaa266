/*
 * Loads a binary table of decision trees and evaluates it on one input vector. The constructor
 * reads header and nodes through a bounded reader, and unreadable or out-of-range content ends in
 * the same runtime_error. Prediction walks each tree from node 0 to a leaf and adds that leaf's
 * values to the outputs. It does no bounds checks on nodes, so it relies on the index limits
 * enforced while loading.
 */
#include "engine1/acoustic/forest.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "common/regular_file.h"

namespace nuvra::engine1 {

namespace {

constexpr char kMagic[8] = {'V', 'U', 'Z', 'I', 'R', 'U', 'D', '1'};
constexpr std::uint32_t kMaxKind = 2;
constexpr std::uint32_t kMaxInputWidth = 4096;
constexpr std::uint32_t kMaxOutputs = 32;
constexpr std::uint32_t kMaxTrees = 8192;
constexpr std::uint64_t kMaxTableBytes = 134217728;  // nodes and values of all trees
constexpr std::int32_t kLeaf = -1;

// Fields are copied byte for byte into integers and doubles, with no swapping.
static_assert(std::endian::native == std::endian::little, "tree files are little-endian");

[[noreturn]] void invalid() { throw std::runtime_error("invalid tree table"); }

// Field by field from the file; a path that is no regular file reads as a
// file that did not open.
class Reader {
public:
    explicit Reader(const std::filesystem::path& path) : file_(RegularFile::open(path)) {}

    template <class T>
    T read() {
        T value;
        readBytes(reinterpret_cast<char*>(&value), sizeof value);
        return value;
    }
    void readBytes(char* out, std::size_t n) {
        if (!file_ || !file_->read(out, n)) invalid();
    }
    // Bytes left, so that nothing is sized beyond what the file can hold.
    std::uint64_t remaining() const {
        // The position test keeps the unsigned subtraction below from wrapping to a huge count.
        if (!file_ || file_->position() > file_->size()) return 0;
        return file_->size() - file_->position();
    }
    bool atEnd() { return file_ && file_->atEnd(); }

private:
    std::optional<RegularFile> file_;
};

} // namespace

Forest::Forest(const std::filesystem::path& path) {
    Reader in(path);
    std::array<char, sizeof kMagic> magic;
    in.readBytes(magic.data(), magic.size());
    if (std::memcmp(magic.data(), kMagic, sizeof kMagic) != 0) invalid();

    const auto fileKind = in.read<std::uint32_t>();
    const auto width = in.read<std::uint32_t>();
    const auto outs = in.read<std::uint32_t>();
    const auto treeCount = in.read<std::uint32_t>();
    const auto fileBase = in.read<double>();
    // At least one tree keeps the averaging in predict from dividing by zero, and a single output
    // for nonzero kinds lets its logistic step touch out[0] alone.
    if (fileKind > kMaxKind || width < 1 || width > kMaxInputWidth || treeCount < 1 ||
        treeCount > kMaxTrees || outs < 1 || outs > kMaxOutputs || (fileKind != 0 && outs != 1) ||
        !std::isfinite(fileBase)) {
        invalid();
    }

    // File size of one node: four 32-bit fields and the threshold make 24 bytes, then one double
    // per output, so 32 bytes with one output.
    const std::uint64_t nodeBytes = 24 + 8 * std::uint64_t{outs};
    std::uint64_t tableBytes = 0;  // 64-bit: nodeCount * nodeBytes alone can pass 2^32
    std::vector<Tree> read(treeCount);
    for (Tree& tree : read) {
        const auto nodeCount = in.read<std::uint32_t>();
        // Node 0 is the root where predict starts, so a tree needs at least one node.
        if (nodeCount == 0) invalid();
        const std::uint64_t bytes = nodeBytes * nodeCount;
        tableBytes += bytes;
        // Tested before the resizes, so a short file claiming a huge node count fails without a
        // large allocation.
        if (tableBytes > kMaxTableBytes || bytes > in.remaining()) invalid();
        tree.nodes.resize(nodeCount);
        tree.values.resize(std::size_t{nodeCount} * outs);

        for (std::uint32_t d = 0; d < nodeCount; ++d) {
            Node& node = tree.nodes[d];
            node.feature = in.read<std::int32_t>();
            node.left = in.read<std::uint32_t>();
            node.right = in.read<std::uint32_t>();
            node.missingLeft = in.read<std::uint32_t>();
            node.threshold = in.read<double>();
            // A leaf's child and threshold fields go unchecked because predict doesn't read them.
            if (node.feature != kLeaf) {
                // Children numbered above the parent keep every tree acyclic.
                if (node.feature < 0 || static_cast<std::uint32_t>(node.feature) >= width ||
                    node.left <= d || node.left >= nodeCount || node.right <= d ||
                    node.right >= nodeCount || node.missingLeft > 1 || std::isnan(node.threshold)) {
                    invalid();
                }
            }
            // Inner nodes carry values in the file too; reading them keeps the stream aligned,
            // though predict uses only a leaf's row.
            double* values = tree.values.data() + std::size_t{d} * outs;
            for (std::uint32_t j = 0; j < outs; ++j) {
                values[j] = in.read<double>();
                if (!std::isfinite(values[j])) invalid();
            }
        }
    }
    if (!in.atEnd()) invalid();

    trees = std::move(read);
    kind = fileKind;
    inputWidth = width;
    outputs = outs;
    base = fileBase;
}

std::vector<double> Forest::predict(const std::vector<double>& x) const {
    // Feature indices were checked against inputWidth, so this match keeps every lookup in x
    // within bounds.
    if (x.size() != inputWidth) throw std::invalid_argument("tree input width");
    std::vector<double> out(outputs, base);
    for (const Tree& tree : trees) {
        std::uint32_t d = 0;
        while (tree.nodes[d].feature != kLeaf) {
            const Node& node = tree.nodes[d];
            double v = x[static_cast<std::size_t>(node.feature)];
            // Rounding can change the branch: 0.1 becomes about 0.1000000015, which goes right at
            // a threshold of 0.1 where the double would go left.
            if (kind == 0) v = static_cast<float>(v);  // averaged forests compare in float32
            if (std::isnan(v)) {
                d = node.missingLeft == 1 ? node.left : node.right;
            } else {
                d = v <= node.threshold ? node.left : node.right;
            }
        }
        const double* values = tree.values.data() + std::size_t{d} * outputs;
        for (std::uint32_t j = 0; j < outputs; ++j) out[j] += values[j];
    }
    // Kind 1 keeps the plain sum; kind 2 maps it into 0 to 1, a sum of 0 giving 0.5.
    if (kind == 0) {
        const double count = static_cast<double>(trees.size());
        for (double& v : out) v = v / count;
    } else if (kind == 2) {
        out[0] = 1.0 / (std::exp(-out[0]) + 1.0);
    }
    return out;
}

} // namespace nuvra::engine1

// Decision forests read from "VUZIRUD1" tree files: averaged (kind 0),
// summed (kind 1) or logistic (kind 2), evaluated on one feature vector.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace nuvra::engine1 {

class Forest {
public:
    struct Node {
        std::int32_t feature;      // -1 marks a leaf
        std::uint32_t left;
        std::uint32_t right;
        std::uint32_t missingLeft; // 1: a NaN feature goes left
        double threshold;          // x <= threshold goes left
    };
    struct Tree {
        std::vector<Node> nodes;
        std::vector<double> values;  // node-major, `outputs` per node
    };

    // Reads and validates the whole file; any fault throws
    // std::runtime_error "invalid tree table".
    explicit Forest(const std::filesystem::path& path);

    // `outputs` values; throws std::invalid_argument "tree input width".
    std::vector<double> predict(const std::vector<double>& x) const;

    std::vector<Tree> trees;
    std::uint32_t kind = 0;
    std::uint32_t inputWidth = 0;
    std::uint32_t outputs = 0;
    double base = 0.0;
};

} // namespace nuvra::engine1

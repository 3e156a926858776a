// The image candidates of a srcset attribute (<img srcset>, <source
// srcset>), read as browsers parse the attribute: a list of candidates
// separated by commas, each an address and its descriptors ("2x", "480w").
// An address may hold commas, though none at its end; a candidate whose
// descriptors a browser refuses ("2q", "1x 2x", "0w") is no candidate.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// Where one candidate's address lies in the attribute's value.
struct SrcsetCandidate {
    std::size_t begin = 0;
    std::size_t size = 0;
};

// The candidates of a srcset value, in the order they are written.
std::vector<SrcsetCandidate> srcset_candidates(std::string_view value);

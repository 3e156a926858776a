// Where the byte ranges of a split download lie. Pure arithmetic, shared by
// the dispatcher and its tests. Every range is inclusive at both ends; a
// total length is the count of bytes, so the last byte of a file is T - 1.
#pragma once

#include <cstdint>
#include <vector>

struct ByteRange {
    std::int64_t first = 0;
    std::int64_t last = 0;  // inclusive

    bool operator==(const ByteRange&) const = default;
};

// The first piece, fetched before the file is split: `min_size` bytes from
// the window's start when a window S..E is asked (never past E), else from
// `first` (the resume offset).
ByteRange first_piece_range(bool window_asked, std::int64_t window_start, std::int64_t window_end,
                            std::int64_t first, std::int64_t min_size);

struct PieceLayoutInput {
    std::int64_t piece0_last = 0;   // L: last byte of the first piece
    std::int64_t total = 0;         // T: bytes of the resource
    bool window_asked = false;      // a window S..E is asked: it ends the file at E
    std::int64_t window_end = 0;    // E (inclusive)
    std::int64_t piece_min_size = 1;
    int max_pieces = 1;
    std::int64_t far_threshold = 0;  // bytes split at most at once; beyond them far ranges (0 or below: none)
};

// Bounds of one split, whatever total a server names: a larger file gets
// larger pieces and far ranges, never more of them.
inline constexpr std::int64_t kMostPieces = 256;
inline constexpr std::int64_t kMostFarRanges = 1024;

struct PieceLayout {
    std::vector<ByteRange> pieces;      // pieces 1 .. n, fetched by the segment threads
    std::vector<ByteRange> far_ranges;  // the far end, each split and fetched after the bytes before it
    std::int64_t end = 0;               // one past the last byte of the split part
};

// The pieces after the first one (at most kMostPieces) and the far ranges
// beyond the threshold (at most kMostFarRanges).
// Nothing is left (no piece, no far range) when the first piece reached the
// end.
PieceLayout piece_layout(const PieceLayoutInput& in);

// Bytes S..E of a whole answer: moves them to the front of `data` (length
// `length`) and returns the new length; only the bytes that exist are kept
// (S..min(E, length - 1)), and an answer no longer than the window is left
// alone.
std::size_t range_cut(char* data, std::size_t length, std::int64_t start, std::int64_t end);

#include "runtime/piece_layout.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

ByteRange first_piece_range(bool window_asked, std::int64_t window_start, std::int64_t window_end,
                            std::int64_t first, std::int64_t min_size)
{
    const std::int64_t size = std::max<std::int64_t>(1, min_size);
    if (window_asked) return {window_start, std::min(window_end, window_start + size - 1)};
    return {first, first + size - 1};
}

PieceLayout piece_layout(const PieceLayoutInput& in)
{
    PieceLayout out;
    const std::int64_t L = in.piece0_last;
    std::int64_t T = in.total;
    // A window ends the file at its last byte E: T counts bytes, E is one.
    if (in.window_asked && in.window_end >= 0 && T - 1 > in.window_end) T = in.window_end + 1;
    out.end = std::max(T, L + 1);
    if (T - L <= 1) return out;

    const std::int64_t threshold = in.far_threshold;
    if (threshold > 0 && T - L > threshold && L <= INT64_MAX - threshold) {
        const std::int64_t B = L + threshold;
        const std::int64_t rest = T - B - 1;
        const std::int64_t n = std::min(rest / threshold + 1, kMostFarRanges);
        const std::int64_t z = rest / n;
        for (std::int64_t k = 0; k < n; ++k)
            out.far_ranges.push_back({B + k * z, k + 1 == n ? T - 1 : B + (k + 1) * z - 1});
        T = B;
        out.end = T;
        if (T - L <= 1) return out;
    }

    const std::int64_t R = T - L - 1;  // bytes after the first piece
    std::int64_t n = R / std::max<std::int64_t>(1, in.piece_min_size) + 1;
    n = std::clamp<std::int64_t>(n, 1, std::clamp<std::int64_t>(in.max_pieces, 1, kMostPieces));
    n = std::min(n, R);  // every piece holds a byte at least
    const std::int64_t z = R / n;
    for (std::int64_t i = 1; i <= n; ++i)
        out.pieces.push_back({L + (i - 1) * z + 1, i == n ? T - 1 : L + i * z});
    return out;
}

std::size_t range_cut(char* data, std::size_t length, std::int64_t start, std::int64_t end)
{
    if (start < 0 || end < start) return length;
    const auto wanted = static_cast<std::uint64_t>(end - start) + 1;
    if (length <= wanted) return length;
    const auto from = static_cast<std::uint64_t>(start);
    // An answer shorter than the window's start holds none of it.
    if (from >= length) return length;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, length - from));
    std::memmove(data, data + from, n);
    return n;
}

// z = x + y over a 64 x 64 float32 matrix in 16 x 16 tiles, one tile per block (16 blocks), with a
// printf per block. Built twice: as it should be, and with QEL_TEST_WRONG_TILE, where a block takes
// its tile's column from the wrong part of its index (b / 4, the row, instead of b % 4). The wrong
// kernel writes only the tiles on the diagonal, each several times: every tile off the diagonal
// keeps the zeros it was given, and the run report's heatmap shows exactly those tiles.
#include <qel_sim/kernel.h>

#include <cstdint>

namespace {
constexpr uint32_t SIDE = 64;
constexpr uint32_t TILE = 16;
constexpr uint32_t TILES_PER_ROW = SIDE / TILE;
}  // namespace

QEL_KERNEL void tile_add(uint8_t* x, uint8_t* y, uint8_t* z, uint8_t* printWorkspace)
{
    qel_sim::PrintInit(printWorkspace, 16384, 256);
    const uint32_t b = qel_sim::BlockIdx();
    const uint32_t tileRow = b / TILES_PER_ROW;
#ifdef QEL_TEST_WRONG_TILE
    const uint32_t tileCol = b / TILES_PER_ROW;
#else
    const uint32_t tileCol = b % TILES_PER_ROW;
#endif
    const float* xs = reinterpret_cast<const float*>(x);
    const float* ys = reinterpret_cast<const float*>(y);
    float* zs = reinterpret_cast<float*>(z);
    for (uint32_t r = tileRow * TILE; r < (tileRow + 1) * TILE; ++r) {
        for (uint32_t c = tileCol * TILE; c < (tileCol + 1) * TILE; ++c) {
            zs[r * SIDE + c] = xs[r * SIDE + c] + ys[r * SIDE + c];
        }
    }
    qel_sim::Printf("block %d: tile (%d, %d)\n", static_cast<int32_t>(b), static_cast<int32_t>(tileRow),
                    static_cast<int32_t>(tileCol));
}

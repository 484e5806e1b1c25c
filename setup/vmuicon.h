// The game's icon, made from the VMU save icon that lies inside the boot
// program in front of the save file name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr uint32_t VMUICON_LOAD_ADDRESS = 0x8c010000u;
inline constexpr int vmuicon_sizes[7] = {16, 24, 32, 48, 64, 128, 256};

// Finds the icon's palette in the boot program; 0 with *offset set, or -1
// with the reason in err.
int vmuicon_locate(const uint8_t* data, size_t len, uint32_t load_address, size_t* offset, char* err,
                   size_t err_size);
// 32x32 picture (palette of 16 ARGB4444 entries, then 4-bit pixels) to 1024
// RGBA pixels.
void vmuicon_to_rgba(const uint8_t* palette, const uint8_t* bitmap, uint8_t* rgba);
// Nearest-neighbour scale of the 32x32 RGBA picture to n x n.
void vmuicon_scale(const uint8_t* rgba32, int n, uint8_t* out);
// The ICO file (seven sizes) for the icon at `icon` (palette, then bitmap);
// nullopt for a null icon, a count below 1, or a failed encoding.
std::optional<std::vector<uint8_t>> vmuicon_make_ico(const uint8_t* icon, int count);

// An 8-bit RGBA PNG (rows top to bottom) compressed with zlib at `level`.
std::optional<std::vector<uint8_t>> png_encode_rgba(const uint8_t* rgba, int w, int h, int level);

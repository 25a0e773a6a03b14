// Disk images for the integration tests: made by sgdisk, inspected by
// sgdisk, and patched by hand where a test needs a table sgdisk refuses to
// write (overlapping entries, broken headers).
#pragma once

#include "../le_fields.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace gi {

constexpr std::uint64_t sector = 512;
constexpr std::uint64_t mib = 1024 * 1024;
constexpr std::uint64_t gib = 1024 * mib;

// truncate -s SIZE PATH, then sgdisk with ARGS on it ("" when ARGS is empty).
// Returns "" or what failed.
std::string make_image(const std::string &path, std::uint64_t size,
                       const std::vector<std::string> &sgdisk_args);
// Changes the file's size as truncate does (sparse when growing).
std::string resize(const std::string &path, std::uint64_t size);

// sgdisk -v says "No problems found."; its full text otherwise.
std::string verify_problems(const std::string &path);
// "Last sector" of partition PART as sgdisk -i reports it, or -1.
std::int64_t last_sector(const std::string &path, int part);

// The file's size and the bytes of every data region, found with SEEK_DATA
// and SEEK_HOLE so that a sparse image of terabytes is not read whole.
std::string fingerprint(const std::string &path);

std::vector<std::byte> read_at(const std::string &path, std::uint64_t offset, std::size_t size);
bool write_at(const std::string &path, std::uint64_t offset, std::span<const std::byte> data);
// The table's little-endian fields, read and written in place.
using gptgrow::load32;
using gptgrow::load64;
using gptgrow::store32;
using gptgrow::store64;

// A bit-at-a-time CRC-32, independent of the program's table-driven one.
std::uint32_t crc32(std::span<const std::byte> data);

// Edits the primary header (sector 1) with EDIT, then stores a CRC over the
// first 92 bytes when RESEAL is set, so that only the edited field is wrong.
bool patch_header(const std::string &path, const std::function<void(std::span<std::byte>)> &edit,
                  bool reseal = true);
// Edits the primary entry array (all of it, as one span), then stores its
// CRC and a fresh header CRC.
bool patch_entries(const std::string &path,
                   const std::function<void(std::span<std::byte>, std::uint32_t entry_size)> &edit);

} // namespace gi

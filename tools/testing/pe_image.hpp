#pragma once
// Reads what the tests check in a built Windows program file (PE32+): the subsystem it runs in, its
// sections and symbols, and the resources of its resource directory. Read from the bytes, not through the
// system's loader, so that the check does not depend on what wine's loader accepts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qv::testing {

inline constexpr std::uint16_t kSubsystemWindowsGui = 2;
inline constexpr std::uint16_t kSubsystemWindowsConsole = 3;

inline constexpr std::uint32_t kResourceIcon = 3;        // RT_ICON
inline constexpr std::uint32_t kResourceGroupIcon = 14;  // RT_GROUP_ICON
inline constexpr std::uint32_t kResourceVersion = 16;    // RT_VERSION
inline constexpr std::uint32_t kResourceManifest = 24;   // RT_MANIFEST

struct PeResource {
  std::uint32_t type;
  std::optional<std::uint32_t> id;  // none for a resource with a name
  std::uint32_t language;
  std::string bytes;
};

struct PeImage {
  std::uint16_t subsystem = 0;
  std::uint32_t symbol_count = 0;     // entries of the COFF symbol table
  std::vector<std::string> sections;  // names, long ones read from the string table
  std::vector<PeResource> resources;  // in the directory's order

  std::vector<const PeResource*> resources_of(std::uint32_t type) const;
};

// The failure says what in the file is not as a PE32+ program file has it.
Result<PeImage, std::string> read_pe_image(const std::filesystem::path& file);

}  // namespace qv::testing

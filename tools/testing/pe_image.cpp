/*
 * Parses a 64-bit Windows executable straight from its bytes, so tests can check its subsystem,
 * symbol count, section names and embedded resources. The whole file is loaded into memory, and
 * bounds-checked reads turn a truncated header into an error text. The headers come first, then
 * the section table, and last the resource tree, whose data addresses can be turned into file
 * offsets only once the sections are known.
 */
#include "testing/pe_image.hpp"

#include <charconv>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace qv::testing {
namespace {

constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kResourceDirectoryIndex = 2;
// The same top bit has two meanings, depending on the word: in an entry's target it marks a
// subdirectory, in its key a name given as a string instead of a number.
constexpr std::uint32_t kSubdirectoryBit = 0x80000000;
constexpr std::uint32_t kNameBit = 0x80000000;
constexpr std::size_t kSymbolSize = 18;
constexpr int kMaximumDepth = 3;  // type, name, language

struct Section {
  std::uint32_t virtual_address;
  std::uint32_t virtual_size;
  std::uint32_t raw_size;
  std::uint32_t raw_offset;
};

// Little-endian reads that fail instead of reading past the end of the file.
class Bytes {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}

  template <class T>
  std::optional<T> at(std::size_t offset) const {
    // Comparing the remaining length, rather than offset + sizeof(T), keeps a huge offset from
    // wrapping round and passing the check.
    if (offset > data_.size() || data_.size() - offset < sizeof(T))
      return std::nullopt;
    T value = 0;
    // Goes from the last byte to the first: the bytes 4D 5A give 0x5A, then 0x5A4D, whatever the
    // byte order of the host.
    for (std::size_t i = sizeof(T); i-- > 0;)
      value = static_cast<T>((value << 8) | static_cast<std::uint8_t>(data_[offset + i]));
    return value;
  }
  std::optional<std::string> slice(std::size_t offset, std::size_t length) const {
    if (offset > data_.size() || data_.size() - offset < length)
      return std::nullopt;
    return data_.substr(offset, length);
  }

 private:
  std::string data_;
};

// Meant for one read(): sections_ and resources_ fill up during the call, and the resources are
// moved into the result.
class Reader {
 public:
  explicit Reader(Bytes bytes) : bytes_(std::move(bytes)) {}

  Result<PeImage, std::string> read() {
    const auto pe_offset = bytes_.at<std::uint32_t>(0x3C);
    // A read past the end yields an empty optional, which never equals the expected value, so a
    // file too short for a signature is refused here as well.
    if (bytes_.at<std::uint16_t>(0) != std::uint16_t{0x5A4D} || !pe_offset ||
        bytes_.at<std::uint32_t>(*pe_offset) != std::uint32_t{0x00004550})
      return qv::err(std::string("no MZ and PE signatures"));
    const std::size_t coff = *pe_offset + 4;
    const auto section_count = bytes_.at<std::uint16_t>(coff + 2);
    const auto symbol_table = bytes_.at<std::uint32_t>(coff + 8);
    const auto symbol_count = bytes_.at<std::uint32_t>(coff + 12);
    const auto optional_size = bytes_.at<std::uint16_t>(coff + 16);
    const std::size_t optional = coff + 20;
    if (!section_count || !symbol_table || !symbol_count || !optional_size)
      return qv::err(std::string("the file header is cut short"));
    if (bytes_.at<std::uint16_t>(optional) != kPe32PlusMagic)
      return qv::err(std::string("not a PE32+ optional header"));
    PeImage image;
    image.symbol_count = *symbol_count;
    const auto subsystem = bytes_.at<std::uint16_t>(optional + 68);
    const auto directory_count = bytes_.at<std::uint32_t>(optional + 108);
    if (!subsystem || !directory_count)
      return qv::err(std::string("the optional header is cut short"));
    image.subsystem = *subsystem;

    // The string table follows directly after the symbols: a symbol table at 1000 with 10 symbols
    // puts it at 1000 + 10 * 18 = 1180.
    const std::size_t string_table = std::size_t{*symbol_table} + std::size_t{*symbol_count} * kSymbolSize;
    // Uses the size stated in the file header, since the number of data directories makes the
    // optional header's length vary.
    const std::size_t section_table = optional + *optional_size;
    for (std::uint16_t i = 0; i < *section_count; ++i) {
      const std::size_t header = section_table + std::size_t{i} * 40;
      const auto name = bytes_.slice(header, 8);
      const auto virtual_size = bytes_.at<std::uint32_t>(header + 8);
      const auto virtual_address = bytes_.at<std::uint32_t>(header + 12);
      const auto raw_size = bytes_.at<std::uint32_t>(header + 16);
      const auto raw_offset = bytes_.at<std::uint32_t>(header + 20);
      if (!name || !virtual_size || !virtual_address || !raw_size || !raw_offset)
        return qv::err(fmt::format("section header {} is cut short", i));
      sections_.push_back({*virtual_address, *virtual_size, *raw_size, *raw_offset});
      // Passing 0 says there is no string table, and a "/4" style name is then kept as it stands.
      image.sections.push_back(section_name(*name, *symbol_table != 0 ? string_table : 0));
    }

    // An image without a resource directory is valid: it is returned with its resources empty,
    // here or when the directory's address is 0.
    if (*directory_count <= kResourceDirectoryIndex)
      return image;
    const auto resources_address = bytes_.at<std::uint32_t>(optional + 112 + kResourceDirectoryIndex * 8);
    if (!resources_address)
      return qv::err(std::string("the data directories are cut short"));
    if (*resources_address == 0)
      return image;
    // Needs the complete sections_ list, so it must stay after the loop above.
    const auto root = file_offset(*resources_address);
    if (!root)
      return qv::err(std::string("the resource directory lies in no section"));
    root_ = *root;
    auto walked = walk(0, 0, {});
    if (!walked)
      return qv::err(std::move(walked).error());
    image.resources = std::move(resources_);
    return image;
  }

 private:
  // "/4" names the section by its offset in the COFF string table, for names longer than eight bytes.
  std::string section_name(const std::string& field, std::size_t string_table) const {
    // Short names are padded with zeros; a name filling all eight bytes has none, and find() then
    // returns npos, which keeps the whole field.
    const std::string name = field.substr(0, field.find('\0'));
    if (!name.starts_with('/') || string_table == 0)
      return name;
    std::size_t offset = 0;
    if (std::from_chars(name.data() + 1, name.data() + name.size(), offset).ec != std::errc())
      return name;
    std::string long_name;
    // Stops at the terminating zero or at the end of the file, so a damaged table gives a
    // shortened or empty name rather than an error.
    for (std::size_t at = string_table + offset;; ++at) {
      const auto byte = bytes_.at<std::uint8_t>(at);
      if (!byte || *byte == 0)
        return long_name;
      long_name.push_back(static_cast<char>(*byte));
    }
  }

  std::optional<std::size_t> file_offset(std::uint32_t address) const {
    for (const Section& section : sections_) {
      // Bounded by the raw size, because only those bytes exist in the file. With a section at
      // address 0x3000 and raw offset 0x1A00, address 0x3010 becomes 0x1A10.
      if (address >= section.virtual_address && address - section.virtual_address < section.raw_size)
        return std::size_t{section.raw_offset} + (address - section.virtual_address);
    }
    return std::nullopt;
  }

  // One directory of the tree: `path` holds the type and the name above it.
  Result<void, std::string> walk(std::uint32_t directory, int depth, std::vector<std::uint32_t> path) {
    if (depth >= kMaximumDepth)
      return qv::err(std::string("the resource tree is deeper than type, name and language"));
    // Directory offsets count from the root of the resource tree, unlike the address of the data
    // itself, which take() has to map through the sections.
    const std::size_t at = root_ + directory;
    const auto named = bytes_.at<std::uint16_t>(at + 12);
    const auto numbered = bytes_.at<std::uint16_t>(at + 14);
    if (!named || !numbered)
      return qv::err(std::string("a resource directory is cut short"));
    // Named and numbered entries sit in one run of 8-byte records after the 16-byte directory
    // header, so a single loop covers both.
    for (std::size_t i = 0; i < std::size_t{*named} + *numbered; ++i) {
      const auto key = bytes_.at<std::uint32_t>(at + 16 + i * 8);
      const auto target = bytes_.at<std::uint32_t>(at + 20 + i * 8);
      if (!key || !target)
        return qv::err(std::string("a resource directory entry is cut short"));
      std::vector<std::uint32_t> below = path;
      below.push_back(*key);
      const bool subdirectory = (*target & kSubdirectoryBit) != 0;
      // Depths 0 and 1 must lead to subdirectories and depth 2 to data. This ends the recursion
      // even when a directory points back to itself, and guarantees that take() gets a path of
      // exactly three keys.
      if (subdirectory != (depth < kMaximumDepth - 1))
        return qv::err(std::string("a resource directory entry lies at the wrong depth"));
      auto step = subdirectory ? walk(*target & ~kSubdirectoryBit, depth + 1, below) : take(*target, below);
      if (!step)
        return step;
    }
    return {};
  }

  Result<void, std::string> take(std::uint32_t entry, const std::vector<std::uint32_t>& path) {
    const auto address = bytes_.at<std::uint32_t>(root_ + entry);
    const auto size = bytes_.at<std::uint32_t>(root_ + entry + 4);
    // Each step passes an empty optional on, so a cut-short entry, an address in no section and a
    // size past the end of the file all end in the one error below.
    const auto offset = address ? file_offset(*address) : std::nullopt;
    const auto data = offset && size ? bytes_.slice(*offset, *size) : std::nullopt;
    if (!data)
      return qv::err(std::string("a resource's data lies outside the file"));
    // A resource named by a string gets no id, and the string itself is not read; type and
    // language are stored as the raw keys.
    const bool has_id = (path[1] & kNameBit) == 0;
    resources_.push_back({path[0], has_id ? std::optional(path[1]) : std::nullopt, path[2], *data});
    return {};
  }

  Bytes bytes_;
  std::vector<Section> sections_;
  std::size_t root_ = 0;
  std::vector<PeResource> resources_;
};

}  // namespace

// The pointers refer into this image's resources, so they are valid only while the image lives and
// that vector is unchanged.
std::vector<const PeResource*> PeImage::resources_of(std::uint32_t type) const {
  std::vector<const PeResource*> found;
  for (const PeResource& resource : resources) {
    if (resource.type == type)
      found.push_back(&resource);
  }
  return found;
}

Result<PeImage, std::string> read_pe_image(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return qv::err("cannot open " + file.string());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Reader(Bytes(std::move(data))).read();
}

}  // namespace qv::testing

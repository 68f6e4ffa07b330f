/*
 * Reads a ZIP archive's central directory from an open file and checks it against the file before
 * anything is extracted. readCentralDirectory reads the file's tail and lets
 * zipdir::locateDirectory and zipdir::parseDirectory find and parse the records. It then reads
 * each entry's local header to learn where that entry's data starts. findOverlap works on that
 * result through each entry's dataStart, writtenName chooses the name an entry is extracted under,
 * and entryPathParts splits a name into path parts.
 */
#include "Zipwell/CentralDirectory.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>

#include "Launcher/platform/Nfd.h"
#include "Launcher/platform/UniqueFd.h"
#include "Zipwell/ZipDirectory.h"

namespace launcher::zipwell {
namespace {

// The fixed part of a local header; the lengths of its name and its extra field stand at bytes 26
// and 28.
constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::uint16_t kUtf8Flag = 0x0800;

// With too few bytes after offset there is no match; only the literal's four bytes are compared,
// not its closing NUL.
bool startsWith(std::string_view bytes, std::size_t offset, const char (&signature)[5]) {
  return bytes.size() >= offset + 4 && std::memcmp(bytes.data() + offset, signature, 4) == 0;
}

}  // namespace

std::variant<CentralDirectory, std::string> readCentralDirectory(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    return std::string("it is not a readable file");
  const auto fileSize = static_cast<std::uint64_t>(status.st_size);
  // A file shorter than the tail is read whole, so fileSize - tailSize never wraps.
  const std::uint64_t tailSize = std::min(fileSize, zipdir::kTailBytes);
  const auto tail = platform::readAt(fd, fileSize - tailSize, tailSize);
  if (!tail) return std::string("it cannot be read");
  auto located = zipdir::locateDirectory(*tail, fileSize);
  if (auto* why = std::get_if<std::string>(&located)) return *why;
  const auto& location = std::get<zipdir::DirectoryLocation>(located);

  // Data before the archive (a self-extracting stub) shifts every position by the same amount.
  const std::uint64_t shift = location.end - location.offset - location.size;
  CentralDirectory directory;
  // Take a 1000-byte stub: the end record is found at 5000 and the directory is recorded at 3000
  // with 1000 bytes. Then shift = 5000 - 3000 - 1000 = 1000, and the directory is read from 4000.
  // locateDirectory keeps offset + size within end, so shift never wraps.
  directory.start = location.offset + shift;
  directory.counted = location.entries;
  // An end record that counts no entries lists none, whatever its directory holds: the caller
  // says so.
  if (location.entries == 0) return directory;
  const auto bytes = platform::readAt(fd, directory.start, location.size);
  if (!bytes) return std::string("its directory cannot be read");
  auto parsed = zipdir::parseDirectory(*bytes, location);
  if (auto* why = std::get_if<std::string>(&parsed)) return *why;

  auto& records = std::get<zipdir::Directory>(parsed).entries;
  directory.entries.reserve(records.size());
  for (std::size_t index = 0; index < records.size(); ++index) {
    zipdir::Entry& record = records[index];
    const std::string number = "entry " + std::to_string(index + 1);
    CentralEntry entry;
    // The written name is worked out before the stored name is moved out of the record.
    entry.written = writtenName(record.name, record.flags, record.extra);
    entry.name = std::move(record.name);
    entry.flags = record.flags;
    entry.method = record.method;
    entry.dosDate = record.dosDate;
    entry.modified = zipdir::extendedModificationTime(record.extra);
    entry.externalAttributes = record.externalAttributes;
    entry.compressedSize = record.compressedSize;
    entry.uncompressedSize = record.uncompressedSize;
    // An all-ones 32-bit size means parseDirectory took the value from the ZIP64 field.
    entry.zip64Sizes =
        record.storedCompressedSize == 0xFFFFFFFF || record.storedUncompressedSize == 0xFFFFFFFF;
    entry.localHeader = record.localHeader + shift;
    const auto header = platform::readAt(fd, entry.localHeader, kLocalHeaderSize);
    if (!header || !startsWith(*header, 0, "PK\x03\x04")) return number + " has no local header";
    const auto u16 = [&](std::size_t at) {
      return static_cast<std::uint64_t>(static_cast<unsigned char>((*header)[at])) |
             static_cast<std::uint64_t>(static_cast<unsigned char>((*header)[at + 1])) << 8;
    };
    // The local header's own name and extra lengths count here, and they may differ from the
    // central record's. A header at 100 with an 8-byte name and a 12-byte extra has its data at
    // 150.
    entry.dataStart = entry.localHeader + kLocalHeaderSize + u16(26) + u16(28);
    // The first test keeps the subtraction in the second from wrapping.
    if (entry.dataStart > directory.start ||
        entry.compressedSize > directory.start - entry.dataStart)
      return number + " runs into the directory";
    directory.entries.push_back(std::move(entry));
  }
  return directory;
}

std::string writtenName(std::string_view name, std::uint16_t flags, std::string_view extra) {
  if ((flags & kUtf8Flag) != 0) return std::string(name);
  const auto field = zipdir::unicodePath(extra);
  if (!field || field->name.empty() || !platform::isValidUtf8(field->name))
    return std::string(name);
  // The CRC-32 of the stored bytes, seeded with 0, which is what the field records.
  const auto stored = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size())));
  return field->storedNameCrc == stored ? std::string(field->name) : std::string(name);
}

std::optional<std::pair<std::size_t, std::size_t>> findOverlap(const CentralDirectory& directory) {
  const auto& entries = directory.entries;
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].localHeader < entries[b].localHeader;
  });
  // The entry reaching furthest so far: anything starting before its end overlaps it.
  std::optional<std::size_t> furthest;
  for (const std::size_t index : order) {
    // A header that starts exactly at the furthest end does not overlap: data ending at 100 and a
    // header at 100 both pass. Two entries with the same header position always overlap, since
    // dataEnd lies at least 30 bytes past localHeader.
    if (furthest && entries[index].localHeader < entries[*furthest].dataEnd())
      return std::pair{*furthest, index};
    if (!furthest || entries[index].dataEnd() > entries[*furthest].dataEnd()) furthest = index;
  }
  return std::nullopt;
}

std::vector<std::string> entryPathParts(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // When at == name.size(), it acts as a final separator, so the last part is taken. "a\./b//c"
  // gives "a", "b", "c", and an empty name gives nothing.
  for (std::size_t at = 0; at <= name.size(); ++at) {
    if (at < name.size() && name[at] != '/' && name[at] != '\\') continue;
    const std::string_view part = name.substr(start, at - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = at + 1;
  }
  return parts;
}

}  // namespace launcher::zipwell

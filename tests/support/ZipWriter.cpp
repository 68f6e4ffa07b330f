/*
 * Builds ZIP archives for tests through minizip, then patches their bytes to make damaged or
 * misleading ones. A ZipEntry made by file() or directory() goes to ZipWriter::add, which opens,
 * fills and closes one minizip entry. close() must come last because it writes the central
 * directory. writeZip and zipBytes wrap that sequence. The damage helpers read the whole file,
 * find a record by signature and name, rewrite little-endian fields and write the file back. Other
 * helpers build extra fields, pseudo-random bytes, gzip or zlib streams and local times.
 */
#include "tests/support/ZipWriter.h"

#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "tests/support/TestFolders.h"

namespace launcher::testing {
namespace {

// "Made by" Unix (3), format 2.0: readers then take the upper 16 bits of the external
// attributes as a Unix mode.
constexpr uLong kMadeByUnix = (3u << 8) | 20u;

void check(int result, const std::string& what) {
  if (result != ZIP_OK) throw std::runtime_error(what + " failed with " + std::to_string(result));
}

zip_fileinfo fileInfo(const ZipEntry& entry) {
  zip_fileinfo info{};
  info.dosDate = entry.dosDate;
  info.external_fa = entry.externalAttributes;
  // minizip replaces a dosDate of 0 by the date encoded from tmz_date, which adds one to the
  // month; a month of -1 (wrapping to 0) makes that encoding 0 as well.
  if (entry.dosDate == 0) info.tmz_date.tm_mon = UINT_MAX;
  return info;
}

}  // namespace

ZipEntry file(std::string name, std::string data) {
  ZipEntry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  return entry;
}

ZipEntry directory(std::string name) {
  ZipEntry entry;
  entry.name = std::move(name);
  // Stored with no data, so the entry is written with zero bytes.
  entry.deflated = false;
  return entry;
}

std::string unicodePathField(const std::string& stored, const std::string& utf8,
                             std::optional<std::string> crcOf) {
  // The CRC covers `crcOf` when given, so a test can make the field disagree with the stored name.
  const std::string& named = crcOf ? *crcOf : stored;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(named.data()), static_cast<uInt>(named.size())));
  // The data is a version byte plus a 4-byte CRC plus the name: for utf8 "abc" the length is 8,
  // and the whole field is 12 bytes with its 4-byte header.
  const std::size_t length = 5 + utf8.size();
  std::string field;
  // The header id and the data length, each as two little-endian bytes.
  for (const auto value : {std::uint32_t{0x7075}, static_cast<std::uint32_t>(length)}) {
    field += static_cast<char>(value & 0xFF);
    field += static_cast<char>(value >> 8);
  }
  field += '\x01';  // version
  for (int shift = 0; shift < 32; shift += 8) field += static_cast<char>((crc >> shift) & 0xFF);
  return field + utf8;
}

std::string extendedTimestampField(std::uint32_t modified) {
  std::string field("UT\x05\x00\x01", 5);  // its id, length 5, flags: a modification time
  for (int shift = 0; shift < 32; shift += 8)
    field += static_cast<char>((modified >> shift) & 0xFF);
  return field;
}

ZipWriter::ZipWriter(const std::string& path)
    : handle_(zipOpen(path.c_str(), APPEND_STATUS_CREATE)) {
  if (handle_ == nullptr) throw std::runtime_error("zipOpen failed for " + path);
}

ZipWriter::~ZipWriter() {
  // The result is ignored: a destructor must not throw, and close() reports failures when called.
  if (handle_ != nullptr) zipClose(handle_, nullptr);
}

void ZipWriter::add(const ZipEntry& entry) {
  const zip_fileinfo info = fileInfo(entry);
  const auto extraSize = static_cast<uInt>(entry.extra.size());
  // An empty extra is passed as null; the same bytes go to both the local header and the central
  // record.
  const void* extra = entry.extra.empty() ? nullptr : entry.extra.data();
  // Method 0 with level 0 stores the data. The negative window bits give raw deflate without a
  // zlib wrapper, as ZIP entries need. `entry.flags` is the base that minizip adds its own flag
  // bits to.
  check(zipOpenNewFileInZip4(handle_, entry.name.c_str(), &info, extra, extraSize, extra, extraSize,
                             nullptr, entry.deflated ? Z_DEFLATED : 0,
                             entry.deflated ? entry.level : 0, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                             Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, entry.flags),
        "zipOpenNewFileInZip4 (" + entry.name + ")");
  // Empty data skips the write call, so empty files and directories have only a header.
  if (!entry.data.empty())
    check(zipWriteInFileInZip(handle_, entry.data.data(), static_cast<unsigned>(entry.data.size())),
          "zipWriteInFileInZip (" + entry.name + ")");
  check(zipCloseFileInZip(handle_), "zipCloseFileInZip (" + entry.name + ")");
}

void ZipWriter::close() {
  if (handle_ == nullptr) return;
  // The handle is cleared before zipClose, so the destructor never closes it a second time, even
  // when check throws.
  const int result = zipClose(std::exchange(handle_, nullptr), nullptr);
  check(result, "zipClose");
}

void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  ZipWriter writer(path);
  for (const ZipEntry& entry : entries) writer.add(entry);
  writer.close();
}

std::string zipBytes(const std::vector<ZipEntry>& entries) {
  TempDir folder;
  // Written in a temporary folder and read back whole.
  writeZip(folder / "archive.zip", entries);
  return readFile(folder / "archive.zip");
}

void flipByteOf(const std::string& path, const std::string& needle) {
  std::string bytes = readFile(path);
  const std::size_t at = bytes.find(needle);
  if (needle.empty() || at == std::string::npos)
    throw std::runtime_error("flipByteOf: \"" + needle + "\" not found in " + path);
  // XOR with 0x20 changes one bit of the first match, so the length stays the same and the file
  // size is unchanged.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  writeFile(path, bytes);
}

namespace {

std::uint32_t readLittle(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  // The index runs from the highest byte down: bytes 0x34 0x12 with width 2 give 0x1234.
  for (std::size_t index = width; index-- > 0;)
    value = (value << 8) | static_cast<unsigned char>(bytes.at(at + index));
  return value;
}

void writeLittle(std::string& bytes, std::size_t at, std::size_t width, std::uint32_t value) {
  for (std::size_t index = 0; index < width; ++index)
    bytes.at(at + index) = static_cast<char>((value >> (8 * index)) & 0xFF);
}

// Where a record with this signature names `name`: its name length is at `lengthAt`, the name
// itself at `nameAt`.
struct RecordKind {
  const char* signature;
  std::size_t lengthAt, nameAt;
};
constexpr RecordKind kLocalHeader{"PK\x03\x04", 26, 30};
constexpr RecordKind kCentralRecord{"PK\x01\x02", 28, 46};

// The first record of `kind` for `name`; throws when there is none.
std::size_t findRecord(const std::string& bytes, const RecordKind& kind, const std::string& name,
                       const std::string& path) {
  // Every occurrence of the signature is tried, including ones inside entry data, and the first
  // match wins.
  for (std::size_t at = bytes.find(kind.signature); at != std::string::npos;
       at = bytes.find(kind.signature, at + 1)) {
    // The bounds test comes first, so the reads that follow stay inside `bytes`. The name length
    // sits before the name, so it is covered too.
    if (at + kind.nameAt + name.size() <= bytes.size() &&
        readLittle(bytes, at + kind.lengthAt, 2) == name.size() &&
        bytes.compare(at + kind.nameAt, name.size(), name) == 0)
      return at;
  }
  throw std::runtime_error("no entry \"" + name + "\" in " + path);
}

// Sets a 16-bit field of the entry `name` in its local header and in the central directory.
void setEntryField(const std::string& path, const std::string& name, std::size_t localAt,
                   std::size_t centralAt, std::uint16_t value) {
  std::string bytes = readFile(path);
  // Both records are found before anything is written, so a missing entry leaves the file
  // untouched.
  writeLittle(bytes, findRecord(bytes, kLocalHeader, name, path) + localAt, 2, value);
  writeLittle(bytes, findRecord(bytes, kCentralRecord, name, path) + centralAt, 2, value);
  writeFile(path, bytes);
}

}  // namespace

void setEntryMethod(const std::string& path, const std::string& name, std::uint16_t method) {
  setEntryField(path, name, 8, 10, method);
}

void setEntryFlags(const std::string& path, const std::string& name, std::uint16_t flags) {
  setEntryField(path, name, 6, 8, flags);
}

void addCentralRecordCopy(const std::string& path, const std::string& name,
                          const std::string& copyName, std::optional<std::uint32_t> localHeader) {
  // Equal lengths keep the copied record's own length fields correct.
  if (copyName.size() != name.size())
    throw std::runtime_error("addCentralRecordCopy: the names differ in length");
  std::string bytes = readFile(path);
  const std::size_t record = findRecord(bytes, kCentralRecord, name, path);
  // A central record is 46 fixed bytes plus the name, the extra field (length at 30) and the
  // comment (length at 32).
  const std::size_t size =
      46 + name.size() + readLittle(bytes, record + 30, 2) + readLittle(bytes, record + 32, 2);
  std::string copy = bytes.substr(record, size);
  copy.replace(46, name.size(), copyName);
  // Offset 42 of a central record holds the position of the entry's local header.
  if (localHeader) writeLittle(copy, 42, 4, *localHeader);
  // The end record (no archive comment) follows the directory: insert before it, count it.
  const std::size_t end = bytes.rfind("PK\x05\x06");
  // Only the last 22 bytes may hold the end record, which means the archive has no comment.
  if (end == std::string::npos || end + 22 != bytes.size())
    throw std::runtime_error("addCentralRecordCopy: no plain end record in " + path);
  bytes.insert(end, copy);
  // The insertion moved the end record by the size of the copy.
  const std::size_t moved = end + copy.size();
  // The entry count on this disk and the total entry count both grow by one. The directory size
  // grows by the copy's length. The directory offset stays the same because the copy sits after
  // the existing records.
  writeLittle(bytes, moved + 8, 2, readLittle(bytes, moved + 8, 2) + 1);
  writeLittle(bytes, moved + 10, 2, readLittle(bytes, moved + 10, 2) + 1);
  writeLittle(bytes, moved + 12, 4,
              readLittle(bytes, moved + 12, 4) + static_cast<std::uint32_t>(copy.size()));
  writeFile(path, bytes);
}

void truncateFile(const std::string& path, std::size_t size) {
  // A size larger than the file extends it with zero bytes instead.
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0)
    throw std::runtime_error("truncate failed for " + path);
}

std::string pseudoRandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  // Each generator word fills four bytes, lowest byte first. For size 6, the second word gives
  // only its two low bytes.
  for (std::size_t i = 0; i < size; i += 4) {
    const std::uint32_t word = generator();
    for (std::size_t k = 0; k < 4 && i + k < size; ++k)
      bytes[i + k] = static_cast<char>((word >> (8 * k)) & 0xFF);
  }
  return bytes;
}

namespace {

std::string compressed(const std::string& text, int windowBits) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound gives enough room for the whole stream to finish in one deflate call.
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // The buffer is cut to the bytes actually produced before the stream is freed.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace

std::string gzipped(const std::string& text) {
  // Adding 16 to the window bits makes zlib write a gzip header and trailer; MAX_WBITS alone gives
  // the zlib format.
  return compressed(text, 16 + MAX_WBITS);
}

std::string zlibDeflated(const std::string& text) {
  return compressed(text, MAX_WBITS);
}

std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // -1 lets mktime decide whether summer time applies for that date in the current zone.
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

}  // namespace launcher::testing

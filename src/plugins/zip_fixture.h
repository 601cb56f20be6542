#pragma once
// Test fixture: zip archives made with libzip, with Unix modes on entries,
// and the patches that make them hostile (a NUL in a name, a central
// directory that lies about sizes). Header-only; one thread per call.

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace lumivar::testutil {

struct ZipEntry {
  std::string name;
  std::string content{};
  mode_t mode = S_IFREG | 0644;  // a folder when the name ends in "/"
};

inline std::string makeZip(const std::vector<ZipEntry>& entries) {
  TempDir tmp;
  const std::string path = (tmp.path() / "a.zip").string();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  for (const ZipEntry& e : entries) {
    zip_int64_t index;
    if (e.name.ends_with('/')) {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  return readAll(path);
}

// Every occurrence of from (names appear in the local header and in the
// central directory) replaced by to, of the same length.
inline std::string patchAll(std::string bytes, const std::string& from, const std::string& to) {
  if (from.size() != to.size()) throw std::runtime_error("patch sizes differ");
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1))
    bytes.replace(at, from.size(), to);
  return bytes;
}

// Sets the uncompressed size of every central directory record (and local
// header) to size, leaving the data as it is.
inline std::string lieAboutSizes(std::string bytes, uint32_t size) {
  const unsigned char le[4] = {
      static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
      static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
  for (size_t at = 0; at + 46 <= bytes.size(); ++at) {
    if (bytes.compare(at, 4, "PK\x01\x02", 4) == 0) std::memcpy(&bytes[at + 24], le, 4);
    if (bytes.compare(at, 4, "PK\x03\x04", 4) == 0) std::memcpy(&bytes[at + 22], le, 4);
  }
  return bytes;
}

}  // namespace lumivar::testutil

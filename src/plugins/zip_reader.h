#pragma once
// A zip archive held in memory, opened with libzip: the handle is closed (and
// the bytes released by libzip's source) when the reader goes away.
//
// One thread uses a reader at a time; nothing here waits.

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace lumivar {

struct ZipError {
  std::string text;  // libzip's
};

class ZipReader {
 public:
  // The archive in bytes, which must outlive the reader; libzip's error
  // text on failure.
  static Expected<ZipReader, ZipError> open(std::string_view bytes);

  zip_t* get() const { return zip_.get(); }
  int64_t entries() const;
  // The entry's name as stored; "" when it has none.
  std::string name(int64_t index) const;
  // Reads at most max bytes of the entry; the error text on failure.
  Expected<std::string, ZipError> read(int64_t index, int64_t max) const;

 private:
  struct Close {
    void operator()(zip_t* z) const { zip_discard(z); }
  };
  explicit ZipReader(zip_t* z) : zip_(z) {}
  std::unique_ptr<zip_t, Close> zip_;
};

}  // namespace lumivar

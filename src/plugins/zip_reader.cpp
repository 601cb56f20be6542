/*
 * Opens an archive directly over the caller's bytes and reads its entries through one libzip
 * handle. A successful open passes that handle to the reader, which the other methods then use.
 * Failures in open and read come back as libzip's text in a ZipError.
 */
#include "plugins/zip_reader.h"

namespace lumivar {

namespace {

ZipError errorText(zip_error_t* e) {
  // The text is copied first, because zip_error_fini frees the string it may point into.
  ZipError out{zip_error_strerror(e)};
  zip_error_fini(e);
  return out;
}

struct CloseFile {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

Expected<ZipReader, ZipError> ZipReader::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!src) return errorText(&error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!z) {
    // A failed open leaves the source with the caller; after success the archive owns it.
    zip_source_free(src);
    return errorText(&error);
  }
  zip_error_fini(&error);
  return ZipReader(z);
}

int64_t ZipReader::entries() const { return zip_get_num_entries(zip_.get(), 0); }

std::string ZipReader::name(int64_t index) const {
  const char* n = zip_get_name(zip_.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
  return n ? n : "";
}

Expected<std::string, ZipError> ZipReader::read(int64_t index, int64_t max) const {
  std::unique_ptr<zip_file_t, CloseFile> f(
      zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0));
  if (!f) return ZipError{zip_strerror(zip_.get())};
  std::string out;
  char buf[65536];
  while (static_cast<int64_t>(out.size()) < max) {
    // Clips the last request: a max of 100000 asks for 65536 bytes, then at most 34464. A result
    // of exactly max bytes may therefore be only the start of the entry.
    const int64_t want = std::min<int64_t>(sizeof buf, max - static_cast<int64_t>(out.size()));
    const zip_int64_t n = zip_fread(f.get(), buf, static_cast<zip_uint64_t>(want));
    if (n < 0) return ZipError{zip_file_strerror(f.get())};
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace lumivar

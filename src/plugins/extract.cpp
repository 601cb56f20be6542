/*
 * Unpacks one folder of a zip to disk, checking names, types, counts and sizes as it goes.
 * extractFolder first has the raw directory searched for names with NUL, then handles the entries
 * in archive order: name checks, the folder filter, type checks, then writing through Folders and
 * copyEntry. Files and folders share one object counter, and the inflated bytes add up over all
 * files. A failure throws at once, so whatever was written earlier stays in the destination.
 */
#include "plugins/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/fd.h"
#include "base/path_text.h"
#include "base/scope_exit.h"
#include "base/sys_error.h"
#include "base/text.h"
#include "engine/tool.h"
#include "plugins/zip_reader.h"

namespace lumivar {

namespace {

[[noreturn]] void unsafePath(const std::string& name) {
  throw ToolError("unsafe_archive", "插件压缩包里有不安全的路径：" + echoText(name));
}

// The path in a failure holds an entry's name, which comes from the archive.
[[noreturn]] void ioFailure(SysError e) {
  e.path = echoText(e.path);
  throw ToolError("io_error", e.text());
}

// The folders of the destination made so far, relative to it, so that each
// is made (and counted) once and the files of one folder cost no stat each.
class Folders {
 public:
  // Holds references to the destination and to the caller's counter, so both must outlive this
  // object. Sharing the counter puts folders and files under one cap.
  Folders(const std::string& destination, int64_t& objects, int64_t limit)
      : destination_(destination), objects_(objects), limit_(limit) {}

  // Makes rel and every missing folder above it, 0755. Not recursive: a name
  // may hold thousands of pieces.
  void make(std::string_view rel) {
    // Visits each prefix that ends at a slash, then the whole: "a/b/c" gives "a", "a/b" and
    // "a/b/c". After the last piece find returns npos, which ends the loop.
    for (size_t end = 0; end != std::string_view::npos;) {
      end = rel.find('/', end + 1);
      const std::string_view prefix = rel.substr(0, end);
      if (prefix.empty() || made_.contains(prefix)) continue;
      const std::string path = joinPath(destination_, prefix);
      if (::mkdir(path.c_str(), 0755) != 0) {
        const int err = errno;
        struct stat st {};
        // An existing path is accepted only when it is a real folder. lstat doesn't follow links,
        // so a symbolic link in its place is reported as ENOTDIR.
        if (err != EEXIST || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
          ioFailure(SysError("mkdir", path, err == EEXIST ? ENOTDIR : err));
      } else {
        count(objects_, limit_);
        // mkdir applies the umask; plugin folders are 0755 whatever it is.
        if (::chmod(path.c_str(), 0755) != 0) ioFailure(SysError("chmod", path, errno));
      }
      made_.emplace(prefix);
    }
  }

  static void count(int64_t& objects, int64_t limit) {
    // Counts first and compares after, so with a limit of 4 the fourth object passes and the fifth
    // throws.
    if (++objects > limit) throw ToolError("too_large", "插件文件太多。");
  }

 private:
  const std::string& destination_;
  int64_t& objects_;
  const int64_t limit_;
  std::set<std::string, std::less<>> made_;
};

// The file type and permission bits of an entry made on Unix; 0 otherwise.
mode_t entryMode(zip_t* z, int64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(index), 0, &opsys,
                                       &attributes) != 0 ||
      opsys != ZIP_OPSYS_UNIX)
    return 0;
  // Zip tools on Unix store st_mode in the upper 16 bits. An entry from another system gets 0, so
  // it is a folder only if its name ends in "/", and otherwise becomes a 0644 file.
  return static_cast<mode_t>(attributes >> 16);
}

bool hasDotDotPiece(std::string_view r) {
  size_t start = 0;
  // Compares whole pieces, so "a/.." is found but "a/..b" is not. The last piece sets end to the
  // size, which moves start past it and ends the loop.
  while (start <= r.size()) {
    size_t end = r.find('/', start);
    if (end == std::string_view::npos) end = r.size();
    if (r.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Copies the entry into fd, at most allowance + 1 bytes; the bytes written.
int64_t copyEntry(zip_t* z, int64_t index, int fd, int64_t allowance) {
  zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
  if (!f) throw ToolError("download_failed", "无法解压：" + std::string(zip_strerror(z)));
  const ScopeExit closeEntry([f] { zip_fclose(f); });
  int64_t written = 0;
  char buf[65536];
  while (written <= allowance) {
    // Asks for up to one byte more than allowed, which is enough to prove the limit exceeded
    // without inflating the rest. With an allowance of 400, a longer entry stops at 401.
    const int64_t want = std::min<int64_t>(sizeof buf, allowance + 1 - written);
    const zip_int64_t n = zip_fread(f, buf, static_cast<zip_uint64_t>(want));
    if (n < 0) throw ToolError("download_failed", "无法解压：" + std::string(zip_file_strerror(f)));
    if (n == 0) break;
    // write may take only part of the buffer, so the loop goes on from where it stopped.
    for (zip_int64_t off = 0; off < n;) {
      const ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        ioFailure(SysError("write", "", errno));
      }
      off += w;
    }
    written += n;
  }
  return written;
}

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

}  // namespace

std::string centralNameWithNul(std::string_view archive) {
  // libzip finds the same end record (the last one) and the same directory;
  // only the names are looked at here.
  const auto* data = reinterpret_cast<const unsigned char*>(archive.data());
  const size_t size = archive.size();
  if (size < 22) return {};
  size_t eocd = std::string_view::npos;
  // The end record is 22 bytes plus a comment of at most 65535, so it can't start before this
  // point.
  const size_t lowest = size > 22 + 65535 ? size - 22 - 65535 : 0;
  // i is decremented before use, so the scan starts at size - 22, the last place a whole record
  // fits, and runs down to lowest. Going backwards finds the last record first.
  for (size_t i = size - 22 + 1; i-- > lowest;) {
    if (le32(data + i) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string_view::npos) return {};
  uint64_t count = le16(data + eocd + 10);
  uint64_t offset = le32(data + eocd + 16);
  // A count of 0xffff or an offset of 0xffffffff means that the real values are in the ZIP64
  // record. Its 20-byte locator stands directly before the end record.
  if ((count == 0xffff || offset == 0xffffffff) && eocd >= 20 &&
      le32(data + eocd - 20) == 0x07064b50) {
    const uint64_t z64 = le64(data + eocd - 20 + 8);
    if (z64 <= size - 56 && le32(data + z64) == 0x06064b50) {
      count = le64(data + z64 + 32);
      offset = le64(data + z64 + 48);
    }
  }
  for (uint64_t n = 0; n < count; ++n) {
    // The offset is compared with the size first, so that the subtraction after it can't wrap
    // around.
    if (offset > size || size - offset < 46 || le32(data + offset) != 0x02014b50) return {};
    const uint16_t nameLen = le16(data + offset + 28), extraLen = le16(data + offset + 30),
                   commentLen = le16(data + offset + 32);
    if (size - offset - 46 < nameLen) return {};
    const std::string_view name(archive.data() + offset + 46, nameLen);
    if (name.find('\0') != std::string_view::npos) {
      std::string shown;
      for (char c : name) shown += c ? std::string(1, c) : std::string("\\0");
      return shown;
    }
    // The next header follows the 46 fixed bytes and three variable fields: a 7-byte name with no
    // extra field or comment moves the offset by 53.
    offset += 46u + nameLen + extraLen + commentLen;
  }
  return {};
}

int64_t extractFolder(std::string_view archive, std::string_view folder,
                      const std::string& destination, ExtractLimits limits) {
  auto opened = ZipReader::open(archive);
  if (!opened.ok()) throw ToolError("download_failed", "下载的文件不是有效的 zip。");
  if (const std::string nul = centralNameWithNul(archive); !nul.empty()) unsafePath(nul);
  zip_t* z = opened->get();
  // Every file and folder written counts against limits.files, also a folder
  // that only a deeper name implies: one long name could imply hundreds.
  int64_t files = 0, objects = 0, total = 0;
  Folders folders(destination, objects, limits.files);
  for (int64_t i = 0; i < opened->entries(); ++i) {
    const std::string name = opened->name(i);
    // Runs before the folder filter, so such a name refuses the archive even when it lies outside
    // the wanted folder.
    if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos ||
        name.starts_with("/"))
      unsafePath(name);
    const size_t slash = name.find('/');
    if (slash == std::string::npos || slash == 0) continue;
    std::string_view r = std::string_view(name).substr(slash + 1);
    if (!folder.empty()) {
      // Requires a "/" right after the folder's name: for "p", "p/x" is taken and "px" is not. The
      // prefix is then cut, leaving "x", and the folder's own entry becomes empty and is skipped.
      if (r != folder &&
          !(r.starts_with(folder) && r.size() > folder.size() && r[folder.size()] == '/'))
        continue;
      r.remove_prefix(folder.size());
      if (r.starts_with('/')) r.remove_prefix(1);
    }
    if (r.empty()) continue;
    // The pieces are checked before cleaning, because cleanPath would turn "a/../b" into a
    // harmless-looking "b".
    if (hasDotDotPiece(r) || r.starts_with('/') || cleanPath(r).starts_with("..")) unsafePath(name);
    const mode_t mode = entryMode(z, i);
    // Comes before the folder branch, so a link whose name ends in "/" isn't taken for a folder.
    if (S_ISLNK(mode))
      throw ToolError("unsafe_archive", "插件压缩包里有符号链接：" + echoText(name));
    const std::string rel = cleanPath(r);
    if (rel == "." || rel.starts_with("../") || rel.starts_with('/')) unsafePath(name);
    const std::string target = joinPath(destination, rel);
    const mode_t type = mode & S_IFMT;
    if (S_ISDIR(mode) || name.ends_with('/')) {
      const int64_t before = objects;
      folders.make(rel);
      // A folder listed after its content was implied still counts.
      if (objects == before) Folders::count(objects, limits.files);
      continue;
    }
    if (type != 0 && type != S_IFREG)
      throw ToolError("unsafe_archive", "插件压缩包里有特殊文件：" + echoText(name));
    // Counted before anything is created, so the file that breaks the cap is never opened.
    Folders::count(objects, limits.files);
    ++files;
    if (const size_t slash = rel.rfind('/'); slash != std::string::npos)
      folders.make(std::string_view(rel).substr(0, slash));
    const mode_t fileMode = (mode & 0111) ? 0755 : 0644;
    // O_NOFOLLOW refuses a link at the final name. With O_TRUNC, a name that occurs twice replaces
    // the earlier file, yet counts twice.
    UniqueFd fd(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, fileMode));
    if (fd.get() < 0) ioFailure(SysError("open", target, errno));
    // open's mode is reduced by the umask and ignored for a file that already exists, so the mode
    // is set again here.
    if (::fchmod(fd.get(), fileMode) != 0) ioFailure(SysError("chmod", target, errno));
    // The total is within the limit whenever this line is reached, so the allowance is never
    // negative. copyEntry goes at most one byte over it, which the next line detects.
    total += copyEntry(z, i, fd.get(), limits.bytes - total);
    if (total > limits.bytes) throw ToolError("too_large", "插件解压后超过 200 MB。");
  }
  return files;
}

}  // namespace lumivar

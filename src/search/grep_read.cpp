#include "search/grep_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/fd.h"
#include "base/file_time.h"
#include "search/grep_match.h"
#include "search/text_codec.h"

namespace lumivar::grep_detail {

namespace {

// Whether the query gives the same lines on the bytes as read as on the
// text with invalid UTF-8 replaced: a plain string of valid UTF-8 starts only
// where a character starts, so it occurs in the one exactly when it occurs
// in the other, unless it holds the replacement character itself; and the
// line feeds stay where they are. The content mode shows the lines, so it
// needs them repaired.
bool bytesSuffice(const GrepQuery& q) {
  return q.literal && q.mode != GrepMode::content &&
         q.literal->needle().find("\xEF\xBF\xBD") == std::string::npos;
}

// Whether the complete lines at the start of a file's first piece already
// decide that it matches: they are the first lines of the text the whole
// file gives, when the piece covers what tells binary from text and is valid
// UTF-8 (or need not be).
bool firstLinesMatch(const ContextPtr& ctx, std::string_view piece, const GrepQuery& q) {
  if (q.multiline || piece.size() < kBinaryWindow) return false;
  const std::optional<TextCodec> codec = sniffCodec(piece);
  if (!codec || codec->Kind != "utf-8") return false;
  if (codec->BOM) piece.remove_prefix(3);
  const size_t lastLineEnd = piece.rfind('\n');
  if (lastLineEnd == std::string_view::npos) return false;
  piece = piece.substr(0, lastLineEnd + 1);
  if (!bytesSuffice(q) && !isValidUtf8(piece)) return false;
  return !matchedLines(ctx, piece, q, true).empty();
}

// The file's bytes, or nullopt when it cannot be read or is too large.
std::optional<std::string_view> readBounded(FoundFile& f, ReadBuffer& buf) {
  const UniqueFd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  // The walk may have left the details out: the open file has them.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!f.known) {
    f.size = static_cast<int64_t>(st.st_size);
    f.modified = modifiedTime(st);
    f.known = true;
  }
  if (f.size > kGrepMaxFileBytes) return std::nullopt;
  return readOpen(fd.get(), static_cast<int64_t>(st.st_size), buf);
}

// The file's text as the search sees it, or nullopt when it is skipped
// (unreadable, too large, binary).
std::optional<std::string_view> fileText(FoundFile& f, const GrepQuery& q, ReadBuffer& buf,
                                         std::string& decoded) {
  const std::optional<std::string_view> bytes = readBounded(f, buf);
  if (!bytes) return std::nullopt;
  return textOf(*bytes, q, decoded);
}

}  // namespace

std::optional<std::string_view> readOpen(int fd, std::optional<int64_t> sizeHint, ReadBuffer& buf,
                                         size_t used) {
  constexpr size_t kFirstRead = 256 * 1024;
  const size_t cap = ReadBuffer::kSize;
  char* const data = buf.get();
  size_t want = sizeHint ? std::min(cap, static_cast<size_t>(std::max<int64_t>(*sizeHint, 0)) + 1)
                         : kFirstRead;
  want = std::max(want, used);  // the file may have shrunk since its size was taken
  while (true) {
    if (used == want) {
      if (want == cap) break;
      if (!sizeHint) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kGrepMaxFileBytes) {
          return std::nullopt;
        }
        sizeHint = static_cast<int64_t>(st.st_size);
      }
      want = std::min(cap, std::max(want * 2, static_cast<size_t>(*sizeHint) + 1));
    }
    const ssize_t n = ::read(fd, data + used, want - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > static_cast<size_t>(kGrepMaxFileBytes)) return std::nullopt;
  return std::string_view(data, used);
}

std::optional<std::string_view> textOf(std::string_view bytes, const GrepQuery& q,
                                       std::string& decoded) {
  if (bytesSuffice(q)) {
    const std::optional<TextCodec> codec = sniffCodec(bytes);
    if (!codec) return std::nullopt;
    if (codec->Kind == "utf-8") return codec->BOM ? bytes.substr(3) : bytes;
  }
  const std::optional<TextCodec> codec = detectCodec(bytes);
  if (!codec) return std::nullopt;
  if (codec->Kind == "utf-8" && !codec->Lossy) return codec->BOM ? bytes.substr(3) : bytes;
  std::optional<DecodedText> d = DecodeText(bytes);
  if (!d) return std::nullopt;
  decoded = std::move(d->text);
  return std::string_view(decoded);
}

// Whether the open file matches, in the files_with_matches mode, with its
// details filled in. Its status, taken right after the first piece is read,
// gives the modification time the mode sorts by, passes over a file that is
// too large, and tells whether the piece is already the whole file, which
// spares the read that would find its end. A file whose first complete lines
// match is not read further: nothing else counts in this mode.
bool fileMatches(const ContextPtr& ctx, int fd, FoundFile& f, const GrepQuery& q, ReadBuffer& buf) {
  constexpr size_t kPiece = 32 * 1024;
  char* const data = buf.get();
  ssize_t n;
  do {
    n = ::read(fd, data, kPiece);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kGrepMaxFileBytes) {
    return false;
  }
  f.size = static_cast<int64_t>(st.st_size);
  f.modified = modifiedTime(st);
  f.known = true;
  const auto used = static_cast<size_t>(n);
  std::optional<std::string_view> bytes(std::in_place, data, used);
  if (static_cast<int64_t>(used) != st.st_size) {
    if (firstLinesMatch(ctx, *bytes, q)) return true;
    bytes = readOpen(fd, st.st_size, buf, used);
    if (!bytes) return false;
  }
  std::string decoded;
  const std::optional<std::string_view> text = textOf(*bytes, q, decoded);
  if (!text) return false;
  std::vector<std::string> none;  // the mode shows no lines
  return searchFile(ctx, f.path, *text, q, none);
}

Outcome searchOne(const ContextPtr& ctx, FoundFile& f, const GrepQuery& q, ReadBuffer& buf) {
  Outcome o;
  if (f.known && f.size > kGrepMaxFileBytes) return o;
  std::string decoded;
  const std::optional<std::string_view> text = fileText(f, q, buf, decoded);
  if (!text) return o;
  o.matched = searchFile(ctx, f.path, *text, q, o.lines);
  return o;
}

}  // namespace lumivar::grep_detail

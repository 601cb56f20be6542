/*
 * Plans and runs the two read tools. Planning resolves the path and checks the numbers; the plan's
 * Run then takes the file's status and goes by type and extension to the PDF, image or text
 * branch, or to the chunk reader. PDF and text bytes stream through a SHA-256 whose digest goes to
 * the shared FileTools under the job's scope, and only after the stream has passed its checks;
 * pictures and chunks record none. Size limits are tested on the status first and, for streamed
 * files, again while reading, because a file can grow in between.
 */
#include "files/read_tools.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/digest.h"
#include "base/path_text.h"
#include "base/sys_error.h"
#include "files/file_read.h"
#include "files/line_window.h"
#include "search/text_codec.h"

namespace lumivar {

namespace {

constexpr int64_t kMiB = 1048576;
// Compared with a lower-cased extension, so entries must be lower case and keep their dot.
constexpr std::array<std::string_view, 9> kImageExtensions = {
    ".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".tif", ".tiff", ".heic"};

// Goes by the name alone, in any letter case; the content is not looked at.
bool isPdf(const std::string& path) { return lowerCase(extensionOf(path)) == ".pdf"; }

bool isImage(const std::string& path) {
  const std::string ext = lowerCase(extensionOf(path));
  for (auto e : kImageExtensions) {
    if (ext == e) return true;
  }
  return false;
}

// Rounds down: 52428801 bytes give "50".
std::string megabytes(int64_t size) { return std::to_string(size / kMiB); }

Result ok(std::string_view path) {
  return json::Value::record({{"ok", true}, {"file_path", std::string(path)}});
}

}  // namespace

// A dot before the last slash belongs to a folder: "/a.b/c" gives "", while "/a.b/c.tar.gz" gives
// ".gz".
std::string extensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

ReadTools::ReadTools(std::shared_ptr<FileTools> files, ImageReader images)
    : files_(std::move(files)), images_(std::move(images)) {}

// Bad arguments raise here, before a plan exists. The closure copies scope, path and window, so it
// needs the job no longer, but it holds this as a plain pointer.
ActionPlan ReadTools::PlanRead(const JobPtr& job) const {
  const std::string path = files_->Resolve(job->Scope, job->args.Required("file_path"));
  const int64_t offset = job->args.Int("offset", 1, 1, 2147483647);
  const int64_t limit = job->args.Int("limit", 2000, 1, 50000);
  ActionPlan plan;
  plan.Class = ClassRead;
  plan.Kind = "read";
  plan.Label = path;
  plan.RuleKey = "read";
  plan.Run = [this, scope = job->Scope, path, offset, limit](const ContextPtr& ctx) {
    return Read(ctx, scope, path, offset, limit);
  };
  return plan;
}

// Takes no scope along, since a chunk read records no digest.
ActionPlan ReadTools::PlanReadBytes(const JobPtr& job) const {
  const std::string path = files_->Resolve(job->Scope, job->args.Required("path"));
  const int64_t offset = job->args.Int("offset", 0, 0, 2147483647);
  const int64_t length = job->args.Int("length", kMaxChunkBytes, 1, kMaxChunkBytes);
  ActionPlan plan;
  plan.Class = ClassRead;
  plan.Kind = "read";
  plan.Label = path;
  plan.Internal = true;
  plan.Run = [this, path, offset, length](const ContextPtr&) {
    return ReadBytes(path, offset, length);
  };
  return plan;
}

Result ReadTools::Read(const ContextPtr& ctx, const std::string& scope, const std::string& path,
                       int64_t offset, int64_t limit) const {
  const FileStatus status = statPath(path);
  if (!status.ok()) {
    // Only a refusal by the system gets its own code; other status errors, such as a path below a
    // plain file, count as not found.
    if (isAccessDenied(status.err)) throw ToolError("access_denied", accessDeniedMessage(path));
    throw ToolError("not_found", "文件不存在：" + path);
  }
  // Tested before the extension, so a folder named "x.pdf" is reported as a folder.
  if (S_ISDIR(status.st.st_mode)) {
    throw ToolError("is_directory",
                    "这是一个文件夹。列出内容请用 mac_glob，或 mac_bash 运行 ls -la。");
  }
  const int64_t size = status.st.st_size;
  if (isPdf(path)) {
    auto tooLarge = [&](int64_t n) {
      return ToolError("too_large", "PDF 文件太大（" + megabytes(n) + " MB，上限 32 MB）。");
    };
    if (size > kMaxPdfBytes) throw tooLarge(size);
    Sha256 sha;
    int64_t read = 0;
    const StreamEnd end = streamFile(path, kMaxPdfBytes, [&](std::string_view piece) {
      sha.update(piece);
      read += static_cast<int64_t>(piece.size());
      return true;
    });
    // The stream stopped at the limit and the full size is unknown, so the smallest size over it
    // stands in for the message.
    if (end == StreamEnd::tooLarge) throw tooLarge(kMaxPdfBytes + 1);
    files_->rememberDigest(scope, path, sha.hexDigest());
    Result r = json::Value::record({{"ok", true}, {"kind", "pdf"}});
    r.set("file_path", path);
    // The count of bytes hashed, not the earlier status size, so size and digest describe the same
    // read.
    r.set("size", read);
    return r;
  }
  if (isImage(path)) return readImage(ctx, path, size);
  return readText(scope, path, size, offset, limit);
}

Result ReadTools::readText(const std::string& scope, const std::string& path, int64_t size,
                           int64_t offset, int64_t limit) const {
  auto tooLarge = [](int64_t n) {
    return ToolError("too_large",
                     "文件太大（" + megabytes(n) + " MB）。请用 mac_grep 搜索需要的部分。");
  };
  if (size > kMaxTextBytes) throw tooLarge(size);

  // One pass over the file: hash, validate and number the lines piece by
  // piece, so that a large file is read once and never held whole. UTF-16
  // files are rare and are collected and decoded whole instead.
  Sha256 sha;
  TextCodec codec;
  bool started = false;
  bool binary = false;
  std::string utf16;
  Utf8Validator validator;
  LineWindow window(static_cast<size_t>(offset), static_cast<size_t>(limit));
  const StreamEnd end = streamFile(path, kMaxTextBytes, [&](std::string_view piece) {
    std::string_view text = piece;
    if (!started) {
      started = true;
      // The first piece holds the first 8000 bytes when the file has them.
      const std::optional<TextCodec> sniffed = sniffCodec(piece);
      // Returning false ends the stream early; the error is raised after it, ahead of
      // rememberDigest, so a binary file gets no stamp.
      if (!sniffed) {
        binary = true;
        return false;
      }
      codec = *sniffed;
      // The byte order mark is cut from the text of the first piece only: 3 bytes in UTF-8, 2 in
      // UTF-16.
      if (codec.BOM) text.remove_prefix(codec.Kind == "utf-8" ? 3 : 2);
    }
    // Hashes the piece with its mark, because the digest must match the bytes on disk and not the
    // decoded text.
    sha.update(piece);
    if (codec.Kind != "utf-8") {
      utf16.append(text);
    } else {
      // The validator lives across pieces, since a character may begin in one and end in the next.
      validator.feed(text);
      window.feed(text);
    }
    return true;
  });
  if (end == StreamEnd::tooLarge) throw tooLarge(kMaxTextBytes + 1);
  if (binary) throw ToolError("binary_file", "这是二进制文件，不能按文字读取：" + path);
  files_->rememberDigest(scope, path, sha.hexDigest());
  if (codec.Kind == "utf-8") {
    codec.Lossy = !validator.valid();
  } else {
    window.feed(decodeUTF16(utf16, codec.Kind == "utf-16le" ? ByteOrder::little : ByteOrder::big));
  }
  // Must come before total(), so that a last line without a line end counts: "a\nb" has 2 lines.
  window.finish();

  const size_t total = window.total();
  Result r = ok(path);
  r.set("encoding", codec.Name());
  r.set("total_lines", static_cast<uint64_t>(total));
  if (codec.Lossy) {
    r.set("warning",
          "文件不是有效的 UTF-8，无法识别的字节显示为 �；这种文件不能用 mac_edit/mac_write 修改。");
  }
  // Precedes the offset check, so an empty file answers with a note for whatever offset was asked.
  if (total == 0) {
    r.set("content", "");
    r.set("note", "文件是空的。");
    return r;
  }
  if (static_cast<uint64_t>(offset) > total) {
    throw ToolError("invalid_arguments",
                    "offset 超出了文件行数（共 " + std::to_string(total) + " 行）。");
  }
  // Can lie below offset + limit - 1: the file may end first, or the window may stop at its own
  // size cap. The note therefore continues from last + 1.
  const size_t last = window.endLine();
  r.set("content", window.takeContent());
  r.set("start_line", offset);
  r.set("end_line", static_cast<uint64_t>(last));
  if (last < total) {
    r.set("note",
          fmt::format("只显示了第 {}–{} 行。继续读取请设置 offset={}。", offset, last, last + 1));
  }
  return r;
}

Result ReadTools::readImage(const ContextPtr& ctx, const std::string& path, int64_t size) const {
  if (size > kMaxImageBytes) throw ToolError("too_large", "图片太大。");
  // Calling an empty std::function would throw bad_function_call instead of a ToolError.
  if (!images_) {
    throw ToolError("invalid_image", "无法读取这张图片：no image decoder in this build");
  }
  const Result picture = images_(ctx, path, size);
  Result r = ok(path);
  // Copies just these keys; others the reader returns are dropped, and absent ones are skipped.
  for (const char* key :
       {"width", "height", "image", "image_type", "image_width", "image_height"}) {
    if (const json::Value* v = picture.find(key)) r.set(key, *v);
  }
  return r;
}

Result ReadTools::ReadBytes(const std::string& path, int64_t offset, int64_t length) const {
  const FileStatus status = statPath(path);
  if (!status.ok()) {
    if (isAccessDenied(status.err)) throw ToolError("access_denied", "macOS 拒绝访问：" + path);
    throw ToolError("not_found", "文件不存在：" + path);
  }
  const int64_t size = status.st.st_size;
  // Turns away folders, pipes and devices before anything is opened, even when their name ends in
  // ".pdf".
  if (!S_ISREG(status.st.st_mode) || !isPdf(path) || size > kMaxPdfBytes) {
    throw ToolError("unsupported", "device_read_bytes 只读取 32 MB 以内的 PDF 文件。");
  }
  // O_NONBLOCK keeps open from waiting for a writer if the path has become a pipe since the status
  // was taken.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // Saved at once, as later calls may overwrite errno.
    const int err = errno;
    throw ToolError("io_error", "读取文件失败：" + SysError("open", path, err).text());
  }
  std::string data;
  // An offset at or past the end is no error: data stays empty and eof is true. With size 5,
  // offset 3 and the default length, min(2, 4194304) asks for 2 bytes.
  if (offset < size) {
    data.resize(static_cast<size_t>(std::min(size - offset, length)));
    size_t got = 0;
    // pread may return less than asked, so the loop goes on from offset + got until the buffer is
    // full.
    while (got < data.size()) {
      const ssize_t n = ::pread(fd.get(), data.data() + got, data.size() - got,
                                static_cast<off_t>(offset + static_cast<int64_t>(got)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        throw ToolError("io_error", "读取文件失败：" + SysError("read", path, err).text());
      }
      if (n == 0) break;  // the file shrank: the bytes read so far are the answer
      got += static_cast<size_t>(n);
    }
    data.resize(got);
  }
  const int64_t read = static_cast<int64_t>(data.size());
  Result r = json::Value::record({{"ok", true}, {"size", size}, {"offset", offset}});
  r.set("data", base64Encode(data));
  // For size 5, offset 1 with 3 bytes reaches 4 and gives false; offset 3 with 2 bytes reaches 5
  // and gives true.
  r.set("eof", offset + read >= size);
  return r;
}

}  // namespace lumivar

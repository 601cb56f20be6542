#include "files/read_tools.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "engine/digest.h"
#include "files/file_read.h"
#include "files/path_text.h"
#include "files/text_codec.h"

namespace lumivar {

namespace {

constexpr int64_t kMiB = 1048576;
constexpr size_t kMaxLineChars = 2000;
constexpr size_t kMaxContentBytes = 250000;
constexpr std::string_view kCutMarker = "…[这一行太长，已截断]";
constexpr std::array<std::string_view, 9> kImageExtensions = {
    ".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".tif", ".tiff", ".heic"};

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte length of the first max characters of valid UTF-8, or nullopt when
// the text has no more than max characters.
std::optional<size_t> cutPoint(std::string_view line, size_t max) {
  if (line.size() <= max) return std::nullopt;  // never more characters than bytes
  size_t chars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (!isContinuation(line[i]) && chars++ == max) return i;
  }
  return std::nullopt;
}

void appendLine(std::string& out, size_t number, std::string_view line) {
  fmt::format_to(std::back_inserter(out), "{:>6}\t", number);
  if (const auto cut = cutPoint(line, kMaxLineChars)) {
    out.append(line.substr(0, *cut));
    out.append(kCutMarker);
  } else {
    out.append(line);
  }
  out += '\n';
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool isPdf(const std::string& path) { return lowerCase(extensionOf(path)) == ".pdf"; }

bool isImage(const std::string& path) {
  const std::string ext = lowerCase(extensionOf(path));
  for (auto e : kImageExtensions) {
    if (ext == e) return true;
  }
  return false;
}

std::string megabytes(int64_t size) { return std::to_string(size / kMiB); }

Result ok(std::string_view path) {
  return json::Value::record({{"ok", true}, {"file_path", std::string(path)}});
}

}  // namespace

std::string extensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

ReadTools::ReadTools(std::shared_ptr<FileTools> files, ImageReader images)
    : files_(std::move(files)), images_(std::move(images)) {}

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
    if (isAccessDenied(status.err)) throw ToolError("access_denied", accessDeniedMessage(path));
    throw ToolError("not_found", "文件不存在：" + path);
  }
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
    const auto bytes = readFileUpTo(path, kMaxPdfBytes);
    if (!bytes) throw tooLarge(kMaxPdfBytes + 1);
    files_->remember(scope, path, *bytes);
    Result r = json::Value::record({{"ok", true}, {"kind", "pdf"}});
    r.set("file_path", path);
    r.set("size", static_cast<int64_t>(bytes->size()));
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
  const std::optional<std::string> bytes = readFileUpTo(path, kMaxTextBytes);
  if (!bytes) throw tooLarge(kMaxTextBytes + 1);
  const std::optional<TextCodec> codec = detectCodec(*bytes);
  if (!codec) throw ToolError("binary_file", "这是二进制文件，不能按文字读取：" + path);
  files_->rememberDigest(scope, path, sha256Hex(*bytes));

  // Plain UTF-8 is shown straight from the bytes; only other encodings are
  // converted.
  std::string converted;
  std::string_view text;
  if (codec->Kind == "utf-8" && !codec->Lossy) {
    text = std::string_view(*bytes).substr(codec->BOM ? 3 : 0);
  } else {
    converted = DecodeText(*bytes)->text;
    text = converted;
  }

  const size_t total = countLines(text);
  Result r = ok(path);
  r.set("encoding", codec->Name());
  r.set("total_lines", static_cast<uint64_t>(total));
  if (codec->Lossy) {
    r.set("warning",
          "文件不是有效的 UTF-8，无法识别的字节显示为 �；这种文件不能用 mac_edit/mac_write 修改。");
  }
  if (total == 0) {
    r.set("content", "");
    r.set("note", "文件是空的。");
    return r;
  }
  if (static_cast<uint64_t>(offset) > total) {
    throw ToolError("invalid_arguments",
                    "offset 超出了文件行数（共 " + std::to_string(total) + " 行）。");
  }
  LineCursor cursor(text);
  cursor.skip(static_cast<size_t>(offset - 1));
  std::string content;
  size_t end = static_cast<size_t>(offset) - 1;
  for (int64_t k = 0; k < limit; ++k) {
    const auto line = cursor.next();
    if (!line) break;
    appendLine(content, ++end, *line);
    if (content.size() > kMaxContentBytes) break;
  }
  r.set("content", std::move(content));
  r.set("start_line", offset);
  r.set("end_line", static_cast<uint64_t>(end));
  if (end < total) {
    r.set("note",
          fmt::format("只显示了第 {}–{} 行。继续读取请设置 offset={}。", offset, end, end + 1));
  }
  return r;
}

Result ReadTools::readImage(const ContextPtr& ctx, const std::string& path, int64_t size) const {
  if (size > kMaxImageBytes) throw ToolError("too_large", "图片太大。");
  if (!images_) {
    throw ToolError("invalid_image", "无法读取这张图片：no image decoder in this build");
  }
  const Result picture = images_(ctx, path, size);
  Result r = ok(path);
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
  if (!S_ISREG(status.st.st_mode) || !isPdf(path) || size > kMaxPdfBytes) {
    throw ToolError("unsupported", "device_read_bytes 只读取 32 MB 以内的 PDF 文件。");
  }
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    throw ToolError("io_error", "读取文件失败：" + systemErrorText("open", path, errno));
  }
  std::string data;
  if (offset < size) {
    data.resize(static_cast<size_t>(std::min(size - offset, length)));
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::pread(fd.get(), data.data() + got, data.size() - got,
                                static_cast<off_t>(offset + static_cast<int64_t>(got)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        throw ToolError("io_error", "读取文件失败：" + systemErrorText("read", path, errno));
      }
      if (n == 0) break;  // the file shrank: the bytes read so far are the answer
      got += static_cast<size_t>(n);
    }
    data.resize(got);
  }
  const int64_t read = static_cast<int64_t>(data.size());
  Result r = json::Value::record({{"ok", true}, {"size", size}, {"offset", offset}});
  r.set("data", base64(data));
  r.set("eof", offset + read >= size);
  return r;
}

}  // namespace lumivar

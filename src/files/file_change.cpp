/*
 * Carries a change of one file from the checkpoint of its old bytes through the write to the new
 * read stamp, and describes it for the tool's result. In change, the sequence number from Save
 * ties the later steps to one checkpoint entry, which is completed, taken back or kept depending
 * on how the write ended. Write failures all become a ToolError in raiseWriteFailure, which never
 * returns. The description and the snippet are separate steps that work on the bytes and text
 * alone and do not touch the file.
 */
#include "files/file_change.h"

#include <algorithm>

#include "base/digest.h"
#include "base/fs_util.h"
#include "checkpoints/checkpoints.h"
#include "checkpoints/rewind_files.h"
#include "files/file_read.h"
#include "files/line_window.h"
#include "search/diff.h"
#include "search/text_codec.h"

namespace lumivar {

namespace {

constexpr size_t kSnippetContext = 4;
constexpr size_t kSnippetMaxBytes = 6000;
constexpr size_t kSnippetLineChars = 300;

// The text of bytes, or nullopt for binary. Valid UTF-8 is viewed in place
// (after its byte order mark); other encodings are decoded into storage.
std::optional<std::string_view> textOf(std::string_view bytes, std::string& storage) {
  const std::optional<TextCodec> codec = detectCodec(bytes);
  if (!codec) return std::nullopt;
  // The UTF-8 byte order mark is three bytes long.
  if (codec->Kind == "utf-8" && !codec->Lossy) return codec->BOM ? bytes.substr(3) : bytes;
  // The returned view points into storage, so the caller must keep storage alive and unchanged
  // while using it.
  storage = DecodeText(bytes)->text;
  return std::string_view(storage);
}

}  // namespace

bool checkpointsUsable(const FileTools& files, const std::string& scope, const std::string& turn) {
  return files.checkpoints() && files.checkpoints()->Usable(scope, turn);
}

void change(FileTools& files, const std::string& scope, const std::string& thread,
            const std::string& turn, const std::string& path, int dir, const std::string& name,
            bool existed, std::string_view oldBytes, std::string_view newBytes, mode_t mode) {
  const std::string digest = sha256Hex(newBytes);
  const bool usable = checkpointsUsable(files, scope, turn);
  int64_t seq = 0;
  // Must precede the write, since afterwards the old bytes would exist only in memory. The digest
  // of the new bytes goes in with them.
  if (usable) seq = files.checkpoints()->Save(scope, thread, turn, path, existed, oldBytes, digest);
  const auto written = replaceFileContentAt(dir, name, path, newBytes, mode);
  if (!written.ok()) {
    // Without a checkpoint there is no entry to settle. The call does not return, so the store
    // dereferenced below exists.
    if (!usable) raiseWriteFailure(path, written.error(), false);
    Checkpoints& store = *files.checkpoints();
    // The file still has its old content, so the entry would record a change that never happened.
    if (!written.error().touched) {
      store.Abort(scope, turn, seq);
      raiseWriteFailure(path, written.error(), false);
    }
    // The file may hold part of the new bytes: the saved copy is now the
    // only good one. The entry records what the file holds, so that a
    // rewind puts the old content back without needing force.
    const Expected<CurrentFile> now = readFileAt(dir, name, path);
    if (now.ok()) {
      store.FinishDigest(scope, turn, seq, sha256Hex(now->bytes));
    } else {
      // The file cannot be read back, so there is no digest of its present content to record.
      store.Leave(scope, turn, seq);
    }
    raiseWriteFailure(path, written.error(), true);
  }
  if (usable) files.checkpoints()->FinishDigest(scope, turn, seq, digest);
  // Reached only after a successful write, so the scope's next edit is checked against these new
  // bytes.
  files.rememberDigestAt(scope, path, dir, name, digest);
}

void describeChange(Result& result, const FileTools& files, const std::string& scope,
                    const std::string& turn, const std::string& path, bool existed,
                    std::string_view oldBytes, std::string_view newBytes) {
  if (!checkpointsUsable(files, scope, turn)) return;
  // Set before the text checks, so a binary change still reports its checkpoint, only without a
  // diff.
  result.set("checkpoint",
             json::Value::record({{"turn", turn}, {"path", path}, {"existed", existed}}));
  std::string oldStorage, newStorage;
  // An empty view stands for a new file, whose diff then shows only additions; nullopt would mean
  // binary and end the description.
  std::optional<std::string_view> oldText = std::string_view();
  if (existed) oldText = textOf(oldBytes, oldStorage);
  if (!oldText) return;
  const std::optional<std::string_view> newText = textOf(newBytes, newStorage);
  if (!newText) return;
  DiffText d = UnifiedDiff(path, *oldText, *newText);
  result.set("diff", std::move(d.text));
  if (d.truncated) result.set("diff_truncated", true);
}

void raiseWriteFailure(const std::string& path, const WriteFailure& failure, bool checkpointKept) {
  // Tested before the access check, because a possibly half-written file matters more than the
  // error's cause.
  if (failure.touched) {
    throw ToolError("io_error",
                    "写入文件失败：" + failure.error.text() + "。文件可能只写入了一部分" +
                        (checkpointKept ? "；修改前的内容保存在检查点里，可以回退。" : "。"));
  }
  if (isAccessDenied(failure.error.code)) {
    throw ToolError("access_denied", "macOS 拒绝写入：" + path);
  }
  throw ToolError("io_error", "写入文件失败：" + failure.error.text());
}

void atomicWrite(const std::string& path, std::string_view bytes, mode_t mode) {
  // The same write that a rewind uses to put content back.
  const auto written = replaceFileContent(path, bytes, mode);
  if (!written.ok()) raiseWriteFailure(path, written.error(), false);
}

std::string snippet(std::string_view text, size_t position, size_t length) {
  position = std::min(position, text.size());
  // Clamping position first keeps the subtraction from wrapping, and taking the minimum before
  // adding keeps a huge length from overflowing: size 10, position 8 and the largest length give
  // 10.
  const size_t end = std::min(text.size() - position, length) + position;
  const size_t first = static_cast<size_t>(std::count(text.begin(), text.begin() + position, '\n'));
  const size_t last =
      first + static_cast<size_t>(std::count(text.begin() + position, text.begin() + end, '\n'));
  const size_t from = first > kSnippetContext ? first - kSnippetContext : 0;
  // The lines as Lines cuts them, without cutting the whole text.
  LineCursor lines(text);
  lines.skip(from);
  std::string out;
  for (size_t i = from; i <= last + kSnippetContext; ++i) {
    const std::optional<std::string_view> line = lines.next();
    if (!line) break;
    appendNumberedLine(out, i + 1, *line, kSnippetLineChars, "…");
    // Checked after appending, so the output may pass the limit by part of one line but always
    // ends on a whole entry.
    if (out.size() > kSnippetMaxBytes) break;
  }
  return out;
}

}  // namespace lumivar

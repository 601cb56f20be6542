#include "files/write_tools.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fs_util.h"
#include "base/path_text.h"
#include "checkpoints/rewind_files.h"
#include "files/file_change.h"
#include "files/file_read.h"
#include "search/text_codec.h"

namespace lumivar {

namespace {

// Every CR LF as LF.
std::string withoutCR(std::string_view s) {
  // Just the pair is folded; a CR on its own stays: "a\r\nb\rc" becomes "a\nb\rc".
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t p; (p = s.find("\r\n", pos)) != std::string_view::npos; pos = p + 2) {
    out.append(s.substr(pos, p - pos));
    out += '\n';
  }
  out.append(s.substr(pos));
  return out;
}

// Every LF as CR LF.
std::string withCR(std::string_view s) {
  std::string out;
  // The extra sixteenth is a guess at the number of lines; the string grows if there are more.
  out.reserve(s.size() + s.size() / 16);
  size_t pos = 0;
  // An LF that already has a CR would get a second one, so this is used on text that withoutCR has
  // folded. A file with mixed line ends therefore comes out with CR LF throughout: "a\r\nb\nc" is
  // folded to "a\nb\nc" and returns as "a\r\nb\r\nc".
  for (size_t p; (p = s.find('\n', pos)) != std::string_view::npos; pos = p + 1) {
    out.append(s.substr(pos, p - pos));
    out += "\r\n";
  }
  out.append(s.substr(pos));
  return out;
}

// The path a change of the resolved path is decided on and made at: the
// target of a link in its last component (see changeTarget).
std::string targetOf(const std::string& resolved) {
  Expected<std::string> target = changeTarget(resolved);
  if (!target.ok()) throw ToolError("io_error", "写入文件失败：" + target.error().text());
  return std::move(*target);
}

// A change is made only at the path it was decided on: a symbolic link that
// appeared there since (the decision was on a file, or on a link's target)
// is neither followed nor replaced.
[[noreturn]] void raiseLinkAtPath(const std::string& path) {
  throw ToolError(
      "io_error",
      "写入文件失败：" + SysError("open", path, ELOOP, "symbolic link, not followed").text());
}

// The decided folder, reached again without following links; dir stays
// invalid when it (or a folder on the way) is missing or cannot be opened.
FolderOpen reopen(const ChangeSite& site, bool create) {
  FolderOpen folder = openFolderNoFollow(site.folder, create, 0755);
  if (!folder.link.empty()) {
    throw ToolError("file_changed",
                    "上级文件夹在决定修改之后被换成了符号链接，没有写入：" + folder.link);
  }
  return folder;
}

// The status of the entry at the site, not following a link; false when there
// is none.
bool entryAt(const FolderOpen& folder, const ChangeSite& site, struct stat& st) {
  return folder.dir.valid() &&
         ::fstatat(folder.dir.get(), site.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

ChangeSite ChangeSite::decide(const std::string& path, const std::string& named) {
  const std::string folder = parentDir(path);
  return {path, realPathOf(folder), baseName(path), named};
}

WriteTools::WriteTools(std::shared_ptr<FileTools> files, OwnFiles own, CommandFiles commands)
    : files_(std::move(files)), own_(std::move(own)), commands_(std::move(commands)) {}

ActionPlan WriteTools::changePlan(const char* kind, const std::string& path) const {
  own_.Refuse(path);
  ActionPlan plan;
  plan.Kind = kind;
  plan.Label = path;
  if (commands_.Covers(path)) {
    // What it writes runs at the next hook or MCP call: asked like a
    // command, and remembered for this one file only.
    plan.Class = ClassAction;
    plan.RuleKey = CommandFiles::RuleKey(path);
    plan.InsideProject = false;
    return plan;
  }
  plan.Class = ClassEdit;
  plan.RuleKey = files_->editRule(path);
  plan.InsideProject = files_->InsideProject(path);
  return plan;
}

ActionPlan WriteTools::PlanWrite(const JobPtr& job) const {
  const std::string named = files_->Resolve(job->Scope, job->args.Required("file_path"));
  std::string content = job->args.Required("content");
  if (isFolder(named)) throw ToolError("is_directory", "这个路径是文件夹：" + named);
  const std::string path = targetOf(named);
  // The folder is fixed before the checks of the plan look at the path, so
  // that a swap during planning is caught by the run as well.
  ChangeSite site = ChangeSite::decide(path, named);
  ActionPlan plan = changePlan("write", path);
  plan.Run = [files = files_, own = own_, scope = job->Scope, thread = job->Thread,
              turn = job->Turn, site = std::move(site),
              content = std::move(content)](const ContextPtr& ctx) {
    own.Refuse(site.path);
    return Write(*files, ctx, scope, thread, turn, site, content);
  };
  return plan;
}

ActionPlan WriteTools::PlanEdit(const JobPtr& job) const {
  const std::string named = files_->Resolve(job->Scope, job->args.Required("file_path"));
  std::string oldString = job->args.Required("old_string");
  std::string newString = job->args.Required("new_string");
  const bool replaceAll = job->args.Bool("replace_all", false);
  if (oldString.empty()) {
    throw ToolError("invalid_arguments", "old_string 不能为空。新建文件请用 mac_write。");
  }
  if (oldString == newString) {
    throw ToolError("invalid_arguments", "old_string 和 new_string 相同，没有需要修改的内容。");
  }
  const std::string path = targetOf(named);
  ChangeSite site = ChangeSite::decide(path, named);
  ActionPlan plan = changePlan("edit", path);
  plan.Run = [files = files_, own = own_, scope = job->Scope, thread = job->Thread,
              turn = job->Turn, site = std::move(site), oldString = std::move(oldString),
              newString = std::move(newString), replaceAll](const ContextPtr& ctx) {
    own.Refuse(site.path);
    return Edit(*files, ctx, scope, thread, turn, site, oldString, newString, replaceAll);
  };
  return plan;
}

Result WriteTools::Write(FileTools& files, const ContextPtr& ctx, const std::string& scope,
                         const std::string& thread, const std::string& turn, const ChangeSite& site,
                         const std::string& content) {
  const std::string& path = site.path;
  const PathLocks::Held held = files.locks().Lock(ctx, path);
  FolderOpen folder = reopen(site, false);
  struct stat st {};
  const bool exists = entryAt(folder, site, st);
  if (exists && S_ISLNK(st.st_mode)) raiseLinkAtPath(path);
  std::string oldBytes;
  TextCodec codec;  // plain UTF-8 for new files and for binary content
  mode_t mode = 0644;
  if (exists) {
    files.requireFreshAt(scope, path, site.named, folder.dir.get(), site.name);
    CurrentFile old = readFileAtOrThrow(folder.dir.get(), site.name, path);
    oldBytes = std::move(old.bytes);
    if (const std::optional<TextCodec> found = detectCodec(oldBytes)) {
      if (found->Lossy) {
        throw ToolError("unsupported_encoding",
                        "这个文件不是 UTF-8/UTF-16 文字，覆盖会损坏原有编码。请用 mac_bash（例如 "
                        "iconv）处理。");
      }
      codec = *found;
    }
    mode = old.mode;
  }
  if (!folder.dir.valid()) {
    folder = reopen(site, true);
    if (folder.error) {
      if (isAccessDenied(folder.error->code)) {
        throw ToolError("access_denied", "macOS 拒绝写入：" + path);
      }
      throw ToolError("io_error", "无法创建文件夹：" + folder.error->text());
    }
  }
  const std::string newBytes = codec.Encode(content);
  change(files, scope, thread, turn, path, folder.dir.get(), site.name, exists, oldBytes, newBytes,
         mode);
  Result r = json::Value::record({{"ok", true},
                                  {"file_path", path},
                                  {"created", !exists},
                                  {"bytes", static_cast<long long>(newBytes.size())}});
  describeChange(r, files, scope, turn, path, exists, oldBytes, newBytes);
  return r;
}

Result WriteTools::Edit(FileTools& files, const ContextPtr& ctx, const std::string& scope,
                        const std::string& thread, const std::string& turn, const ChangeSite& site,
                        const std::string& oldString, const std::string& newString,
                        bool replaceAll) {
  const std::string& path = site.path;
  const PathLocks::Held held = files.locks().Lock(ctx, path);
  const FolderOpen folder = reopen(site, false);
  struct stat st {};
  const bool exists = entryAt(folder, site, st);
  if (exists && S_ISLNK(st.st_mode)) raiseLinkAtPath(path);
  if (!exists || S_ISDIR(st.st_mode)) {
    if (folder.error && isAccessDenied(folder.error->code)) {
      throw ToolError("access_denied", accessDeniedMessage(path));
    }
    throw ToolError("not_found", "文件不存在：" + path + "。新建文件请用 mac_write。");
  }
  files.requireFreshAt(scope, path, site.named, folder.dir.get(), site.name);
  CurrentFile old = readFileAtOrThrow(folder.dir.get(), site.name, path);
  const std::string oldBytes = std::move(old.bytes);
  const std::optional<TextCodec> codec = detectCodec(oldBytes);
  if (!codec) throw ToolError("binary_file", "这是二进制文件，不能按文字修改。");
  if (codec->Lossy) {
    throw ToolError("unsupported_encoding",
                    "这个文件不是 UTF-8/UTF-16 文字，修改会损坏原有编码。请用 mac_bash（例如 "
                    "iconv）处理。");
  }
  // Valid UTF-8 is its own text: it is viewed in place rather than copied,
  // which matters for large files.
  const bool utf8 = codec->Kind == "utf-8";
  const size_t bom = utf8 && codec->BOM ? 3 : 0;
  std::string decoded;
  if (!utf8) decoded = DecodeText(oldBytes)->text;
  const std::string_view original = utf8 ? std::string_view(oldBytes).substr(bom) : decoded;
  const bool crlf = original.find("\r\n") != std::string_view::npos;
  std::string lf;
  if (crlf) lf = withoutCR(original);
  const std::string_view text = crlf ? std::string_view(lf) : original;
  const std::string from = withoutCR(oldString);
  const std::string to = withoutCR(newString);

  // Non-overlapping occurrences, left to right.
  std::vector<size_t> at;
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + from.size())) {
    at.push_back(p);
  }
  if (at.empty()) {
    throw ToolError("no_match",
                    "文件里没有找到 old_string。请先用 mac_read 确认原文（包括缩进和空格）。");
  }
  if (at.size() > 1 && !replaceAll) {
    throw ToolError("ambiguous_match",
                    "old_string 在文件里出现了 " + std::to_string(at.size()) +
                        " 次。请多带一些上下文让它唯一，或设置 replace_all=true。");
  }
  // Without replace_all there is exactly one occurrence by now.
  const size_t n = at.size();
  // UTF-8 without CR LF: the new text is built straight into the new bytes.
  const bool direct = utf8 && !crlf;
  std::string newBytes, built;
  std::string& out = direct ? newBytes : built;
  out.reserve(bom + text.size() - n * from.size() + n * to.size());
  if (direct) out.append(oldBytes, 0, bom);
  size_t pos = 0;
  for (size_t p : at) {
    out.append(text.substr(pos, p - pos));
    out += to;
    pos = p + from.size();
  }
  out.append(text.substr(pos));
  const std::string_view changed = direct ? std::string_view(newBytes).substr(bom) : built;
  if (!direct) newBytes = codec->Encode(crlf ? withCR(changed) : changed);
  change(files, scope, thread, turn, path, folder.dir.get(), site.name, true, oldBytes, newBytes,
         old.mode);
  Result r = json::Value::record({{"ok", true},
                                  {"file_path", path},
                                  {"replacements", static_cast<long long>(n)},
                                  {"snippet", snippet(changed, at.front(), to.size())}});
  describeChange(r, files, scope, turn, path, true, oldBytes, newBytes);
  return r;
}

}  // namespace lumivar

#include "files/grep.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "files/file_read.h"
#include "files/glob.h"
#include "files/path_text.h"
#include "files/text_codec.h"

namespace lumivar {

namespace {

struct FileType {
  std::string_view name;
  std::vector<std::string> extensions;
};

const std::vector<FileType>& fileTypes() {
  static const std::vector<FileType> types = {
      {"py", {".py", ".pyw", ".pyi"}},
      {"js", {".js", ".mjs", ".cjs", ".jsx"}},
      {"ts", {".ts", ".tsx", ".mts", ".cts"}},
      {"cs", {".cs"}},
      {"java", {".java"}},
      {"c", {".c", ".h"}},
      {"cpp", {".cpp", ".cc", ".cxx", ".hpp", ".hh", ".h"}},
      {"go", {".go"}},
      {"rust", {".rs"}},
      {"html", {".html", ".htm"}},
      {"css", {".css", ".scss", ".less"}},
      {"json", {".json"}},
      {"md", {".md", ".markdown"}},
      {"xml", {".xml"}},
      {"yaml", {".yaml", ".yml"}},
      {"sql", {".sql"}},
      {"php", {".php"}},
      {"rb", {".rb"}},
      {"kotlin", {".kt", ".kts"}},
      {"swift", {".swift"}},
      {"vue", {".vue"}},
      {"txt", {".txt"}},
      {"sh", {".sh", ".zsh", ".bash"}},
      {"objc", {".m", ".mm", ".h"}},
  };
  return types;
}

size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// The line cut to its first kGrepMaxLineChars characters, marked when cut.
void appendShown(std::string& out, std::string_view line) {
  size_t pos = 0;
  size_t chars = 0;
  while (pos < line.size() && chars < kGrepMaxLineChars) {
    pos += utf8Length(static_cast<unsigned char>(line[pos]));
    ++chars;
  }
  if (pos >= line.size()) {
    out += line;
  } else {
    out += line.substr(0, pos);
    out += "…";
  }
}

std::string outputLine(const std::string& path, bool matched, size_t index, std::string_view line,
                       bool numbers) {
  const char sep = matched ? ':' : '-';
  std::string s = path;
  s += sep;
  if (numbers) {
    s += std::to_string(index + 1);
    s += sep;
  }
  appendShown(s, line);
  return s;
}

// Lines matched by a search over the whole text; the text has LF line ends.
std::vector<size_t> multilineMatches(std::string_view text, size_t lineCount, const RE2& re) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  std::vector<char> marked(lineCount, 0);
  auto mark = [&](size_t from, size_t to) {
    for (size_t l = from; l <= to && l < lineCount; ++l) marked[l] = 1;
  };
  size_t pos = 0;
  std::optional<size_t> prevEnd;
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    const size_t start = static_cast<size_t>(m.data() - text.data());
    const size_t end = start + m.size();
    if (m.empty()) {
      // An empty match right where the previous match ended is not a new one.
      if (!prevEnd || *prevEnd != start) mark(lineAt(starts, start), lineAt(starts, start));
      if (start >= text.size()) break;
      pos = start + utf8Length(static_cast<unsigned char>(text[start]));
    } else {
      mark(lineAt(starts, start), lineAt(starts, end - 1));
      pos = end;
    }
    prevEnd = end;
  }
  std::vector<size_t> lines;
  for (size_t l = 0; l < lineCount; ++l) {
    if (marked[l]) lines.push_back(l);
  }
  return lines;
}

// The matched lines and their context, in line order.
void appendContent(const std::string& path, const std::vector<std::string_view>& lines,
                   const std::vector<size_t>& matched, const GrepQuery& q,
                   std::vector<std::string>& out) {
  const size_t n = lines.size();
  size_t next = 0;  // first line not yet shown
  bool shownAny = false;
  size_t k = 0;  // matched[k] is the first match not below the line being shown
  for (size_t m : matched) {
    const size_t lo = std::max(m >= static_cast<size_t>(q.before) ? m - q.before : 0, next);
    const size_t hi = std::min(m + static_cast<size_t>(q.after), n - 1);
    for (size_t j = lo; j <= hi; ++j) {
      if (shownAny && j > next) out.emplace_back("--");
      while (k < matched.size() && matched[k] < j) ++k;
      const bool isMatch = k < matched.size() && matched[k] == j;
      out.push_back(outputLine(path, isMatch, j, lines[j], q.numbers));
      shownAny = true;
      next = j + 1;
    }
  }
}

// A read buffer kept across the files one thread searches, so that reading
// a file costs neither an allocation nor zero-filling (std::string would
// clear what it allocates).
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  size_t cap = 0;
  void reserve(size_t n, size_t keep) {
    if (n <= cap) return;
    std::unique_ptr<char[]> bigger(new char[n]);
    if (keep) std::memcpy(bigger.get(), data.get(), keep);
    data = std::move(bigger);
    cap = n;
  }
};

// The file's bytes, or nullopt when it cannot be read or holds more than
// kGrepMaxFileBytes (it may have grown since the walk saw its size).
std::optional<std::string_view> readBounded(FoundFile& f, ReadBuffer& buf) {
  const UniqueFd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  // The walk may have left the details out: the open file has them.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!f.known) {
    f.size = static_cast<int64_t>(st.st_size);
    f.modified = st.st_mtim;
    f.known = true;
  }
  if (f.size > kGrepMaxFileBytes) return std::nullopt;
  const int64_t sizeHint = st.st_size;
  const size_t cap = static_cast<size_t>(kGrepMaxFileBytes) + 1;
  size_t want = std::min(cap, static_cast<size_t>(std::max<int64_t>(sizeHint, 0)) + 1);
  size_t used = 0;
  while (true) {
    if (used == want) {
      if (want == cap) break;
      want = std::min(cap, want * 2 + 65536);
    }
    buf.reserve(want, used);
    const ssize_t n = ::read(fd.get(), buf.data.get() + used, want - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > static_cast<size_t>(kGrepMaxFileBytes)) return std::nullopt;
  return std::string_view(buf.data.get(), used);
}

// The file's text as the search sees it, or nullopt when it is skipped
// (unreadable, too large, binary). Valid UTF-8 is searched where it was read;
// only other text is decoded into decoded.
std::optional<std::string_view> fileText(FoundFile& f, ReadBuffer& buf, std::string& decoded) {
  const std::optional<std::string_view> bytes = readBounded(f, buf);
  if (!bytes) return std::nullopt;
  const std::optional<TextCodec> codec = detectCodec(*bytes);
  if (!codec) return std::nullopt;
  if (codec->Kind == "utf-8" && !codec->Lossy) return codec->BOM ? bytes->substr(3) : *bytes;
  std::optional<DecodedText> d = DecodeText(*bytes);
  if (!d) return std::nullopt;
  decoded = std::move(d->text);
  return std::string_view(decoded);
}

struct Outcome {
  bool matched = false;
  std::vector<std::string> lines;
};

Outcome searchOne(FoundFile& f, const GrepQuery& q, ReadBuffer& buf) {
  Outcome o;
  if (f.known && f.size > kGrepMaxFileBytes) return o;
  std::string decoded;
  const std::optional<std::string_view> text = fileText(f, buf, decoded);
  if (!text) return o;
  o.matched = searchFile(f.path, *text, q, o.lines);
  return o;
}

// Searches files from `from` on, up to `to`, on this thread and one more, into
// outcomes (in file order), and returns where it stopped: early once the
// output lines made pass `budget` bytes, so that a batch of files with huge
// output is not held in memory at once. Every file before the returned
// index has its outcome.
size_t searchBatch(const ContextPtr& ctx, const std::vector<FoundFile*>& files, size_t from,
                   size_t to, size_t budget, const GrepQuery& q, std::array<ReadBuffer, 2>& bufs,
                   std::vector<Outcome>& outcomes) {
  outcomes.assign(to - from, Outcome{});
  std::atomic<size_t> next{from};
  std::atomic<size_t> produced{0};
  std::atomic<bool> failed{false};
  auto work = [&](ReadBuffer& buf, std::exception_ptr& err) {
    try {
      while (!failed && !ctx->done() && produced <= budget) {
        const size_t i = next++;
        if (i >= to) return;
        Outcome& o = outcomes[i - from];
        o = searchOne(*files[i], q, buf);
        size_t bytes = 0;
        for (const std::string& l : o.lines) bytes += l.size() + 1;
        produced += bytes;
      }
    } catch (...) {
      err = std::current_exception();
      failed = true;
    }
  };
  std::exception_ptr failure;
  std::exception_ptr helperFailure;
  if (to - from > 1) {
    std::jthread helper([&] { work(bufs[1], helperFailure); });
    work(bufs[0], failure);
  } else {
    work(bufs[0], failure);
  }
  if (failure) std::rethrow_exception(failure);
  if (helperFailure) std::rethrow_exception(helperFailure);
  if (ctx->done()) throw Cancelled();
  return std::min(next.load(), to);
}

constexpr size_t kBatch = 256;

}  // namespace

std::optional<std::vector<std::string>> typeExtensions(std::string_view type) {
  const std::string lower = lowerCase(type);
  for (const FileType& t : fileTypes()) {
    if (t.name == lower) return t.extensions;
  }
  return std::nullopt;
}

bool hasExtension(std::string_view name, const std::vector<std::string>& extensions) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = lowerCase(name.substr(dot));
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

size_t lineAt(const std::vector<size_t>& starts, size_t offset) {
  const auto it = std::upper_bound(starts.begin(), starts.end(), offset);
  return it == starts.begin() ? 0 : static_cast<size_t>(it - starts.begin()) - 1;
}

bool searchFile(const std::string& path, std::string_view text, const GrepQuery& q,
                std::vector<std::string>& out) {
  std::string unixText;
  if (q.multiline && text.find("\r\n") != std::string_view::npos) {
    unixText.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      unixText += text[i];
    }
    text = unixText;
  }
  const std::vector<size_t> matched = matchedLines(text, q, q.mode == "files_with_matches");
  if (matched.empty()) return false;
  if (q.mode == "count") {
    out.push_back(path + ":" + std::to_string(matched.size()));
  } else if (q.mode == "content") {
    appendContent(path, Lines(text), matched, q, out);
  }
  return true;
}

void prepareWholeText(GrepQuery& q, const std::string& expression) {
  q.wholeText = nullptr;
  if (q.multiline) return;
  // \A and \z mean the ends of the line on their own but of the file in the
  // whole text; a flag group may turn off the line anchors added below.
  for (size_t i = 0; i + 1 < expression.size(); ++i) {
    if (expression[i] == '\\' && (expression[i + 1] == 'A' || expression[i + 1] == 'z')) return;
  }
  for (size_t i = expression.find("(?"); i != std::string::npos; i = expression.find("(?", i + 1)) {
    for (size_t k = i + 2; k < expression.size(); ++k) {
      const char c = expression[k];
      if (c == 'm') return;
      if (!std::isalpha(static_cast<unsigned char>(c)) && c != '-') break;
    }
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>("(?m)" + expression, opts);
  if (!re->ok()) return;
  q.wholeText = std::move(re);
  q.wholeTextNeedsNoCR = expression.find_first_of("^$") != std::string::npos;
}

std::vector<size_t> matchedLines(std::string_view text, const GrepQuery& q, bool firstOnly) {
  std::vector<size_t> matched;
  if (q.multiline) {
    matched = multilineMatches(text, countLines(text), *q.regex);
    if (firstOnly && matched.size() > 1) matched.erase(matched.begin() + 1, matched.end());
    return matched;
  }
  const bool whole =
      q.wholeText && !(q.wholeTextNeedsNoCR && text.find('\r') != std::string_view::npos);
  if (!whole) {
    const std::vector<std::string_view> lines = Lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!RE2::PartialMatch(lines[i], *q.regex)) continue;
      matched.push_back(i);
      if (firstOnly) break;
    }
    return matched;
  }
  // One search over the text finds the next line that may match; that line
  // alone decides, and the search goes on from the line after it. Any line
  // that matches on its own also matches in place, so none is missed.
  size_t pos = 0;   // start of the line the search continues from
  size_t line = 0;  // its index
  while (pos < text.size()) {
    re2::StringPiece m;
    if (!q.wholeText->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    const size_t at = static_cast<size_t>(m.data() - text.data());
    const size_t lineStart = [&] {
      const size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
      return nl == std::string_view::npos || nl < pos ? pos : nl + 1;
    }();
    line += static_cast<size_t>(std::count(text.begin() + static_cast<ptrdiff_t>(pos),
                                           text.begin() + static_cast<ptrdiff_t>(lineStart), '\n'));
    if (lineStart >= text.size()) break;  // the empty piece after the last line end
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    std::string_view view = text.substr(lineStart, lineEnd - lineStart);
    if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
    if (RE2::PartialMatch(view, *q.regex)) {
      matched.push_back(line);
      if (firstOnly) break;
    }
    pos = lineEnd + 1;
    ++line;
  }
  return matched;
}

Result grep(const ContextPtr& ctx, const std::string& path, const GrepQuery& q) {
  const FileStatus status = statPath(path);
  std::vector<FoundFile> candidates;
  std::string searchDir;
  bool limited = false;
  if (!status.ok() || S_ISDIR(status.st.st_mode)) {
    WalkResult walked = walk(ctx, path, lowerCase(path).find("node_modules") != std::string::npos,
                             path.find("/Library") != std::string::npos, q.walkLimits, false);
    candidates = std::move(walked.files);
    limited = walked.limited;
    searchDir = path;
  } else {
    const size_t slash = path.rfind('/');
    candidates.push_back(
        {path, path.substr(slash + 1), static_cast<int64_t>(status.st.st_size), status.st.st_mtim});
    searchDir = parentDir(path);
  }

  // Sorted by lower-case path; the files that pass the name filters.
  std::vector<std::pair<std::string, FoundFile*>> keyed;
  keyed.reserve(candidates.size());
  for (FoundFile& f : candidates) keyed.emplace_back(lowerCase(f.path), &f);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FoundFile*> files;
  for (const auto& [key, f] : keyed) {
    if (q.extensions && !hasExtension(f->name, *q.extensions)) continue;
    if (q.glob && !RE2::FullMatch(q.globOnPath ? relative(searchDir, f->path) : f->name, *q.glob)) {
      continue;
    }
    files.push_back(f);
  }

  std::vector<FoundFile> matching;
  std::vector<std::string> lines;
  size_t total = 0;
  bool stop = false;
  std::array<ReadBuffer, 2> bufs;
  std::vector<Outcome> outcomes;
  for (size_t from = 0; from < files.size() && !stop;) {
    if (ctx->done()) throw Cancelled();
    const size_t to = std::min(files.size(), from + kBatch);
    const size_t end =
        searchBatch(ctx, files, from, to, kGrepMaxOutputBytes - total, q, bufs, outcomes);
    for (size_t i = from; i < end; ++i) {
      Outcome& o = outcomes[i - from];
      if (!o.matched) continue;
      matching.push_back(*files[i]);
      for (std::string& l : o.lines) {
        total += l.size() + 1;
        lines.push_back(std::move(l));
      }
      if (total > kGrepMaxOutputBytes || matching.size() >= kGrepMaxFiles) {
        limited = true;
        stop = true;
        break;
      }
    }
    from = end;
  }

  Result r = json::Value::record({{"ok", true}, {"mode", q.mode}});
  auto page = [&](size_t n) {
    const size_t first = std::min(q.skip, n);
    const size_t last = q.limit == 0 ? n : std::min(n, first + q.limit);
    return std::pair{first, last};
  };
  if (q.mode == "files_with_matches") {
    sortNewestFirst(matching);
    const auto [first, last] = page(matching.size());
    json::Array list;
    for (size_t i = first; i < last; ++i) list.emplace_back(std::move(matching[i].path));
    r.set("num_files", static_cast<uint64_t>(matching.size()));
    r.set("files", std::move(list));
  } else {
    const auto [first, last] = page(lines.size());
    std::string content;
    for (size_t i = first; i < last; ++i) {
      if (i > first) content += '\n';
      content += lines[i];
    }
    if (content.size() > kGrepMaxContentBytes) {
      size_t cut = kGrepMaxContentBytes;
      while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
      content.resize(cut);
      content += "\n…[输出太长，已截断]";
      limited = true;
    }
    r.set("num_lines", static_cast<uint64_t>(lines.size()));
    r.set("content", std::move(content));
    r.set("num_files", static_cast<uint64_t>(matching.size()));
  }
  if (limited) r.set("note", "搜索范围太大，结果可能不完整。请缩小 path、glob 或 type。");
  return r;
}

ActionPlan SearchTools::PlanGrep(const JobPtr& job) const {
  const Args& a = job->args;
  std::string pattern = a.Required("pattern");
  const std::string path = a.Has("path") ? files_->Resolve(job->Scope, a.Str("path", ""))
                                         : files_->WorkingDirectory(job->Scope);
  GrepQuery q;
  q.walkLimits = limits_;
  q.mode = a.Str("output_mode", "files_with_matches");
  if (q.mode != "files_with_matches" && q.mode != "content" && q.mode != "count") {
    throw ToolError("invalid_arguments",
                    "output_mode 只能是 files_with_matches、content 或 count。");
  }
  const bool ignoreCase = a.Bool("-i", false);
  q.multiline = a.Bool("multiline", false);
  std::string flags = std::string(ignoreCase ? "i" : "") + (q.multiline ? "sm" : "");
  if (!flags.empty()) pattern = "(?" + flags + ")" + pattern;
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) {
    throw ToolError("invalid_arguments",
                    "正则表达式无效（RE2 语法，不支持后向引用和环视）：" + re->error());
  }
  q.regex = std::move(re);
  prepareWholeText(q, pattern);
  const int64_t context = a.Int("-C", 0, 0, 50);
  q.numbers = a.Bool("-n", true);
  q.before = static_cast<int>(a.Int("-B", context, 0, 50));
  q.after = static_cast<int>(a.Int("-A", context, 0, 50));
  q.limit = static_cast<size_t>(a.Int("head_limit", 250, 0, 100000));
  q.skip = static_cast<size_t>(a.Int("offset", 0, 0, 1000000));
  const std::string glob = a.Str("glob", "");
  if (!glob.empty()) {
    q.glob = GlobRegex(glob);
    q.globOnPath = glob.find('/') != std::string::npos;
  }
  const std::string type = a.Str("type", "");
  if (!type.empty()) {
    q.extensions = typeExtensions(type);
    if (!q.extensions) {
      throw ToolError("invalid_arguments",
                      "不认识的文件类型：" + type + "。可以改用 glob，例如 *.py。");
    }
  }
  if (!statPath(path).ok()) throw ToolError("not_found", "路径不存在：" + path);
  ActionPlan plan;
  plan.Class = ClassRead;
  plan.Kind = "read";
  plan.Label = path;
  plan.RuleKey = "read";
  plan.Run = [path, q = std::move(q)](const ContextPtr& ctx) { return grep(ctx, path, q); };
  return plan;
}

}  // namespace lumivar

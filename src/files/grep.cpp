#include "files/grep.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "base/path_text.h"
#include "files/file_read.h"
#include "files/glob.h"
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
// clear what it allocates). It holds the largest file searched plus one
// byte, allocated once: pages are only touched as far as files reach.
struct ReadBuffer {
  static constexpr size_t kSize = static_cast<size_t>(kGrepMaxFileBytes) + 1;
  std::unique_ptr<char[]> data;
  char* get() {
    if (!data) data.reset(new char[kSize]);
    return data.get();
  }
};

// Reads the open file into buf, or nullopt when it cannot be read or holds
// more than kGrepMaxFileBytes (it may have grown since its size was seen).
// sizeHint, when known, spares a stat; otherwise a file that fills the first
// read is stat'ed, so a huge one is passed over without reading 10 MiB of it.
std::optional<std::string_view> readOpen(int fd, std::optional<int64_t> sizeHint, ReadBuffer& buf,
                                         size_t used = 0) {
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

// Whether the query gives the same lines on the bytes as read as on the
// text with invalid UTF-8 replaced: a plain string of valid UTF-8 starts only
// where a character starts, so it occurs in the one exactly when it occurs
// in the other, unless it holds the replacement character itself; and the
// line feeds stay where they are. The content mode shows the lines, so it
// needs them repaired.
bool bytesSuffice(const GrepQuery& q) {
  return q.literal && q.mode != "content" &&
         q.literal->needle().find("\xEF\xBF\xBD") == std::string::npos;
}

// Whether the complete lines at the start of a file's first piece already
// decide that it matches: they are the first lines of the text the whole
// file gives, when the piece covers what tells binary from text and is valid
// UTF-8 (or need not be).
bool firstLinesMatch(std::string_view piece, const GrepQuery& q) {
  if (q.multiline || piece.size() < kBinaryWindow) return false;
  const std::optional<TextCodec> codec = sniffCodec(piece);
  if (!codec || codec->Kind != "utf-8") return false;
  if (codec->BOM) piece.remove_prefix(3);
  const size_t lastLineEnd = piece.rfind('\n');
  if (lastLineEnd == std::string_view::npos) return false;
  piece = piece.substr(0, lastLineEnd + 1);
  if (!bytesSuffice(q) && !isValidUtf8(piece)) return false;
  return !matchedLines(piece, q, true).empty();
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
    f.modified = st.st_mtim;
    f.known = true;
  }
  if (f.size > kGrepMaxFileBytes) return std::nullopt;
  return readOpen(fd.get(), static_cast<int64_t>(st.st_size), buf);
}

// The text as the search sees it, or nullopt when it is binary. Valid UTF-8
// is searched where it was read; only other text is decoded into decoded.
// With bytesSuffice, UTF-8 is not checked at all.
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

// The file's text as the search sees it, or nullopt when it is skipped
// (unreadable, too large, binary).
std::optional<std::string_view> fileText(FoundFile& f, const GrepQuery& q, ReadBuffer& buf,
                                         std::string& decoded) {
  const std::optional<std::string_view> bytes = readBounded(f, buf);
  if (!bytes) return std::nullopt;
  return textOf(*bytes, q, decoded);
}

// Whether the open file matches, in the files_with_matches mode, with its
// details filled in. Its status, taken right after the first piece is read,
// gives the modification time the mode sorts by, passes over a file that is
// too large, and tells whether the piece is already the whole file, which
// spares the read that would find its end. A file whose first complete lines
// match is not read further: nothing else counts in this mode.
bool fileMatches(int fd, FoundFile& f, const GrepQuery& q, ReadBuffer& buf) {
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
  f.modified = st.st_mtim;
  f.known = true;
  const auto used = static_cast<size_t>(n);
  std::optional<std::string_view> bytes(std::in_place, data, used);
  if (static_cast<int64_t>(used) != st.st_size) {
    if (firstLinesMatch(*bytes, q)) return true;
    bytes = readOpen(fd, st.st_size, buf, used);
    if (!bytes) return false;
  }
  std::string decoded;
  const std::optional<std::string_view> text = textOf(*bytes, q, decoded);
  if (!text) return false;
  std::vector<std::string> none;  // the mode shows no lines
  return searchFile(f.path, *text, q, none);
}

struct Outcome {
  bool matched = false;
  std::vector<std::string> lines;
};

Outcome searchOne(FoundFile& f, const GrepQuery& q, ReadBuffer& buf) {
  Outcome o;
  if (f.known && f.size > kGrepMaxFileBytes) return o;
  std::string decoded;
  const std::optional<std::string_view> text = fileText(f, q, buf, decoded);
  if (!text) return o;
  o.matched = searchFile(f.path, *text, q, o.lines);
  return o;
}

// Searches the files on this thread and one more, into outcomes (in file
// order), and returns where it stopped: early once the output lines made pass
// `budget` bytes, so that a batch of files with huge output is not held in
// memory at once. Every file before the returned index has its outcome.
size_t searchBatch(const ContextPtr& ctx, const std::vector<FoundFile*>& files, size_t budget,
                   const GrepQuery& q, std::array<ReadBuffer, 2>& bufs,
                   std::vector<Outcome>& outcomes) {
  const size_t to = files.size();
  outcomes.assign(to, Outcome{});
  std::atomic<size_t> next{0};
  std::atomic<size_t> produced{0};
  std::atomic<bool> failed{false};
  auto work = [&](ReadBuffer& buf, std::exception_ptr& err) {
    try {
      while (!failed && !ctx->done() && produced <= budget) {
        const size_t i = next++;
        if (i >= to) return;
        Outcome& o = outcomes[i];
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
  if (to > 1) {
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
  q.literal = nullptr;
  if (q.multiline) return;
  if (std::string literal = literalOf(expression); !literal.empty()) {
    q.literal = std::make_shared<const LiteralFinder>(std::move(literal));
  }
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
  if (q.literal) {
    // Lines are cut at line feeds and the string holds none: a line matches
    // exactly when the string starts in it.
    size_t line = 0;
    size_t counted = 0;  // text before this offset has its line feeds in line
    for (size_t at = q.literal->find(text); at != std::string_view::npos;) {
      line += countNewlines(text.substr(counted, at - counted));
      matched.push_back(line);
      if (firstOnly) break;
      const size_t end = text.find('\n', at);
      if (end == std::string_view::npos) break;
      ++line;
      counted = end + 1;
      at = q.literal->find(text, counted);
    }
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

namespace {

// What the search found, in search order, and whether a bound was reached.
struct Found {
  std::vector<FoundFile> matching;
  std::vector<std::string> lines;
  size_t total = 0;  // bytes of the lines, each plus one
  bool limited = false;

  // Takes the next matching file and its output lines; false once a bound
  // is reached and the search stops.
  bool add(FoundFile&& f, std::vector<std::string>&& out) {
    matching.push_back(std::move(f));
    for (std::string& l : out) {
      total += l.size() + 1;
      lines.push_back(std::move(l));
    }
    if (total > kGrepMaxOutputBytes || matching.size() >= kGrepMaxFiles) {
      limited = true;
      return false;
    }
    return true;
  }
};

// A candidate not searched yet (FoundFile::value); other values index the
// outcomes of files searched while walking.
constexpr size_t kUnsearched = SIZE_MAX;

// Output held from the search while walking before it leaves the rest to
// the search in path order, which stops at the output bound: past this, the
// walk only lists.
constexpr size_t kHeldOutputBytes = kGrepMaxOutputBytes + 65536;

bool passesFilters(const FoundFile& f, const GrepQuery& q, const std::string& searchDir) {
  if (q.extensions && !hasExtension(f.name, *q.extensions)) return false;
  return !q.glob || RE2::FullMatch(q.globOnPath ? relative(searchDir, f.path) : f.name, *q.glob);
}

struct Candidates {
  std::vector<FoundFile> files;  // in path order (letter case ignored)
  std::vector<Outcome> outcomes;
  bool limited = false;
};

void sortByPath(std::vector<FoundFile>& files) {
  std::vector<std::pair<std::string, size_t>> keyed;
  keyed.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) keyed.emplace_back(lowerCase(files[i].path), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FoundFile> sorted;
  sorted.reserve(files.size());
  for (const auto& [key, i] : keyed) sorted.push_back(std::move(files[i]));
  files = std::move(sorted);
}

// Walks the folder and searches its files as the walk threads list them,
// reading each through its open folder; the walk goes roughly in path order.
// Files that do not match are dropped. Once the held output or the matching
// files pass the bounds, the rest is only listed and left unsearched: the
// search in path order may not need it.
Candidates searchWhileWalking(const ContextPtr& ctx, const std::string& dir, const GrepQuery& q) {
  std::vector<ReadBuffer> bufs(walkThreads());
  std::mutex mu;
  Candidates c;
  size_t held = 0;
  std::atomic<bool> searching{true};
  const bool listOnly = q.mode == "files_with_matches";
  const auto searchUntil = std::chrono::steady_clock::now() + q.walkSearchTime;
  auto visit = [&](unsigned worker, int dirfd, FoundFile& f) {
    if (ctx->done()) throw Cancelled();
    if (!passesFilters(f, q, dir)) return false;
    if (searching.load(std::memory_order_relaxed) &&
        std::chrono::steady_clock::now() > searchUntil) {
      searching = false;
    }
    if (!searching.load(std::memory_order_relaxed)) {
      f.value = kUnsearched;
      return true;
    }
    const UniqueFd fd(::openat(dirfd, f.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return false;
    Outcome o;
    if (listOnly) {
      o.matched = fileMatches(fd.get(), f, q, bufs[worker]);
    } else {
      const std::optional<std::string_view> bytes = readOpen(fd.get(), std::nullopt, bufs[worker]);
      if (!bytes) return false;
      std::string decoded;
      const std::optional<std::string_view> text = textOf(*bytes, q, decoded);
      if (!text) return false;
      o.matched = searchFile(f.path, *text, q, o.lines);
    }
    if (!o.matched) return false;
    size_t bytesOut = 0;
    for (const std::string& l : o.lines) bytesOut += l.size() + 1;
    const std::lock_guard lock(mu);
    held += bytesOut;
    f.value = c.outcomes.size();
    c.outcomes.push_back(std::move(o));
    if (held > kHeldOutputBytes || c.outcomes.size() > kGrepMaxFiles) searching = false;
    return true;
  };
  WalkResult walked = walk(ctx, dir, lowerCase(dir).find("node_modules") != std::string::npos,
                           dir.find("/Library") != std::string::npos, q.walkLimits, visit);
  c.files = std::move(walked.files);
  c.limited = walked.limited;
  sortByPath(c.files);
  return c;
}

// Takes the candidates in path order, searching those not searched yet in
// batches on two threads, until a bound is reached.
Found searchInOrder(const ContextPtr& ctx, Candidates& c, const GrepQuery& q) {
  Found found;
  std::array<ReadBuffer, 2> bufs;
  std::vector<Outcome> searched;
  std::vector<FoundFile*> todo;
  const size_t n = c.files.size();
  for (size_t i = 0; i < n;) {
    if (ctx->done()) throw Cancelled();
    const size_t to = std::min(n, i + kBatch);
    todo.clear();
    for (size_t j = i; j < to; ++j) {
      if (c.files[j].value == kUnsearched) todo.push_back(&c.files[j]);
    }
    const size_t done =
        todo.empty() ? 0
                     : searchBatch(ctx, todo, kGrepMaxOutputBytes - found.total, q, bufs, searched);
    size_t k = 0;  // next outcome in searched
    for (; i < to; ++i) {
      FoundFile& f = c.files[i];
      Outcome* o = nullptr;
      if (f.value != kUnsearched) {
        o = &c.outcomes[f.value];
      } else if (k < done) {
        o = &searched[k++];
      } else {
        break;  // the batch stopped early; search on from here
      }
      if (o->matched && !found.add(std::move(f), std::move(o->lines))) return found;
    }
  }
  return found;
}

}  // namespace

Result grep(const ContextPtr& ctx, const std::string& path, const GrepQuery& q) {
  const FileStatus status = statPath(path);
  Candidates c;
  if (!status.ok() || S_ISDIR(status.st.st_mode)) {
    c = searchWhileWalking(ctx, path, q);
  } else {
    const size_t slash = path.rfind('/');
    FoundFile f{path, path.substr(slash + 1), static_cast<int64_t>(status.st.st_size),
                status.st.st_mtim};
    f.value = kUnsearched;
    if (passesFilters(f, q, parentDir(path))) c.files.push_back(std::move(f));
  }
  Found found = searchInOrder(ctx, c, q);
  found.limited = found.limited || c.limited;
  bool limited = found.limited;
  std::vector<FoundFile>& matching = found.matching;
  std::vector<std::string>& lines = found.lines;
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

// ripgrep as a peer: on a generated tree, for expressions that mean the same
// in both engines, the same matching files and the same matched lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "base/process.h"
#include "files/grep.h"
#include "search/walk.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

// The list mixes hits with near misses for the patterns below: "statics" must not satisfy
// \bstatic\b, and "abc" matches a.c but not a\.c. The tab entry is what lets "\t foo" match, as a
// tab word, the joining space and then foo.
const char* const kWords[] = {"foo",
                              "bar",
                              "baz",
                              "Foo",
                              "BAR",
                              "static",
                              "statics",
                              "x1",
                              "123",
                              "4567",
                              "a.c",
                              "abc",
                              "spin_lock_irqsave",
                              "kmem_cache_alloc_node",
                              "spin_lock_irqrestore",
                              "(",
                              ")",
                              "\t"};

// A tree of text files, some inside folders that both tools must leave out.
void generateTree(const std::string& root) {
  // The seed is fixed and pick takes a plain remainder, with no library distribution, so each run
  // builds the same tree and a mismatch can be reproduced.
  std::mt19937 rng(20261216);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* const dirs[] = {"",
                              "src/",
                              "src/core/",
                              "src/core/deep/",
                              "lib/",
                              "docs/",
                              ".hidden/",
                              "node_modules/pkg/",
                              ".git/objects/",
                              "venv/",
                              "__pycache__/"};
  // The index in the name keeps every file distinct, so none overwrites another: f0.txt, f1.c,
  // f2.c, f3.txt and so on.
  for (int i = 0; i < 160; ++i) {
    const std::string rel = std::string(dirs[pick(std::size(dirs))]) + "f" + std::to_string(i) +
                            (i % 3 ? ".c" : ".txt");
    const fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    std::string text;
    // From 0 to 39 lines, so empty files occur too.
    const size_t lines = pick(40);
    for (size_t l = 0; l < lines; ++l) {
      // Zero words give an empty line, which "^$" needs in order to match anything.
      const size_t words = pick(9);
      for (size_t w = 0; w < words; ++w) {
        if (w) text += ' ';
        text += kWords[pick(std::size(kWords))];
      }
      // About half of the non-empty files end without a line feed, so both engines must agree on
      // an unterminated last line.
      if (l + 1 < lines || pick(2)) text += '\n';
    }
    // The stream is a temporary: the file is flushed and closed at the end of this statement,
    // before either tool reads it.
    std::ofstream(p, std::ios::binary) << text;
  }
}

using Hits = std::set<std::pair<std::string, int>>;

// "path:line:..." lines as (path, line); other lines (separators) ignored.
Hits parseHits(std::string_view out) {
  // A set, since the two tools may visit files in different orders. A line "/t/f3.txt:12:foo"
  // becomes ("/t/f3.txt", 12). The path itself must hold no colon, or the split would fall inside
  // it and std::stoi could throw on what follows.
  Hits hits;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    const std::string_view line = out.substr(pos, end - pos);
    pos = end + 1;
    const size_t a = line.find(':');
    if (a == std::string_view::npos) continue;
    const size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    hits.emplace(std::string(line.substr(0, a)),
                 std::stoi(std::string(line.substr(a + 1, b - a - 1))));
  }
  return hits;
}

// Hidden files and ignored files are searched and the user's configuration is left out, so that
// the folders skipped are just the ones excluded here. root goes last, after the flags and the
// pattern.
std::string rg(const std::vector<std::string>& extra, const std::string& root) {
  ProcessOptions o;
  o.path = "rg";
  o.args = {"--no-ignore", "--hidden", "--no-config"};
  for (const char* d : {".git", "node_modules", "__pycache__", ".venv", "venv", ".Trash"}) {
    o.args.push_back("-g");
    // A leading "!" turns ripgrep's glob into an exclusion, and a name without a slash applies at
    // any depth.
    o.args.push_back(std::string("!") + d);
  }
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.args.push_back(root);
  RunOutput r = runWithTimeout(background(), o, std::chrono::seconds(60));
  // Exit status 1 means no match.
  EXPECT_TRUE(!r.failure() || *r.failure() == "exit status 1") << *r.failure() << r.output;
  return r.output;
}

// Each pattern runs twice through both tools, first for the names of matching files and then for
// the matched lines. The root is made canonical because paths are compared as text and both sides
// build them from it.
TEST(GrepPeer, SameFilesAndLinesAsRipgrep) {
  LUMIVAR_REQUIRE_PEER("/usr/bin/rg");
  testutil::TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  generateTree(root);
  auto files =
      std::make_shared<FileTools>(std::make_shared<Settings>(), std::make_shared<PathLocks>());
  const SearchTools tools(files);
  // With case ignored, "[^a-z ]" excludes capitals as well, so its hits come from digits,
  // punctuation and tabs.
  struct Case {
    const char* pattern;
    bool ignoreCase;
  } cases[] = {
      {"foo", false},
      {"foo", true},
      {"foo|BAR", false},
      {"^foo", false},
      {"bar$", false},
      {"^$", false},
      {"\\bstatic\\b", false},
      {"[0-9]{3}", false},
      {"a\\.c", false},
      {"a.c", false},
      {"\\(\\s*\\)", false},
      {"spin_lock_irq(save|restore)", false},
      {"kmem_cache_alloc_node", false},
      {"x1 .*baz", false},
      {"\\t foo", false},
      {"[^a-z ]", true},
      {"zzz_absent", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    json::Value args = json::Value::object();
    args.set("pattern", c.pattern);
    args.set("path", root);
    args.set("-i", c.ignoreCase);
    // Ripgrep's output is not limited here, so a list cut short on this side would show up as a
    // difference.
    args.set("head_limit", 0);
    auto job = std::make_shared<Job>();
    job->args = Args(args);
    const Result listed = tools.PlanGrep(job).Run(background());
    std::set<std::string> mine;
    // "files" is dereferenced unchecked, so the result must carry it as an array even for the
    // pattern that matches nothing.
    for (const json::Value& v : *listed.find("files")->asArray()) mine.insert(*v.asString());

    std::vector<std::string> flags = {"-e", c.pattern};
    if (c.ignoreCase) flags.push_back("-i");
    std::set<std::string> theirs;
    const std::string out = rg(
        [&] {
          // A copy, so that "-l" does not stay in flags for the content run further down.
          auto f = flags;
          f.push_back("-l");
          return f;
        }(),
        root);
    for (size_t pos = 0; pos < out.size();) {
      // Without a final line feed end is npos: substr then takes the rest, and pos moves to the
      // size, which ends the loop.
      const size_t end = out.find('\n', pos);
      theirs.insert(out.substr(pos, end - pos));
      pos = end == std::string::npos ? out.size() : end + 1;
    }
    EXPECT_EQ(mine, theirs);

    args.set("output_mode", "content");
    job->args = Args(args);
    const Result content = tools.PlanGrep(job).Run(background());
    auto f = flags;
    // These flags give the "path:line:text" form that parseHits splits.
    for (const char* x : {"-n", "--no-heading", "--with-filename"}) f.push_back(x);
    const Hits theirHits = parseHits(rg(f, root));
    // Only path and line number are compared, so a long line that one side shows cut does not
    // count as a difference.
    EXPECT_EQ(parseHits(*content.find("content")->asString()), theirHits);
    // Two empty sets would be equal too, so every other pattern must really hit something. The
    // string_view makes this a comparison of text, not of pointers.
    if (std::string_view(c.pattern) != "zzz_absent") {
      EXPECT_FALSE(theirHits.empty());
    }
  }
}

}  // namespace
}  // namespace lumivar

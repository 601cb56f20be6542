#include "files/read_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "files/file_read.h"
#include "files/line_window.h"
#include "search/text_codec.h"
#include "testing/temp_dir.h"
#include "testing/tool_error.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

// A missing key or a wrong type yields a marker text, so the comparison fails with the key's name
// instead of following a null pointer.
std::string str(const Result& r, const char* key) {
  const json::Value* v = r.find(key);
  return v && v->isString() ? *v->asString() : "<missing " + std::string(key) + ">";
}
// Gives the number as its JSON text, which is why the tests compare numbers with strings such as
// "3".
std::string num(const Result& r, const char* key) {
  const json::Value* v = r.find(key);
  return v && v->isNumber() ? v->asNumber()->text : "<missing " + std::string(key) + ">";
}

// Each test gets its own folder, settings, stamps and call log. root_ is canonical because the
// tests compare whole paths with the ones the tools return, and a temporary folder may itself lie
// behind a symbolic link.
class ReadToolsTest : public ::testing::Test {
 protected:
  ReadToolsTest()
      : root_(fs::canonical(tmp_.path()).string()),
        settings_(std::make_shared<Settings>()),
        files_(std::make_shared<FileTools>(settings_, std::make_shared<PathLocks>())),
        tools_(files_, [this](const ContextPtr&, const std::string& path, int64_t size) {
          // Records path and size in one string, so a test can check both the routing and the size
          // handed over.
          imageCalls_.push_back(path + "|" + std::to_string(size));
          Result r = json::Value::object();
          for (const char* k : {"width", "height", "image_width", "image_height"}) r.set(k, 7);
          r.set("image", "/9j/");
          r.set("image_type", "image/jpeg");
          // A key outside the list that readImage copies; the routing test expects it to be gone.
          r.set("unrelated", true);
          return r;
        }) {
    // Lets the tests pass bare names such as "a.txt", which resolve below root_.
    settings_->SetProjectFolder(root_);
  }

  // The stream is a temporary that closes at the end of its statement, so the bytes are in the
  // file before the path is returned.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // truncate extends the empty file with zeros, which gives an exact size at once.
  std::string sparse(const std::string& name, off_t size) {
    const std::string path = write(name, "");
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  }

  // args must be valid JSON, as the parse result is used unchecked. The scope "s" is the one
  // stamped() asks about, so the two must stay equal.
  JobPtr job(const std::string& args) {
    auto j = std::make_shared<Job>();
    j->Scope = "s";
    j->args = Args(*json::tryParse(args));
    return j;
  }
  Result read(const std::string& args) { return tools_.PlanRead(job(args)).Run(background()); }
  Result bytes(const std::string& args) {
    return tools_.PlanReadBytes(job(args)).Run(background());
  }
  template <class F>
  ToolError raised(F f) {
    return testutil::raised(f);
  }
  ToolError readError(const std::string& args) {
    return raised([&] { read(args); });
  }
  ToolError bytesError(const std::string& args) {
    return raised([&] { bytes(args); });
  }
  // Whether the scope may change the file; with touch, after its time has
  // moved, so that only the stamp's hash of the bytes read can pass it.
  bool stamped(const std::string& path, bool touch = false) {
    if (touch) {
      // Sets access and modification time to 5000 seconds after the epoch, a time the read cannot
      // have seen on a file just written.
      const struct timespec times[2] = {{5000, 0}, {5000, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    try {
      files_->requireFresh("s", path);
      return true;
    } catch (const ToolError&) {
      // No stamp and an outdated stamp both end here; the caller cannot tell them apart. Other
      // exceptions pass through and fail the test.
      return false;
    }
  }

  testutil::TempDir tmp_;
  std::string root_;
  std::shared_ptr<Settings> settings_;
  std::shared_ptr<FileTools> files_;
  std::vector<std::string> imageCalls_;
  ReadTools tools_;
};

// Builds the expected window: the number right-aligned to 6 places, a tab, the text and a line
// end. Numbers of more than 6 digits take the room they need.
std::string numbered(int from, int to, const std::string& text) {
  std::string out;
  for (int n = from; n <= to; ++n) {
    std::string num = std::to_string(n);
    out += std::string(num.size() < 6 ? 6 - num.size() : 0, ' ') + num + "\t" + text + "\n";
  }
  return out;
}

// Checks the plan fields that each planner sets and those it leaves at their defaults, then the
// message for each kind of bad argument.
TEST_F(ReadToolsTest, PlansAndArguments) {
  const std::string path = write("a.txt", "x\n");
  ActionPlan p = tools_.PlanRead(job(R"({"file_path":"a.txt"})"));
  EXPECT_EQ(p.Class, ClassRead);
  EXPECT_EQ(p.Kind, "read");
  EXPECT_EQ(p.Label, path);
  EXPECT_EQ(p.RuleKey, "read");
  EXPECT_FALSE(p.Internal || p.InsideProject || p.PausedOK || p.DenyReadOnly);
  EXPECT_EQ(p.Activity, "");

  // Single quotes around the path are removed but the blanks inside them stay. The file was not
  // created, so planning works without it.
  ActionPlan b = tools_.PlanReadBytes(job(R"({"path":"' a.pdf '"})"));
  EXPECT_EQ(b.Label, root_ + "/ a.pdf ");
  EXPECT_TRUE(b.Internal);
  EXPECT_EQ(b.RuleKey, "");
  EXPECT_FALSE(b.InsideProject || b.PausedOK || b.DenyReadOnly);

  // Range cases lie one step outside the limits: offset 0 and limit 50001 for text, offset -1 and
  // lengths 0 and 4194305 for bytes.
  struct Case {
    bool bytesTool;
    std::string args, message;
  } cases[] = {
      {false, "{}", "缺少参数 file_path。"},
      {false, R"({"file_path":""})", "请提供文件路径。"},
      {false, R"({"file_path":"a","offset":0})", "参数 offset 应在 1 到 2147483647 之间。"},
      {false, R"({"file_path":"a","limit":50001})", "参数 limit 应在 1 到 50000 之间。"},
      {false, R"({"file_path":"a","limit":"9"})", "参数 limit 应该是数字。"},
      {true, R"({"file_path":"a.pdf"})", "缺少参数 path。"},
      {true, R"({"path":"a","offset":-1})", "参数 offset 应在 0 到 2147483647 之间。"},
      {true, R"({"path":"a","length":0})", "参数 length 应在 1 到 4194304 之间。"},
      {true, R"({"path":"a","length":4194305})", "参数 length 应在 1 到 4194304 之间。"},
  };
  for (const auto& c : cases) {
    ToolError e = raised([&] {
      c.bytesTool ? (void)tools_.PlanReadBytes(job(c.args)) : (void)tools_.PlanRead(job(c.args));
    });
    EXPECT_EQ(e.Message, c.message) << c.args;
  }
}

// Covers which lines a window shows, when the note about further lines appears, and how offsets at
// or past the end behave.
TEST_F(ReadToolsTest, TextWindows) {
  write("three.txt", "a\nb\nc\n");
  Result r = read(R"({"file_path":"three.txt"})");
  EXPECT_EQ(r.find("ok")->asBool() != nullptr && *r.find("ok")->asBool(), true);
  EXPECT_EQ(str(r, "file_path"), root_ + "/three.txt");
  EXPECT_EQ(str(r, "encoding"), "utf-8");
  EXPECT_EQ(num(r, "total_lines"), "3");
  EXPECT_EQ(str(r, "content"), "     1\ta\n     2\tb\n     3\tc\n");
  EXPECT_EQ(num(r, "start_line"), "1");
  EXPECT_EQ(num(r, "end_line"), "3");
  EXPECT_EQ(r.find("note"), nullptr);
  EXPECT_EQ(r.find("warning"), nullptr);
  // The file's time is moved first, so this passes only if the digest of the streamed bytes equals
  // that of the file.
  EXPECT_TRUE(stamped(root_ + "/three.txt", true));

  std::string many;
  // Lines end in CR LF here, yet the expected content has a bare LF after each.
  for (int i = 0; i < 5000; ++i) many += "line\r\n";
  write("many.txt", many);
  r = read(R"({"file_path":"many.txt"})");
  EXPECT_EQ(num(r, "total_lines"), "5000");
  EXPECT_EQ(str(r, "content"), numbered(1, 2000, "line"));
  EXPECT_EQ(num(r, "end_line"), "2000");
  EXPECT_EQ(str(r, "note"), "只显示了第 1–2000 行。继续读取请设置 offset=2001。");
  // The window asks for 10 lines but only 4999 and 5000 are left; having reached the end, it
  // carries no note.
  r = read(R"({"file_path":"many.txt","offset":4999,"limit":10})");
  EXPECT_EQ(str(r, "content"), numbered(4999, 5000, "line"));
  EXPECT_EQ(r.find("note"), nullptr);
  r = read(R"({"file_path":"many.txt","offset":10,"limit":3})");
  EXPECT_EQ(str(r, "note"), "只显示了第 10–12 行。继续读取请设置 offset=13。");

  // The last line has no line end and still counts, so 3 is the first offset out of range.
  write("two.txt", "a\nb");
  ToolError e = readError(R"({"file_path":"two.txt","offset":3})");
  EXPECT_EQ(e.Code, "invalid_arguments");
  EXPECT_EQ(e.Message, "offset 超出了文件行数（共 2 行）。");

  // Offset 99 would be out of range in any file of 1 to 98 lines; an empty file answers with the
  // note instead and is stamped as well.
  write("empty.txt", "");
  r = read(R"({"file_path":"empty.txt","offset":99})");
  EXPECT_EQ(str(r, "content"), "");
  EXPECT_EQ(str(r, "note"), "文件是空的。");
  EXPECT_EQ(num(r, "total_lines"), "0");
  EXPECT_EQ(r.find("start_line"), nullptr);
  EXPECT_TRUE(stamped(root_ + "/empty.txt"));
}

// Covers the number column past six digits and the two cuts: a single line that is too long and a
// window that grows too large.
TEST_F(ReadToolsTest, LineNumbersAndCuts) {
  // Line 1234567, built from bare line ends.
  write("tall.txt", std::string(1234566, '\n') + "last\n");
  Result r = read(R"({"file_path":"tall.txt","offset":1234567})");
  EXPECT_EQ(str(r, "content"), "1234567\tlast\n");
  r = read(R"({"file_path":"tall.txt","offset":7,"limit":1})");
  EXPECT_EQ(str(r, "content"), "     7\t\n");

  // The cut counts characters, not bytes: 2500 characters of 3 bytes are cut to 2000, while 2000
  // characters of 2 bytes stay whole.
  std::string wide;
  for (int i = 0; i < 2500; ++i) wide += "中";
  std::string exact;
  for (int i = 0; i < 2000; ++i) exact += "é";
  write("wide.txt", wide + "\n" + exact + "\n");
  r = read(R"({"file_path":"wide.txt"})");
  std::string cut;
  for (int i = 0; i < 2000; ++i) cut += "中";
  EXPECT_EQ(str(r, "content"), "     1\t" + cut + "…[这一行太长，已截断]\n     2\t" + exact + "\n");

  // Each shown line takes 2008 bytes: the 125th passes 250000 bytes.
  std::string block;
  for (int i = 0; i < 200; ++i) block += std::string(2000, 'x') + "\n";
  write("block.txt", block);
  r = read(R"({"file_path":"block.txt"})");
  EXPECT_EQ(num(r, "end_line"), "125");
  EXPECT_EQ(str(r, "content").size(), 125u * 2008);
  EXPECT_EQ(str(r, "note"), "只显示了第 1–125 行。继续读取请设置 offset=126。");
}

// The content the slow way: the whole file decoded and split.
std::string expectedContent(const std::string& bytes, size_t first, size_t limit) {
  // Serves as an independent reference for the streamed result, so it goes through the whole-text
  // decoder and not through LineWindow.
  const auto decoded = DecodeText(bytes);
  const auto lines = Lines(decoded->text);
  std::string out;
  // The size is tested before a line is added, so the line that passes 250000 bytes is kept, as in
  // the window under test.
  for (size_t n = first; n <= lines.size() && n - first < limit && out.size() <= 250000; ++n) {
    appendNumberedLine(out, n, lines[n - 1], 2000, "…[这一行太长，已截断]");
  }
  return out;
}

// Files larger than one read piece (256 KiB), with characters, invalid bytes
// and the shown window across the piece boundary.
TEST_F(ReadToolsTest, LargeFilesAcrossReadPieces) {
  // 262142 letters and a line end fill 262143 bytes, so the first "中" has one byte in the first
  // piece and two in the second. Validating each piece on its own would call this file invalid.
  const std::string split = std::string(262142, 'a') + "\n中中中\nend";
  write("split.txt", split);
  Result r = read(R"({"file_path":"split.txt"})");
  EXPECT_EQ(str(r, "encoding"), "utf-8");
  EXPECT_EQ(num(r, "total_lines"), "3");
  EXPECT_EQ(str(r, "content"), expectedContent(split, 1, 2000));
  EXPECT_NE(str(r, "content").find("     2\t中中中\n     3\tend\n"), std::string::npos);

  std::string lines;
  // 600000 bytes exceed two pieces of 262144, so the file needs at least a third.
  for (int i = 0; lines.size() < 600000; ++i) lines += "第 " + std::to_string(i) + " 行\r\n";
  std::string lossy = lines;
  // These are the last byte of the first piece and the first byte of the second. Neither 0xFF nor
  // 0xFE can occur in valid UTF-8.
  lossy[262143] = '\xFF';
  lossy[262144] = '\xFE';
  write("lossy.txt", lossy);
  // With N line ends in the first piece, the boundary lies in line N + 1. Starting at N - 1 with 4
  // lines puts it inside the window.
  const size_t around = countNewlines(std::string_view(lossy).substr(0, 262144)) - 1;
  r = read(R"({"file_path":"lossy.txt","offset":)" + std::to_string(around) + R"(,"limit":4})");
  EXPECT_EQ(str(r, "encoding"), "unknown (not UTF-8)");
  EXPECT_EQ(str(r, "content"), expectedContent(lossy, around, 4));
  EXPECT_NE(str(r, "content").find("\xEF\xBF\xBD"), std::string::npos);

  // The same text runs through both paths: UTF-16 is collected and decoded whole, UTF-8 is
  // streamed. Both carry a byte order mark, so the stamp check also shows that the mark was
  // hashed.
  for (const TextCodec& codec :
       {TextCodec{"utf-16be", true, false}, TextCodec{"utf-8", true, false}}) {
    const std::string bytes = codec.Encode(lines);
    write("big.txt", bytes);
    r = read(R"({"file_path":"big.txt","offset":20000,"limit":3000})");
    EXPECT_EQ(str(r, "encoding"), codec.Name());
    EXPECT_EQ(num(r, "total_lines"), std::to_string(countLines(lines)));
    EXPECT_EQ(str(r, "content"), expectedContent(bytes, 20000, 3000));
    EXPECT_TRUE(stamped(root_ + "/big.txt", true));
  }
}

// Covers invalid UTF-8, both kinds of byte order mark and binary content.
TEST_F(ReadToolsTest, EncodingsAndBinary) {
  Result r;
  // 0xE9 would open a three-byte character, but a line end follows; the byte becomes one
  // replacement character and the line end survives.
  write("latin1.txt", "caf\xE9\n");
  r = read(R"({"file_path":"latin1.txt"})");
  EXPECT_EQ(str(r, "encoding"), "unknown (not UTF-8)");
  EXPECT_EQ(str(r, "content"), "     1\tcaf\xEF\xBF\xBD\n");
  EXPECT_EQ(str(r, "warning"),
            "文件不是有效的 UTF-8，无法识别的字节显示为 �；这种文件不能用 mac_edit/mac_write "
            "修改。");

  write("bom.txt", "\xEF\xBB\xBFhi\n");
  r = read(R"({"file_path":"bom.txt"})");
  EXPECT_EQ(str(r, "encoding"), "utf-8-bom");
  EXPECT_EQ(str(r, "content"), "     1\thi\n");

  // The length 12 is needed because the text contains zero bytes: 2 for the mark and 2 for each of
  // five characters. 0x2D 0x4E is U+4E2D, low byte first.
  write("u16.txt", std::string("\xFF\xFEh\0i\0\r\0\n\0\x2D\x4E", 12));
  r = read(R"({"file_path":"u16.txt"})");
  EXPECT_EQ(str(r, "encoding"), "utf-16le");
  EXPECT_EQ(str(r, "content"), "     1\thi\n     2\t中\n");
  EXPECT_TRUE(stamped(root_ + "/u16.txt"));

  // The zero byte makes the file binary. The refused read must leave no stamp, or the scope could
  // change a file it has not seen.
  const std::string bin = write("data.bin", std::string("ab\0cd", 5));
  ToolError e = readError(R"({"file_path":"data.bin"})");
  EXPECT_EQ(e.Code, "binary_file");
  EXPECT_EQ(e.Message, "这是二进制文件，不能按文字读取：" + bin);
  EXPECT_FALSE(stamped(bin));
}

TEST_F(ReadToolsTest, FailuresOfStatusAndSize) {
  fs::create_directories(root_ + "/dir.txt");
  ToolError e = readError(R"({"file_path":"dir.txt"})");
  EXPECT_EQ(e.Code, "is_directory");
  EXPECT_EQ(e.Message, "这是一个文件夹。列出内容请用 mac_glob，或 mac_bash 运行 ls -la。");

  e = readError(R"({"file_path":"missing.txt"})");
  EXPECT_EQ(e.Code, "not_found");
  EXPECT_EQ(e.Message, "文件不存在：" + root_ + "/missing.txt");
  // The status of a path below a plain file fails with a different error than a missing name, but
  // is reported the same way.
  write("plain", "x");
  EXPECT_EQ(readError(R"({"file_path":"plain/below"})").Code, "not_found");

  // One byte over the limit is refused from the status alone; the message rounds down to 50 MB.
  sparse("huge.log", 52428801);
  e = readError(R"({"file_path":"huge.log"})");
  EXPECT_EQ(e.Code, "too_large");
  EXPECT_EQ(e.Message, "文件太大（50 MB）。请用 mac_grep 搜索需要的部分。");
  // At the limit the file is read (and found to be zeros).
  sparse("limit.log", 52428800);
  EXPECT_EQ(readError(R"({"file_path":"limit.log"})").Code, "binary_file");

  // A device without end and a pipe without writer end the job instead of
  // exhausting memory or hanging.
  EXPECT_EQ(readError(R"({"file_path":"/dev/zero"})").Code, "binary_file");
  // Nobody writes to the pipe, so once opened without waiting it reads as ended and comes out as
  // an empty file.
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(str(read(R"({"file_path":"pipe"})"), "note"), "文件是空的。");

  // A whole-file read of a directory fails with the system's text.
  e = raised([&] { readFileOrThrow(root_ + "/dir.txt"); });
  EXPECT_EQ(e.Code, "io_error");
  EXPECT_EQ(e.Message, "读取文件失败：read " + root_ + "/dir.txt: Is a directory");
}

// Checks that the extension picks the branch in any letter case, that the size limits include
// their last byte, and which branches leave a stamp.
TEST_F(ReadToolsTest, PdfAndImageRouting) {
  // Exactly at the limit, so it must be accepted and hashed to the end.
  const std::string pdf = sparse("Report.PDF", 33554432);
  Result r = read(R"({"file_path":"Report.PDF"})");
  EXPECT_EQ(str(r, "kind"), "pdf");
  EXPECT_EQ(str(r, "file_path"), pdf);
  EXPECT_EQ(num(r, "size"), "33554432");
  EXPECT_EQ(r.find("content"), nullptr);
  EXPECT_TRUE(stamped(pdf, true));
  // One byte more is refused; rounding down makes the message show 32 MB against a limit of 32 MB.
  sparse("big.pdf", 33554433);
  ToolError e = readError(R"({"file_path":"big.pdf"})");
  EXPECT_EQ(e.Code, "too_large");
  EXPECT_EQ(e.Message, "PDF 文件太大（32 MB，上限 32 MB）。");

  const std::string photo = write("photo.JPG", "not really a jpeg");
  r = read(R"({"file_path":"photo.JPG"})");
  // The text written has 17 bytes, and that size from the status is what the reader receives.
  ASSERT_EQ(imageCalls_, std::vector<std::string>{photo + "|17"});
  EXPECT_EQ(str(r, "file_path"), photo);
  EXPECT_EQ(str(r, "image"), "/9j/");
  EXPECT_EQ(str(r, "image_type"), "image/jpeg");
  for (const char* k : {"width", "height", "image_width", "image_height"}) {
    EXPECT_EQ(num(r, k), "7") << k;
  }
  EXPECT_EQ(r.find("unrelated"), nullptr);
  EXPECT_FALSE(stamped(photo));  // no stamp for pictures

  for (const char* name :
       {"a.png", "a.jpeg", "a.gif", "a.bmp", "a.webp", "a.tif", "a.TIFF", "a.heic"}) {
    write(name, "x");
    read(std::string(R"({"file_path":")") + name + "\"}");
  }
  // Eight names here plus photo.JPG: each listed extension has reached the reader once.
  EXPECT_EQ(imageCalls_.size(), 9u);
  // An extension that is not listed, and a name that merely equals one without its dot, are both
  // read as text.
  write("a.svg", "<svg/>");
  EXPECT_EQ(str(read(R"({"file_path":"a.svg"})"), "encoding"), "utf-8");
  write("png", "no extension");
  EXPECT_EQ(str(read(R"({"file_path":"png"})"), "encoding"), "utf-8");

  sparse("huge.png", 41943041);
  e = readError(R"({"file_path":"huge.png"})");
  EXPECT_EQ(e.Code, "too_large");
  EXPECT_EQ(e.Message, "图片太大。");
  // The count is unchanged, so the size check came before the reader was called.
  EXPECT_EQ(imageCalls_.size(), 9u);

  // Built without an image reader. Read is called directly with the existing photo, so the missing
  // reader is the only cause left for the error.
  ReadTools noImages(files_);
  e = raised([&] { noImages.Read(background(), "s", photo, 1, 2000); });
  EXPECT_EQ(e.Code, "invalid_image");
  EXPECT_EQ(e.Message.rfind("无法读取这张图片：", 0), 0u);
}

// Checks the range arithmetic, the eof flag at and past the end, and the files that the byte tool
// turns down.
TEST_F(ReadToolsTest, ReadBytes) {
  write("doc.pdf", "hello");
  Result r = bytes(R"({"path":"doc.pdf"})");
  EXPECT_EQ(num(r, "size"), "5");
  EXPECT_EQ(num(r, "offset"), "0");
  EXPECT_EQ(str(r, "data"), "aGVsbG8=");
  EXPECT_EQ(*r.find("eof")->asBool(), true);
  // In "hello", offset 3 gives "lo" and ends at 5, so eof is true; offset 1 with length 3 gives
  // "ell" and ends at 4, so it is false. Offsets 5 and 99 give no data but still eof.
  struct Case {
    std::string args, data;
    bool eof;
  } cases[] = {
      {R"({"path":"doc.pdf","offset":3})", "bG8=", true},
      {R"({"path":"doc.pdf","length":2})", "aGU=", false},
      {R"({"path":"doc.pdf","offset":1,"length":3})", "ZWxs", false},
      {R"({"path":"doc.pdf","offset":5})", "", true},
      {R"({"path":"doc.pdf","offset":99})", "", true},
  };
  for (const auto& c : cases) {
    r = bytes(c.args);
    EXPECT_EQ(str(r, "data"), c.data) << c.args;
    EXPECT_EQ(*r.find("eof")->asBool(), c.eof) << c.args;
  }

  // The last 100 bytes of a 32 MiB PDF, asked for with the largest length.
  sparse("Max.Pdf", 33554432);
  // 33554432 - 33554332 = 100 bytes remain, fewer than the length asked for. Base64 makes 4
  // characters of each started group of 3, so 34 groups give 136.
  r = bytes(R"({"path":"Max.Pdf","offset":33554332,"length":4194304})");
  EXPECT_EQ(str(r, "data").size(), 136u);  // 100 bytes in base64
  EXPECT_EQ(*r.find("eof")->asBool(), true);
  r = bytes(R"({"path":"Max.Pdf"})");
  // Without a length one full chunk of 4194304 bytes comes back; adding 2 before dividing by 3
  // rounds the groups up.
  EXPECT_EQ(str(r, "data").size(), 4u * ((4194304 + 2) / 3));
  EXPECT_EQ(*r.find("eof")->asBool(), false);

  sparse("over.pdf", 33554433);
  write("notes.txt", "text");
  fs::create_directories(root_ + "/folder.pdf");
  // One file for each reason to refuse: too large by one byte, the wrong extension, and a folder
  // with the right one.
  for (const char* name : {"over.pdf", "notes.txt", "folder.pdf"}) {
    ToolError e = bytesError(std::string(R"({"path":")") + name + "\"}");
    EXPECT_EQ(e.Code, "unsupported") << name;
    EXPECT_EQ(e.Message, "device_read_bytes 只读取 32 MB 以内的 PDF 文件。");
  }
  // The status is taken before the type is judged, so a missing PDF is reported as not found, not
  // as unsupported.
  ToolError e = bytesError(R"({"path":"gone.pdf"})");
  EXPECT_EQ(e.Code, "not_found");
  EXPECT_EQ(e.Message, "文件不存在：" + root_ + "/gone.pdf");
}

// Runs f in a child process without root's power to bypass permissions and
// returns "code|message" of the ToolError it raised.
std::string asUnprivileged(const std::function<void()>& f) {
  // The pipe carries the outcome back, since an exception raised in the child cannot reach the
  // parent.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "no error";
    // The group is changed first, because without root's user id the process may no longer change
    // it. A process that is not root goes on as it is.
    if (::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0)) {
      try {
        f();
      } catch (const ToolError& e) {
        out = e.Code + "|" + e.Message;
      }
    } else {
      out = "setuid failed";
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until the write end is closed on both sides: the parent has closed its copy, and the
  // child's goes when it exits. Reading before waitpid means the child cannot stay blocked on a
  // full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Compares the refusal in three places: the text reader, the byte reader and the whole-file read.
TEST_F(ReadToolsTest, AccessDenied) {
  // The temporary folder is 0700: another user cannot reach what is inside.
  const std::string text = write("secret.txt", "x");
  const std::string pdf = write("secret.pdf", "x");
  ::chmod(root_.c_str(), 0700);
  EXPECT_EQ(asUnprivileged([&] { tools_.Read(background(), "s", text, 1, 2000); }),
            "access_denied|" + accessDeniedMessage(text));
  // The byte tool has its own short message, without the hint about the system settings that the
  // other two give.
  EXPECT_EQ(asUnprivileged([&] { tools_.ReadBytes(pdf, 0, 10); }),
            "access_denied|macOS 拒绝访问：" + pdf);
  EXPECT_EQ(asUnprivileged([&] { readFileOrThrow(text); }),
            "access_denied|" + accessDeniedMessage(text));
  EXPECT_EQ(accessDeniedMessage("/x"),
            "macOS 拒绝访问：/x。如果在 桌面/文稿/下载 等受保护的文件夹里，请在「系统设置 › "
            "隐私与安全性 › 文件和文件夹」允许 Lumivar Helper。");
}

}  // namespace
}  // namespace lumivar

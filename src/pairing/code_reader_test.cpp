#include "pairing/code_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace lumivar {
namespace {

// A code copied from a web page or a chat may carry wide white space around it.
TEST(ReadPairingCode, TrimsUnicodeWhiteSpace) {
  const std::string code = "abcdefghijklmnopqrstuvwx";
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"BOM and ASCII spaces", "\xEF\xBB\xBF  " + code + " \t\r\n"},
      {"no-break space", code + "\u00A0\n"},
      {"ideographic space", "\u3000" + code + "\u3000\n"},
      {"next line", code + "\u0085"},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.line.data(), c.line.size()), static_cast<ssize_t>(c.line.size()));
    ::close(fds[1]);
    EXPECT_EQ(readPairingCode(background(), fds[0]), code) << c.name;
    ::close(fds[0]);
  }
}

}  // namespace
}  // namespace lumivar

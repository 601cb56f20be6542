#pragma once
// Reading files for grep (internal to the grep files): bounded reads into a
// buffer a thread keeps, the text a search sees (binary files left out,
// other encodings decoded), and the whole search of one file. Each
// ReadBuffer belongs to one thread at a time; the functions are otherwise
// free of shared state. They block only on the file system; the search of a
// file checks the context between pieces of its text and raises Cancelled.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "search/grep_query.h"
#include "search/walk.h"

namespace lumivar::grep_detail {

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

// Reads the open file into buf, after the `used` bytes already there, or
// nullopt when it cannot be read or holds more than kGrepMaxFileBytes (it
// may have grown since its size was seen). sizeHint, when known, spares a
// stat; otherwise a file that fills the first read is stat'ed, so a huge one
// is passed over without reading 10 MiB of it.
std::optional<std::string_view> readOpen(int fd, std::optional<int64_t> sizeHint, ReadBuffer& buf,
                                         size_t used = 0);

// The text as the search sees it, or nullopt when it is binary. Valid UTF-8
// is searched where it was read; only other text is decoded into decoded.
// Where the bytes suffice for the query, UTF-8 is not checked at all.
std::optional<std::string_view> textOf(std::string_view bytes, const GrepQuery& q,
                                       std::string& decoded);

// Whether the open file matches, in the files_with_matches mode, with its
// details filled in; it may be read only in part.
bool fileMatches(const ContextPtr& ctx, int fd, FoundFile& f, const GrepQuery& q, ReadBuffer& buf);

struct Outcome {
  bool matched = false;
  std::vector<std::string> lines;
};

// Searches the file at f.path (filling in its details when the walk left
// them out); not matched when it is unreadable, too large or binary.
Outcome searchOne(const ContextPtr& ctx, FoundFile& f, const GrepQuery& q, ReadBuffer& buf);

}  // namespace lumivar::grep_detail

#pragma once
// GitHubStandIn: GitHub's two content hosts on 127.0.0.1, for tests, the demo
// and benchmarks. The helper reaches them through LUMIVAR_TEST_GITHUB:
//   GET /raw/OWNER/NAME/REF/PATH     the file at REF (`git show REF:PATH`)
//   GET /codeload/OWNER/NAME/zip/REF `git archive --format=zip` of REF, with
//                                    GitHub's single top-level folder
// from git repositories under root/OWNER/NAME. A missing repository, ref or
// file answers 404. Per path, an arrangement replaces the answer: another
// status or body, a delay, a slow body, or a body cut off mid-way.
//
// Thread safety: every member may be called from any thread. The server runs
// on a thread of its own from start() until stop() (also run by the
// destructor), which ends slow answers at once and joins it.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumivar {

struct Arrangement {
  int status = 200;
  std::optional<std::string> body{};  // in place of what git gives
  std::chrono::milliseconds delay{0};
  // Pause before each 64 KiB piece of the body.
  std::chrono::milliseconds slowPiece{0};
  // Close the connection after this many body bytes; the length sent is
  // still that of the whole body.
  std::optional<size_t> cutAfter{};
};

class GitHubStandIn {
 public:
  explicit GitHubStandIn(std::string root);
  ~GitHubStandIn();
  GitHubStandIn(const GitHubStandIn&) = delete;
  GitHubStandIn& operator=(const GitHubStandIn&) = delete;

  // Binds a free port (or port) on 127.0.0.1; throws when it cannot.
  void start(int port = 0);
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", the value of LUMIVAR_TEST_GITHUB.
  std::string base() const;

  // path as requested, e.g. "/codeload/octo/tools/zip/main".
  void arrange(const std::string& path, Arrangement a);
  void clearArrangements();
  // Paths requested so far, in order.
  std::vector<std::string> requests() const;
  // The User-Agent header of each request, in the same order.
  std::vector<std::string> userAgents() const;

  // The archive git makes of the repository at ref; nullopt when git fails.
  static std::optional<std::string> archive(const std::string& repoDir, const std::string& name,
                                            const std::string& ref);

 private:
  void serve(const httplib::Request& req, httplib::Response& res);
  std::optional<std::string> fromGit(const std::string& path) const;
  void send(httplib::Response& res, int status, std::string body, const Arrangement& a);

  const std::string root_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<std::string, Arrangement> arranged_;
  std::vector<std::string> requests_;
  std::vector<std::string> userAgents_;
};

}  // namespace lumivar

#include "github-standin/standin.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <variant>

#include "base/process.h"

namespace lumivar {

namespace {

// Keeps empty pieces: "/raw/octo" gives "", "raw", "octo", so the kind sits at index 1, and a
// trailing slash adds a last empty piece.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Joins the half-open range from..to; equal bounds give "".
std::string join(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += (i > from ? "/" : "") + parts[i];
  return out;
}

// git's standard output, or nullopt when it fails.
std::optional<std::string> git(const std::string& repo, std::vector<std::string> args) {
  std::string out;
  args.insert(args.begin(), {"-C", repo});
  auto started = Process::start({.path = "git",
                                 .args = std::move(args),
                                 .onStdout = [&out](std::string_view piece) { out.append(piece); },
                                 .outputGrace = std::nullopt});
  if (!started.ok()) return std::nullopt;
  auto status = started->wait(background());
  // A failing git is an ordinary result here: fromGit relies on it to move on to the next possible
  // ref.
  if (!status || !status->success()) return std::nullopt;
  return out;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool safePiece(const std::string& s) { return !s.empty() && s != "." && s != ".."; }

// The entry of dir named name, letter case ignored as GitHub ignores it in
// owner and repository names; "" when there is none.
std::string entryIgnoringCase(const std::string& dir, const std::string& name) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // With an error code, a folder that cannot be opened gives an empty loop and so "" instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (lower(e.path().filename().string()) == lower(name)) return e.path().string();
  return {};
}

}  // namespace

GitHubStandIn::GitHubStandIn(std::string root) : root_(std::move(root)) {
  server_.Get(R"(/(raw|codeload)/.*)",
              [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
}

GitHubStandIn::~GitHubStandIn() { stop(); }

void GitHubStandIn::start(int port) {
  if (port > 0) {
    if (!server_.bind_to_port("127.0.0.1", port)) throw std::runtime_error("cannot bind");
    port_ = port;
  } else {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ < 0) throw std::runtime_error("cannot bind 127.0.0.1");
  }
  // Listening blocks until stop, hence the thread. The wait below keeps start from returning
  // before the server runs.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void GitHubStandIn::stop() {
  // Set before joining, since handlers may be sleeping in serve or send and look at this flag to
  // leave early. The joinable test lets stop be called again, as the destructor does.
  stopping_ = true;
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string GitHubStandIn::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void GitHubStandIn::arrange(const std::string& path, Arrangement a) {
  // An arrangement stays in force for later requests until it is replaced or cleared; serving does
  // not use it up.
  std::lock_guard lk(mu_);
  arranged_[path] = std::move(a);
}

void GitHubStandIn::clearArrangements() {
  std::lock_guard lk(mu_);
  arranged_.clear();
}

std::vector<std::string> GitHubStandIn::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<std::string> GitHubStandIn::userAgents() const {
  std::lock_guard lk(mu_);
  return userAgents_;
}

std::optional<std::string> GitHubStandIn::archive(const std::string& repoDir,
                                                  const std::string& name, const std::string& ref) {
  // Name "market" and ref "feature/x" give the top folder "market-feature-x"; git still receives
  // the ref with its slash.
  std::string top = name + "-" + ref;
  for (char& c : top)
    if (c == '/') c = '-';
  return git(repoDir, {"archive", "--format=zip", "--prefix=" + top + "/", ref});
}

std::optional<std::string> GitHubStandIn::fromGit(const std::string& path) const {
  const std::vector<std::string> p = split(path);  // "", kind, owner, name, ...
  if (p.size() < 5 || !safePiece(p[2]) || !safePiece(p[3])) return std::nullopt;
  const std::string owner = entryIgnoringCase(root_, p[2]);
  const std::string repo = owner.empty() ? owner : entryIgnoringCase(owner, p[3]);
  if (repo.empty() || !isDir(repo)) return std::nullopt;
  if (p[1] == "codeload") {
    // The ref is everything after "zip", so "zip/refs/heads/main" asks for "refs/heads/main".
    if (p[4] != "zip" || p.size() < 6) return std::nullopt;
    return archive(repo, p[3], join(p, 5, p.size()));
  }
  // A ref may hold "/": try the shortest first, as GitHub resolves it.
  for (size_t end = 5; end < p.size(); ++end) {
    // For "/raw/octo/market/feature/x/a.txt" this tries "feature:x/a.txt", then "feature/x:a.txt".
    // The loop stops before p.size(), so at least one piece is left for the file.
    const std::string ref = join(p, 4, end), file = join(p, end, p.size());
    if (auto bytes = git(repo, {"show", ref + ":" + file})) return bytes;
  }
  return std::nullopt;
}

void GitHubStandIn::serve(const httplib::Request& req, httplib::Response& res) {
  // A copy, so that mu_ is not held during the delay and a change made meanwhile does not affect
  // this request.
  Arrangement a;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req.path);
    userAgents_.push_back(req.get_header_value("User-Agent"));
    if (auto it = arranged_.find(req.path); it != arranged_.end()) a = it->second;
  }
  for (auto until = std::chrono::steady_clock::now() + a.delay;
       !stopping_ && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (a.body) return send(res, a.status, *a.body, a);
  std::optional<std::string> bytes = fromGit(req.path);
  // Content missing from git gives 404 whatever status was arranged.
  if (!bytes) return send(res, 404, "404: Not Found", a);
  send(res, a.status, std::move(*bytes), a);
}

void GitHubStandIn::send(httplib::Response& res, int status, std::string body,
                         const Arrangement& a) {
  res.status = status;
  if (a.slowPiece.count() == 0 && !a.cutAfter) {
    res.set_content(std::move(body), "application/octet-stream");
    return;
  }
  // The provider runs after send has returned, so it shares ownership of the body and holds its
  // own copy of the arrangement.
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(
      shared->size(), "application/octet-stream",
      [this, shared, a](size_t offset, size_t length, httplib::DataSink& sink) {
        // Returning false breaks off the response short of the announced size, so the client sees
        // a truncated transfer.
        if (a.cutAfter && offset >= *a.cutAfter) return false;
        for (auto until = std::chrono::steady_clock::now() + a.slowPiece;
             !stopping_ && std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (stopping_) return false;
        size_t n = std::min<size_t>(length, 65536);
        // With a body of 100000 bytes and cutAfter 70000, the first piece is 65536 bytes, the
        // second 4464, and the next call stops at offset 70000.
        if (a.cutAfter) n = std::min(n, *a.cutAfter - offset);
        return sink.write(shared->data() + offset, n);
      });
}

}  // namespace lumivar

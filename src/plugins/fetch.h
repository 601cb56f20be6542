#pragma once
// Downloads from GitHub (or its stand-in): a marketplace's catalog from the
// raw-content host, with the repository archive as the fallback, and
// repository archives from the archive host.
//
// Thread safety: const and safe from any thread. Waiting: every download is
// bound to the caller's context and to the client's overall limit (5 min);
// a context that ends raises Cancelled.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "engine/http_client.h"
#include "plugins/catalog.h"
#include "plugins/github_hosts.h"

namespace lumivar {

inline constexpr int64_t kCatalogLimit = 16777216;
inline constexpr int64_t kArchiveLimit = 52428800;
inline constexpr auto kDownloadLimit = std::chrono::minutes(5);

// Why a fetch failed: the transport's text, "HTTP 404" or the size message.
struct FetchError {
  std::string text;
};

class GitHubFetcher {
 public:
  // client null: an HttpClient with kDownloadLimit that follows redirects.
  GitHubFetcher(std::shared_ptr<HttpTransport> client, GitHubHosts hosts);

  // The body of a 200 answer, or the failure text.
  Expected<std::string, FetchError> get(const ContextPtr& ctx, const std::string& url,
                                        int64_t maxBytes) const;
  // The zip archive of repo at ref; raises ToolError download_failed.
  std::string archive(const ContextPtr& ctx, const std::string& repo, const std::string& ref) const;
  // The marketplace catalog of repo at ref; raises ToolError.
  marketplaceCatalog catalog(const ContextPtr& ctx, const std::string& repo,
                             const std::string& ref) const;

 private:
  const std::shared_ptr<HttpTransport> client_;
  const GitHubHosts hosts_;
};

}  // namespace lumivar

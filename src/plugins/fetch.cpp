#include "plugins/fetch.h"

#include "base/build_info.h"
#include "base/errors.h"
#include "base/text.h"
#include "plugins/zip_reader.h"

namespace lumivar {

namespace {

constexpr const char* kCatalogPath = ".korvel-plugin/marketplace.json";

std::shared_ptr<HttpTransport> downloadClient() {
  HttpClient::Options o;
  o.limit = kDownloadLimit;
  o.followRedirects = true;
  return std::make_shared<HttpClient>(o);
}

}  // namespace

GitHubFetcher::GitHubFetcher(std::shared_ptr<HttpTransport> client, GitHubHosts hosts)
    : client_(client ? std::move(client) : downloadClient()), hosts_(std::move(hosts)) {}

Expected<std::string, FetchError> GitHubFetcher::get(const ContextPtr& ctx, const std::string& url,
                                                     int64_t maxBytes) const {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", std::string("Lumivar-Helper/") + Version}};
  req.maxBody = static_cast<size_t>(maxBytes) + 1;
  HttpOutcome out = client_->send(ctx, req);
  if (!out.response) return FetchError{out.failure};
  if (out.response->status != 200)
    return FetchError{"HTTP " + std::to_string(out.response->status)};
  if (static_cast<int64_t>(out.response->body.size()) > maxBytes)
    return FetchError{"文件超过 " + std::to_string(maxBytes / 1048576) + " MB"};
  return std::move(out.response->body);
}

std::string GitHubFetcher::archive(const ContextPtr& ctx, const std::string& repo,
                                   const std::string& ref) const {
  const std::string url = hosts_.archive + "/" + repo + "/zip/" + escapeRef(ref);
  auto body = get(ctx, url, kArchiveLimit);
  if (body.ok()) return std::move(*body);
  if (ctx->done()) throw Cancelled();
  throw ToolError("download_failed",
                  "无法下载 " + repo + "（" + ref + "）：" + echoText(body.error().text));
}

marketplaceCatalog GitHubFetcher::catalog(const ContextPtr& ctx, const std::string& repo,
                                          const std::string& ref) const {
  const std::string url = hosts_.raw + "/" + repo + "/" + escapeRef(ref) + "/" + kCatalogPath;
  auto raw = get(ctx, url, kCatalogLimit);
  std::string bytes;
  if (raw.ok()) {
    bytes = std::move(*raw);
  } else {
    if (ctx->done()) throw Cancelled();
    const std::string zipped = archive(ctx, repo, ref);
    auto zip = ZipReader::open(zipped);
    if (!zip.ok()) throw ToolError("download_failed", "下载的插件市场不是有效的 zip。");
    bool found = false;
    for (int64_t i = 0; i < zip->entries(); ++i) {
      const std::string name = zip->name(i);
      const size_t slash = name.find('/');
      if (slash == std::string::npos || name.compare(slash + 1, std::string::npos, kCatalogPath))
        continue;
      auto content = zip->read(i, kCatalogLimit);
      if (!content.ok()) continue;
      bytes = std::move(*content);
      found = true;
    }
    if (!found)
      throw ToolError(
          "not_found",
          repo + " 不是 Korvel Code 插件市场（没有 .korvel-plugin/marketplace.json）。");
  }
  std::optional<marketplaceCatalog> parsed = parseCatalog(bytes);
  if (!parsed) throw ToolError("invalid_marketplace", "插件市场的 marketplace.json 无法解析。");
  return std::move(*parsed);
}

}  // namespace lumivar

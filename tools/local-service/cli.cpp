#include "cli.h"

#include <fmt/format.h>
#include <httplib.h>

#include <charconv>
#include <map>
#include <optional>

#include "local-service/service.h"

namespace lumivar {
namespace {

constexpr const char* kUsage =
    "usage: lumivar-local-service serve [--port N] [--code C] [--take-hold-ms N]\n"
    "       lumivar-local-service submit --port N '<job json>' [--wait-ms N]\n"
    "       lumivar-local-service cancel --port N <id>\n"
    "       lumivar-local-service approvals --port N <id> <answer>...\n"
    "       lumivar-local-service info --port N\n"
    "       lumivar-local-service browser-code --port N\n";

// Does not derive from std::exception, so the handler around service.start() in serve cannot take
// it for a start failure.
struct Usage {
  std::string text;
};

struct Command {
  std::string name;
  // A repeated option keeps its last value.
  std::map<std::string, std::string> options;  // "--port" -> "8080"
  std::vector<std::string> positional;
};

Command parse(const std::vector<std::string>& args) {
  if (args.empty()) throw Usage{"no command"};
  static const std::map<std::string, std::vector<std::string>> kOptions = {
      {"serve", {"--port", "--code", "--take-hold-ms"}},
      {"submit", {"--port", "--wait-ms"}},
      {"cancel", {"--port"}},
      {"approvals", {"--port"}},
      {"info", {"--port"}},
      {"browser-code", {"--port"}},
  };
  Command c{args[0], {}, {}};
  auto known = kOptions.find(c.name);
  if (known == kOptions.end()) throw Usage{fmt::format("unknown command \"{}\"", c.name)};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--")) {
      c.positional.push_back(a);
      continue;
    }
    if (std::find(known->second.begin(), known->second.end(), a) == known->second.end())
      throw Usage{fmt::format("unknown option {} for {}", a, c.name)};
    if (i + 1 >= args.size()) throw Usage{fmt::format("{} needs a value", a)};
    c.options[a] = args[++i];
  }
  return c;
}

// Returns nullopt when the option is absent, so the caller can choose a default or demand it. Both
// bounds are inclusive.
std::optional<long long> number(const Command& c, const std::string& option, long long min,
                                long long max) {
  auto it = c.options.find(option);
  if (it == c.options.end()) return std::nullopt;
  const std::string& text = it->second;
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so the end must be checked too: "12x"
  // parses as 12 but leaves the "x" and is refused. Empty text and overflow come back as an error
  // in ec.
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max)
    throw Usage{fmt::format("{} must be a number from {} to {}", option, min, max)};
  return v;
}

void expectPositional(const Command& c, size_t min, size_t max) {
  if (c.positional.size() < min || c.positional.size() > max)
    throw Usage{fmt::format("wrong number of arguments for {}", c.name)};
}

int serve(const Command& c, std::ostream& out, std::ostream& err,
          const std::function<void()>& waitForStop) {
  expectPositional(c, 0, 0);
  LocalServiceOptions o;
  // Port 0 is accepted here but not in control, which needs a real port to connect to. The port in
  // use is therefore printed from service.port() after the start.
  o.port = static_cast<int>(number(c, "--port", 0, 65535).value_or(0));
  if (auto it = c.options.find("--code"); it != c.options.end()) {
    if (it->second.empty()) throw Usage{"--code must not be empty"};
    o.code = it->second;
  }
  // When the option is absent, the default in LocalServiceOptions stands.
  if (auto hold = number(c, "--take-hold-ms", 0, 3'600'000))
    o.takeHold = std::chrono::milliseconds(*hold);
  LocalService service(o);
  try {
    service.start();
  } catch (const std::exception& e) {
    err << "lumivar-local-service: " << e.what() << "\n";
    return 1;
  }
  // Flushed before waitForStop blocks; otherwise a script reading through a pipe could wait for
  // the port without end.
  out << "port=" << service.port() << " code=" << service.code() << "\n" << std::flush;
  waitForStop();
  service.stop();
  return 0;
}

// Sends one control request and prints the answer.
int control(const Command& c, const std::string& method, const std::string& path,
            const json::Value& body, std::chrono::milliseconds wait, std::ostream& out,
            std::ostream& err) {
  const auto port = number(c, "--port", 1, 65535);
  if (!port) throw Usage{fmt::format("{} needs --port", c.name)};
  httplib::Client client("127.0.0.1", static_cast<int>(*port));
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_tcp_nodelay(true);
  // The service may hold the answer for the whole wait, so the client must be more patient than
  // that: a wait of 20000 ms gives a read timeout of 50 s.
  client.set_read_timeout(wait + std::chrono::seconds(30));
  httplib::Result r = method == "GET" ? client.Get(path)
                                      : client.Post(path, json::marshal(body), "application/json");
  // An empty result means that no HTTP answer came at all; an answer with an error status is
  // handled separately below.
  if (!r) {
    err << fmt::format("lumivar-local-service: cannot reach 127.0.0.1:{}: {}\n", *port,
                       httplib::to_string(r.error()));
    return 1;
  }
  if (r->status != 200) {
    err << fmt::format("lumivar-local-service: HTTP {}: {}\n", r->status, r->body);
    return 1;
  }
  out << r->body << "\n" << std::flush;
  return 0;
}

int client(const Command& c, std::ostream& out, std::ostream& err) {
  json::Value body = json::Value::object();
  if (c.name == "info") {
    expectPositional(c, 0, 0);
    return control(c, "GET", "/control/info", body, {}, out, err);
  }
  if (c.name == "browser-code") {
    expectPositional(c, 0, 0);
    return control(c, "POST", "/control/browser-code", body, {}, out, err);
  }
  if (c.name == "submit") {
    expectPositional(c, 1, 1);
    std::optional<json::Value> job = json::tryParse(c.positional[0]);
    if (!job) throw Usage{"the job is not valid JSON"};
    const auto wait = std::chrono::milliseconds(number(c, "--wait-ms", 0, 86'400'000).value_or(0));
    body.set("job", *job);
    body.set("wait_ms", static_cast<long long>(wait.count()));
    return control(c, "POST", "/control/submit", body, wait, out, err);
  }
  if (c.name == "cancel") {
    expectPositional(c, 1, 1);
    body.set("id", c.positional[0]);
    return control(c, "POST", "/control/cancel", body, {}, out, err);
  }
  expectPositional(c, 2, SIZE_MAX);
  json::Array answers(c.positional.begin() + 1, c.positional.end());
  body.set("id", c.positional[0]);
  body.set("answers", json::Value(std::move(answers)));
  return control(c, "POST", "/control/approvals", body, {}, out, err);
}

}  // namespace

int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const std::function<void()>& waitForStop) {
  try {
    const Command c = parse(args);
    if (c.name == "serve") return serve(c, out, err, waitForStop);
    return client(c, out, err);
  } catch (const Usage& u) {
    err << "lumivar-local-service: " << u.text << "\n" << kUsage;
    return 2;
  }
}

}  // namespace lumivar

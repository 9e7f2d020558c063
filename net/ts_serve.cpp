// The private HTTPS route on the tailnet: port 7443 of this host's tailnet name, terminated by Tailscale and
// proxied as plain HTTP to the local listener. The route is created when the port is free and confirmed
// when it is already this host's; a public (Funnel) or foreign use of the port is refused, never changed.
#include <nlohmann/json.hpp>

#include "net/ts_access.h"
#include "sys/errors.h"
#include "sys/process.h"

namespace mk {

namespace {

using nlohmann::json;

const json* member(const json& o, const std::string& key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

}  // namespace

TSAccess TSAccess::ensureServeSync(const TailscaleCLI& cli, const ProcessCanceller* canceller) {
  const std::string path = tailscalePath(cli, canceller);
  ValidatedStatus status = validateForServe(run(cli, path, {"status", "--json"}, canceller));
  const std::string port = std::to_string(kServePort);
  const std::string hostKey = status.host + ":" + port;

  const std::string serveBytes = run(cli, path, {"serve", "status", "--json"}, canceller);
  json serve = json::parse(serveBytes, nullptr, false);
  if (serve.is_discarded() || !serve.is_object()) throw PlatformError("Invalid JSON object.", 400);

  const json* funnel = member(serve, "AllowFunnel");
  if (const json* f = funnel ? member(*funnel, hostKey) : nullptr; f && f->is_boolean() && f->get<bool>())
    throw AccessError("Tailscale port " + port + " is public. Marrowkite requires a private Serve route.", false);

  const json* tcp = member(serve, "TCP");
  const json* entry = tcp ? member(*tcp, port) : nullptr;
  if (entry && entry->is_object()) {
    const json* https = member(*entry, "HTTPS");
    const json* proxy = nullptr;
    if (const json* web = member(serve, "Web"))
      if (const json* site = member(*web, hostKey))
        if (const json* handlers = member(*site, "Handlers"))
          if (const json* root = member(*handlers, "/")) proxy = member(*root, "Proxy");
    const bool ours = https && https->is_boolean() && https->get<bool>() && proxy && proxy->is_string() &&
                      proxy->get<std::string>() == localAPIURL();
    if (!ours)
      throw AccessError("Tailscale port " + port + " already serves a different application.", false);
  } else {
    run(cli, path, {"serve", "--bg", "--https=" + port, localAPIURL()}, canceller);
  }

  TSAccess access;
  access.url = std::move(status.url);
  access.addresses = std::move(status.addresses);
  access.peerNodes = std::move(status.peerNodes);
  return access;
}

asio::awaitable<TSAccess> TSAccess::ensureServe(TailscaleCLI cli) {
  // Named, not temporaries inside the co_await expression: g++ 12 destroys such temporaries twice.
  std::function<TSAccess(const ProcessCanceller&)> work = [cli](const ProcessCanceller& c) {
    return ensureServeSync(cli, &c);
  };
  auto op = runBlocking<TSAccess>(std::move(work));
  co_return co_await std::move(op);
}

}  // namespace mk

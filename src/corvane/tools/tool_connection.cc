/*
 * Turns a tool's command-line arguments into a connected client. ToolServerAddress settles the
 * address from -host/-port or from the configuration file, ToolTls settles the TLS settings and
 * ToolPassword the password. ConnectTool combines them by connecting, authenticating and pinging,
 * in that order. It takes the password as an argument rather than reading it itself.
 */
#include "corvane/tools/tool_connection.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <iostream>

#include "corvane/client/password_prompt.h"
#include "corvane/client/server_address.h"
#include "corvane/config/config.h"

namespace corvane {

Result<std::string> ToolServerAddress(const ToolArguments& args) {
  std::string address;
  if (args.Has("host") || args.Has("port")) {
    int64_t port = 0;
    // Without -port, port stays 0 and only -host reaches ServerAddress.
    if (args.Has("port")) {
      const std::string text = args.Get("port");
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // The whole text must be a number from 1 to 65535: "80a", "0", "-1" and "70000" are all
      // refused.
      if (ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) {
        return Status::InvalidArgument(fmt::format("invalid value \"{}\" for option -port", text));
      }
    }
    address = ServerAddress(args.Get("host"), port);
  } else {
    const std::string path = args.Get("config", kDefaultConfigPath);
    std::error_code ec;
    // An error from the existence check counts as a missing file.
    if (std::filesystem::exists(path, ec)) {
      Result<Config> config = Config::Load(path);
      if (!config.Ok()) return config.GetStatus().Wrap(fmt::format("config {}", path));
      address = config->server.listen_addr;
    } else if (args.Has("config")) {
      return Status::NotFound(fmt::format("config file {} not found", path));
    } else {
      address = ServerAddress("", 0);
    }
  }
  // Every branch, the configuration's listen_addr included, goes through the same host and port
  // check.
  CORVANE_RETURN_IF_ERROR(CheckHostPort(address));
  return address;
}

Result<std::optional<std::string>> ToolPassword(const ToolArguments& args) {
  if (!args.Has("user")) return std::optional<std::string>();
  // Standard input is read only when -user was given.
  std::optional<std::string> password = ReadPassword(std::cin);
  if (!password) return Status::InvalidArgument("-user: no password given");
  return password;
}

TlsOptions ToolTls(const ToolArguments& args) {
  TlsOptions tls;
  tls.ca_file = args.Get("tls-ca");
  tls.cert_file = args.Get("tls-cert");
  tls.key_file = args.Get("tls-key");
  tls.insecure = args.Has("tls-insecure");
  // Any TLS option, even -tls-key or -tls-insecure alone, turns TLS on.
  tls.enabled = args.Has("tls") || tls.insecure || args.Has("tls-ca") || args.Has("tls-cert") ||
                args.Has("tls-key");
  return tls;
}

Result<std::unique_ptr<Client>> ConnectTool(const ToolArguments& args,
                                            const std::optional<std::string>& password) {
  Result<std::string> address = ToolServerAddress(args);
  if (!address.Ok()) return address.GetStatus();
  auto client = std::make_unique<Client>(*address, ToolTls(args));
  CORVANE_RETURN_IF_ERROR(client->Connect());
  if (password) {
    // Authenticates only when a password is present, with the user name taken from -user.
    Result<DocumentPtr> user = client->Authenticate(args.Get("user"), *password);
    if (!user.Ok()) return user.GetStatus().Wrap("authenticate");
  }
  // The ping checks that the connection answers before the client is returned.
  CORVANE_RETURN_IF_ERROR(client->Ping());
  return client;
}

}  // namespace corvane

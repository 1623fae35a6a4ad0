// The operator tools' connection to a server: the address from -host and
// -port, else from the listen_addr of the configuration file (never created
// by a tool: a missing file means localhost:8080), then a connection that
// answered a ping and, with -user, authenticated with the password read
// like the shell reads it (client/password_prompt.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvane/base/status.h"
#include "corvane/client/client.h"
#include "corvane/tools/tool_options.h"

namespace corvane {

// The server address the arguments name; errors for a malformed one.
Result<std::string> ToolServerAddress(const ToolArguments& args);

// The TLS settings -tls, -tls-ca, -tls-cert, -tls-key and -tls-insecure
// give, as the shell reads them: any of them turns TLS on.
TlsOptions ToolTls(const ToolArguments& args);

// The password for -user, read once; none when -user was not given.
Result<std::optional<std::string>> ToolPassword(const ToolArguments& args);

// A connected client, authenticated as -user with `password`; errors name
// the address ("failed to connect to …").
Result<std::unique_ptr<Client>> ConnectTool(const ToolArguments& args,
                                            const std::optional<std::string>& password);

}  // namespace corvane

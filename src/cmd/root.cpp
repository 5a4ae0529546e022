#include "cmd/root.h"

#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cmd/install.h"
#include "cmd/migrate.h"
#include "cmd/server.h"
#include "cmd/startup.h"
#include "cmd/stop.h"
#include "library/logger/logger.h"
#include "web/log_lines.h"

namespace cmd {
namespace {

constexpr const char* kNeedArgument = "至少需要一个参数!";

// The parser's message and the usage of the command concerned on standard
// error, then the message alone on standard output.
int fail(const CLI::App& root, const std::string& message) {
  web::FlushLogs();  // lines queued before come first
  std::cerr << "Error: " << message << "\n" << root.help() << std::flush;
  std::cout << message << std::endl;
  return 1;
}

// The root takes any words (they select nothing), but not unknown flags.
void rejectUnknownFlags(const CLI::App& root) {
  std::vector<std::string> flags;
  for (const std::string& arg : root.remaining()) {
    if (arg.size() > 1 && arg[0] == '-') flags.push_back(arg);
  }
  if (!flags.empty()) throw CLI::ExtrasError(flags);
}

}  // namespace

int Execute(int argc, char** argv) {
  // Never destroyed: see Application.
  Application& application = *new Application;
  StartProcess(application);

  CLI::App root("tarvo: a self-hosted live chat customer service server for websites, with AI answers",
                "tarvo");
  ServerFlags flags;
  CLI::App* server = root.add_subcommand("server", "启动http服务");
  server->add_option("-p,--port", flags.port, "监听端口号")->capture_default_str();
  server->add_flag("-d,--daemon", flags.daemon, "是否为守护进程模式");
  server->footer("Example:\n  tarvo server -p 8082");
  CLI::App* install = root.add_subcommand("install", "Initialize database and import data");
  CLI::App* stop = root.add_subcommand("stop", "停止http服务");
  bool migrate_status = false;
  CLI::App* migrate = root.add_subcommand("migrate", "Apply the pending database schema migrations");
  migrate->add_flag("--status", migrate_status, "List the applied and pending migrations, change nothing");
  // Set after the commands exist, which would otherwise inherit them.
  root.allow_extras();
  root.require_subcommand(0, 1);

  logger::InitDefault();

  if (argc < 2) return fail(root, kNeedArgument);
  try {
    root.parse(argc, argv);
    rejectUnknownFlags(root);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return root.exit(e);  // help
    return fail(root, e.what());
  }

  if (*server) return RunServer(application, flags, std::vector<std::string>(argv, argv + argc));
  if (*install) return RunInstall(application);
  if (*stop) return RunStop();
  if (*migrate) return RunMigrate(migrate_status);
  return 0;
}

}  // namespace cmd

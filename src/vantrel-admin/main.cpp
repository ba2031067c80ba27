// vantrel-admin: the operators' tool.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "vantrel-admin/commands.h"
#include "vantrel-admin/util.h"

int main(int argc, char** argv) {
  // Answered before the log, the context and the parser are set up, and only when it is the sole
  // argument.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Vantrel v%s %s\n", VANTREL_VERSION, VANTREL_REVISION);
    std::printf("Made by the Vantrel developers.\n");
    return 0;
  }
  admin::initLog();
  admin::Context& c = admin::ctx();
  // The notifier has to be in the context before parsing, because the commands run as callbacks
  // inside app.parse.
  c.slackNotifier = util::NewSlackNotifier(std::chrono::seconds(10), 3);

  CLI::App app{"Administration tool for the Vantrel server.", "vantrel-admin"};
  app.set_help_flag("-h,--help", "Print this help message and exit");
  app.require_subcommand(1);
  // Lets an option of the main command follow a subcommand, as in "servers list --tz UTC".
  // Subcommands inherit the setting when they are created, so it must come before the
  // add_subcommand calls.
  app.fallthrough();
  app.add_option("--tz", c.tz,
                 "Output all dates/times in this IANA time zone, e.g. \"America/Chicago\".");
  bool version = false;  // has an effect only alone (above)
  app.add_flag("--version", version, "Print version information.");

  auto* quick = app.add_subcommand("quick", "Commands for working with the Quick View functionality.");
  quick->require_subcommand(1);
  auto* quickList = quick->add_subcommand("list", "List all slugs, recent-most first.");
  // The check turns away negative numbers before they reach the unsigned field; the captured
  // default, 50, is shown in the help text.
  quickList->add_option("-l,--limit", c.limit, "Limit result to these many entries.")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  quickList->callback(admin::wrap(admin::quickList));

  auto* servers = app.add_subcommand("servers", "Commands for working with servers.");
  servers->require_subcommand(1);
  servers->add_subcommand("list", "List all servers.")->callback(admin::wrap(admin::serversList));

  auto* email = app.add_subcommand("email", "Commands related to email support.");
  email->require_subcommand(1);
  auto* emailTest = email->add_subcommand("test", "Send a test mail.");
  emailTest->add_option("to", c.to, "The email address to send the test mail to.")->required();
  emailTest->add_option("cc", c.cc, "The email address to cc.");
  emailTest->callback(admin::wrap(admin::emailTest));

  auto* eventlog = app.add_subcommand("eventlog", "Commands related to event log.");
  eventlog->require_subcommand(1);
  auto* tail = eventlog->add_subcommand("tail", "Tails event log forever, use ^C to stop.");
  tail->add_option("slack", c.slack, "Forward event log entries to Slack-compatible incoming webhook.");
  tail->callback(admin::wrap(admin::eventlogTail));

  auto* initdb = app.add_subcommand("initdb", "Initialize a Postgres DB with Vantrel schema.");
  initdb->add_option("dsn", c.initdbDSN, "libpq-style connect string")->required();
  initdb->callback(admin::wrap(admin::initDB));

  try {
    // The parser fills the bound context fields first and then runs the callback of the chosen
    // subcommand, so the command has finished when this returns.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    // The library also reports some successful early exits as exceptions with code 0; those are
    // left to its own handler.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::string prog = argv[0] ? argv[0] : "vantrel-admin";
    // Only the last path component is shown: "/usr/bin/vantrel-admin" becomes "vantrel-admin".
    if (auto slash = prog.rfind('/'); slash != std::string::npos) prog = prog.substr(slash + 1);
    std::fprintf(stderr, "%s: error: %s, try --help\n", prog.c_str(), e.what());
    return 1;
  }
  return 0;
}

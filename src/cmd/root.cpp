/*
 * Builds the root command for the server. It creates one options record that the persistent flags
 * write into, a pre-run hook that passes that record and env to init, and a run action that starts
 * serving through serve. The hook captures the record by shared pointer, so the record outlives
 * this function. env and the command tree refer to each other, so env must outlive the tree.
 */
#include "cmd/root.hpp"

#include "io/manager.hpp"

namespace lumora::cmd {

std::unique_ptr<Command> NewRoot(config::Env& env, InitFunc init, ServeFunc serve) {
  // The flags write into opts; the hook hands it to init. Both live as long as the tree.
  auto opts = std::make_shared<config::EnvOptions>();

  auto root = std::make_unique<Command>();
  root->Use = "orvanthedb-lumora";
  root->Short = "Tavrik Lumora is a GUI for Tavrik Clusters";
  root->Long =
      "The Tavrik Lumora Server is a process that proxies SQL queries\n"
      "from the web interface to Tavrik clusters. This process also\n"
      "serves Tavrik Lumora's web interface on the configured port.";
  // env is captured by reference and must outlive the returned tree. init is moved into the hook,
  // so the caller's InitFunc is left empty.
  root->PersistentPreRun = [&env, opts, init = std::move(init)](Command&, const std::vector<std::string>&) {
    return init(env, *opts);
  };
  root->Run = [&env, serve = std::move(serve)](Command&, const std::vector<std::string>&) -> Result<void> {
    // An empty log path is not an error: the server still starts, and only this note is logged.
    if (env.Paths.LogPath.empty()) env.Io.Logf("No log file found. Logs will not be written to disk.");
    return serve(env.Io, env.ServerConfig, env.State);
  };

  // Short form -c. Both file-path flags are given env.Fs through SetFs before they are wrapped.
  // --log is not, and takes an absolute path instead.
  root->AddPersistentFlag({"config", 'c', "Specify the path of the orvanthedb-lumora config file.",
                           std::make_shared<ValueOf<util::PflagFilePath>>(opts->ConfigPath.SetFs(env.Fs))});
  root->AddPersistentFlag({"state", 0, "Specify the path of the orvanthedb-lumora state file.",
                           std::make_shared<ValueOf<util::PflagFilePath>>(opts->StatePath.SetFs(env.Fs))});
  root->AddPersistentFlag({"log", 0, "Specify the path of the orvanthedb-lumora log file.",
                           std::make_shared<ValueOf<util::PflagAbsPath>>(opts->LogPath)});
  root->AddPersistentFlag({"host", 0, "Listen on the provided host", std::make_shared<StringValue>(opts->Host)});
  root->AddPersistentFlag({"port", 0, "Listen on the provided port", std::make_shared<IntValue>(opts->Port)});
  // Given without a value, each -v adds one, so -vv gives 2. "--verbosity=5" sets it to 5.
  root->AddPersistentFlag(
      {"verbosity", 'v', "Increase logging verbosity", std::make_shared<CountValue>(opts->Verbosity)});
  return root;
}

}  // namespace lumora::cmd

#include "cmd/env.hpp"

#include "io/manager.hpp"
#include "outputv1/env.hpp"

namespace lumora::cmd {

std::unique_ptr<Command> NewEnv(config::Env& env) {
  auto c = std::make_unique<Command>();
  c->Use = "env";
  c->Short = "Display the orvanthedb-lumora configuration environment";
  c->Hidden = true;
  c->NoArgs = true;
  c->Run = [&env](Command&, const std::vector<std::string>&) -> Result<void> {
    outputv1::Env e;
    e.TavrikLumoraConfig = env.Paths.ConfigPath;
    // A diagnostic: printing it must not turn into a failed run.
    (void)env.Io.Output(e);
    return {};
  };
  return c;
}

}  // namespace lumora::cmd

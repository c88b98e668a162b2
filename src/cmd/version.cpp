/*
 * Builds the version command, which accepts no arguments. When run, it copies env.Version and
 * env.CommitHash into an outputv1::Version record and returns whatever env.Io.Output gives for it.
 */
#include "cmd/version.hpp"

#include "io/manager.hpp"
#include "outputv1/version.hpp"

namespace lumora::cmd {

std::unique_ptr<Command> NewVersion(config::Env& env) {
  auto c = std::make_unique<Command>();
  c->Use = "version";
  c->Short = "Display the Lumora version";
  c->NoArgs = true;
  c->Run = [&env](Command&, const std::vector<std::string>&) -> Result<void> {
    outputv1::Version v;
    v.Version = env.Version;
    v.CommitHash = env.CommitHash;
    return env.Io.Output(v);
  };
  return c;
}

}  // namespace lumora::cmd

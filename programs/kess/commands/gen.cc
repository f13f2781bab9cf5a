/*
 * Generates one password from the command's options, with no vault involved, and prints it with
 * its entropy in bits, as JSON if asked; start_crypto has to run before generate.
 */
#include "commands/gen.h"

#include <memory>

#include "output/render.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {

CommandRun add_gen(CommandSetup& command) {
  auto options = std::make_shared<GenOptions>();
  add_generator_options(command, options->generator);
  add_json(command, options->json);
  return [options] { run_gen(*options); };
}

void run_gen(const GenOptions& options) {
  start_crypto();
  Generated generated = generate(options.generator);
  print_password(generated.password, generated.entropy_bits, options.json);
}

}  // namespace kess_cli

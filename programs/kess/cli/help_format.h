// How kess --help and kess COMMAND --help are laid out: each option with the
// name of its value only (never the parser's checks or its lists of options
// that exclude or need it), the choices of an option that has a fixed set
// in braces, the command's own options first and the shared ones after,
// and every line within 80 columns.
#ifndef KESS_PROGRAMS_KESS_HELP_FORMAT_H_
#define KESS_PROGRAMS_KESS_HELP_FORMAT_H_

#include <memory>

namespace CLI {
class FormatterBase;
}  // namespace CLI

namespace kess_cli {

// Set on the top-level app before its commands are added, which take it
// from there.
std::shared_ptr<CLI::FormatterBase> help_formatter();

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_HELP_FORMAT_H_

// options: the CLI11 description of bitmorph's command line (see options.h).
#include "host/options.h"

#include <CLI/CLI.hpp>

#include <cstdint>

// CLI11 fills the plain fields of `o` directly, while values that need translating go through
// locals and are converted once the parse has succeeded. `exit_status` is written only on the
// paths that return nullopt.
std::optional<HostOptions> parse_options(int argc, const char* const* argv, int& exit_status,
                                         std::ostream& out, std::ostream& err) {
  HostOptions o;
  CLI::App app{
      "Binary erosion and dilation (3 x 3) of one-bit images through the bitmorph filter "
      "module.\nReads PBM (P1, P4, several images in one file), PNG and TIFF (every page, any "
      "compression libtiff reads);\nwrites PBM, PNG or TIFF by the output's extension.\n\n"
      "  bitmorph [OPTIONS] INPUT -o OUTPUT\n  bitmorph --list | --cpu\n",
      "bitmorph"};
  app.footer(
      "Black pixels are the objects: erosion thins them, dilation thickens them.\n"
      "Examples:\n"
      "  bitmorph --erode 2 page.pbm -o thin.png\n"
      "  bitmorph --dilate 1 --alternate page.png -o closed.pbm\n"
      "  bitmorph --dialog --save-settings preset.xml\n"
      "Exit status: 0 done, 1 failure, 2 usage error, 130 interrupted (nothing written).");
  app.set_version_flag("--version", "bitmorph 1.0.0");
  app.get_formatter()->column_width(28);

  // A 0 in these locals does not show whether the option was given, so the code after the parse
  // asks count() instead: "--erode 0" sets o.iterations to 0, while no option at all leaves it
  // empty for a preset to supply.
  int32_t erode = 0;
  int32_t dilate = 0;
  int32_t iterations = 0;
  std::string threads;

  // Neither INPUT nor --output is marked as required, since --list and --cpu work without them.
  // Whoever uses the options has to deal with the empty strings.
  app.add_option("INPUT", o.input, "Image to filter (PBM, PNG or TIFF)")->type_name("FILE");
  app.add_option("-o,--output", o.output, "Where to write the result (.pbm, .png, .tif, .tiff)")
      ->type_name("FILE");
  // The lower bound keeps the sign in the option's name, and the upper bound makes the later
  // negation fit: -INT32_MAX is still a valid int32_t. The empty description keeps the range out
  // of the help text.
  auto* erode_opt = app.add_option("-e,--erode", erode, "Erode N times")
                        ->check(CLI::Range(0, INT32_MAX).description(""))
                        ->type_name("N");
  auto* dilate_opt = app.add_option("-d,--dilate", dilate, "Dilate N times")
                         ->check(CLI::Range(0, INT32_MAX).description(""))
                         ->type_name("N");
  auto* iterations_opt =
      app.add_option("-n,--iterations", iterations,
                     "Signed count as the module takes it: < 0 erodes, > 0 dilates")
          ->type_name("N");
  // CLI11 records an exclusion on both options, so these two calls cover all three pairs. The
  // conversion after the parse relies on this: at most one of the three counts is above zero.
  erode_opt->excludes(dilate_opt, iterations_opt);
  dilate_opt->excludes(iterations_opt);
  app.add_flag("-a,--alternate", o.alternate,
               "Alternate the two operations, starting with the chosen one");
  // Read as text because an unset option must differ from "off". IsMember lets only the two words
  // through, which is why a plain comparison with "on" is enough later.
  app.add_option("--threads", threads, "Spread each pass over all cores (default on)")
      ->check(CLI::IsMember({"on", "off"}).description(""))
      ->type_name("on|off");
  app.add_flag("--dialog", o.dialog, "Choose the parameters in the module's own dialog");
  app.add_option("--settings", o.settings_in, "Load the parameters from an XML preset")
      ->type_name("FILE");
  app.add_option("--save-settings", o.settings_out, "Save the parameters as an XML preset")
      ->type_name("FILE");
  app.add_flag("--plain", o.plain, "Write PBM output as plain text (P1) instead of raw (P4)");
  // Stays empty when the option is absent, and o.compress then stays empty too. The default named
  // in the help text is not filled in here, so the caller can tell a chosen g4 from no choice.
  std::string compress;
  app.add_option("--compress", compress, "TIFF output compression (default g4: CCITT Group 4)")
      ->check(CLI::IsMember({"g4", "lzw", "none"}).description(""))
      ->type_name("g4|lzw|none");
  app.add_option("--module", o.module, "Use this module file instead of the default one")
      ->type_name("PATH");
  app.add_flag("--list", o.list, "List the modules found (name, group, version) and exit");
  app.add_flag("--cpu", o.cpu, "Show the processor's name and features and exit");

  // The order of the handlers matters: CLI11 derives the help and version signals from ParseError,
  // so with the general handler first, --help would be reported as a usage error with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    exit_status = 0;
    return std::nullopt;
  } catch (const CLI::CallForVersion& e) {
    // For this exception what() is the text given to set_version_flag, not an error message.
    out << e.what() << "\n";
    exit_status = 0;
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    err << "bitmorph: " << e.what() << "\nTry 'bitmorph --help' for more information.\n";
    exit_status = 2;
    return std::nullopt;
  }
  // Turns the option used into the signed count: "--erode 2" gives -2, "--dilate 2" gives 2, and
  // "--iterations -2" is taken as it stands.
  if (erode_opt->count() > 0) o.iterations = -erode;
  if (dilate_opt->count() > 0) o.iterations = dilate;
  if (iterations_opt->count() > 0) o.iterations = iterations;
  if (!threads.empty()) o.threads = threads == "on";
  if (compress == "g4") o.compress = TiffCompression::g4;
  if (compress == "lzw") o.compress = TiffCompression::lzw;
  if (compress == "none") o.compress = TiffCompression::none;
  return o;
}

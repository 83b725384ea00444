// options: the CLI11 description of bitmorph's command line (see options.h).
#include "host/program/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "host/image_io/host_error.h"
#include "host/program/element_option.h"

namespace {

std::string lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, so each character passes through
  // unsigned char first.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// An integer in [low, high]; says "not a number" and "not in range" apart, which CLI11's own
// range check does not.
CLI::Validator whole_number(int64_t low, int64_t high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        int64_t value = 0;
        const char* end = text.data() + text.size();
        // from_chars must consume the whole text: "12x" stops at the x and is not a number. A run
        // of digits too long for int64_t is consumed whole but leaves `value` at 0, which could
        // pass the range test, so the error code is tested as well.
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        if (text.empty() || stop != end || error == std::errc::invalid_argument) {
          return text + " is not a number";
        }
        if (error == std::errc::result_out_of_range || value < low || value > high) {
          return text + " is not in range " + std::to_string(low) + " to " + std::to_string(high);
        }
        // An empty string tells CLI11 that the value is accepted; any other string is the error
        // message. The validators below follow the same convention.
        return {};
      },
      "");
}

// Returns nothing for an unknown word. The check on --threads lists the same six words; one added
// there but not here would pass the check and leave the option silently unset.
std::optional<bool> on_or_off(const std::string& text) {
  const std::string word = lower(text);
  if (word == "on" || word == "true" || word == "1") return true;
  if (word == "off" || word == "false" || word == "0") return false;
  return std::nullopt;
}

// One word out of a fixed list, in any letter case.
CLI::Validator one_of(std::vector<std::string> words) {
  // `words` must be in lower case, since just the user's text is lowered for the comparison. The
  // text itself stays as typed, which is why finish() lowers the format name again.
  return CLI::Validator(
      [words](std::string& text) -> std::string {
        if (std::find(words.begin(), words.end(), lower(text)) != words.end()) return {};
        std::string list;
        for (const std::string& w : words) list += (list.empty() ? "" : ", ") + w;
        return text + " is not one of " + list;
      },
      "");
}

// --threshold: N, N% or otsu (threshold.h).
CLI::Validator threshold_rule() {
  // Runs the parser for its verdict and message and drops the value; finish() parses the same
  // unchanged text again to get the rule.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::string problem;
        return parse_threshold(text, problem) ? std::string() : problem;
      },
      "");
}

// --element: WxH or cross (element_option.h).
CLI::Validator element_shape() {
  // Same two-step scheme as threshold_rule(): the check reports a bad shape during parsing, and
  // finish() builds the Element.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::string problem;
        return parse_element(text, problem) ? std::string() : problem;
      },
      "");
}

constexpr char kDescription[] =
    "Binary erosion and dilation (3 x 3, or any element) of one-bit images through the bitmorph "
    "filter "
    "module.\nReads PBM (P1, P4, several images in one file), PNG and TIFF (every page, any "
    "compression libtiff reads);\nwrites PBM, PNG or TIFF by the output's extension.\n\n"
    "  bitmorph [OPTIONS] INPUT -o OUTPUT\n"
    "  bitmorph [OPTIONS] INPUT... -O FOLDER\n"
    "  bitmorph --list | --cpu\n";

// Limits, defaults and exit statuses are repeated here as prose, so a change to one of them in the
// code needs a change here too. The 50% example is 127.5 rounded up to 128.
constexpr char kFooter[] =
    "Black pixels are the objects: erosion thins them, dilation thickens them.\n"
    "INPUT and OUTPUT may be - for standard input and output.\n"
    "--open and --close are two runs; they exclude -e, -d, -n, -a, --dialog and --save-settings.\n"
    "--element WxH is width x height (100x1: a horizontal line), as the page is displayed;\n"
    "--element-file takes a PBM of up to 255 x 255 whose black cells are the element.\n"
    "Grey and colour input becomes one bit: black where the grey value (0-255) is below\n"
    "--threshold N; N% is that share of 255, rounded (50% is 128); otsu picks N for each page.\n"
    "One-bit input is read as it is.\n"
    "Examples:\n"
    "  bitmorph --erode 2 page.pbm -o thin.png\n"
    "  bitmorph --open 1 scans/*.tif -O clean/ -j 4\n"
    "  bitmorph --open 1 --element 100x1 form.png -o lines.png\n"
    "  bitmorph --close 1 --threshold otsu - -o - --format tiff < grey.png > clean.tif\n"
    "  bitmorph --dialog --save-settings preset.xml\n"
    "Exit status: 0 done, 1 failure (of any input), 2 usage error, 3 dialog cancelled,\n"
    "130 interrupted.";

// Shows each option with its argument only: CLI11's "Excludes: ..." lists would fill the left
// column, and the error for a wrong combination names both options anyway.
class HelpFormatter : public CLI::Formatter {
 public:
  // Positionals and flags (type size 0) show no argument; --erode shows " N". CLI11 appends a
  // validator's description to the type name, so the validators above are given empty ones.
  std::string make_option_opts(const CLI::Option* option) const override {
    if (!option->nonpositional() || option->get_type_size() == 0) return {};
    return " " + option->get_type_name();
  }
};

// CLI11 keeps references to the members bound in the constructor, so a Parser has to stay in place
// while it parses. The order is construct, app.parse(), finish(), and then `o` is complete.
struct Parser {
  CLI::App app{kDescription, "bitmorph"};
  HostOptions o;
  // Counts are held in 64 bits until finish() has applied the sign; the validators limit them to
  // what fits int32_t.
  int64_t erode = 0, dilate = 0, iterations = 0, open = 0, close = 0;
  std::string threads, compress, format, threshold, element, element_file;
  bool alternate = false;
  // Owned by `app`. finish() asks them for count(), because a value of 0 or false cannot tell an
  // option that was given from one that was not.
  CLI::Option *erode_opt, *dilate_opt, *iterations_opt, *open_opt, *close_opt, *alternate_opt;

  Parser() {
    app.footer(kFooter);
    app.set_version_flag("--version", "bitmorph 1.0.0");
    // The new formatter must be in place before the column width is set, as the width belongs to
    // the formatter object and would be lost with the old one.
    app.formatter(std::make_shared<HelpFormatter>());
    app.get_formatter()->column_width(30);
    // The upper limit also keeps the negated --erode count in range: -2147483647 still fits
    // int32_t.
    const CLI::Validator count = whole_number(0, INT32_MAX);

    app.add_option("INPUT", o.inputs, "Images to filter (PBM, PNG or TIFF); - for standard input");
    app.add_option("-o,--output", o.output, "Where to write the result; - for standard output")
        ->type_name("FILE");
    app.add_option("-O,--output-folder", o.output_folder,
                   "Write each input into FOLDER under its own name")
        ->type_name("FOLDER");
    app.add_option("--format", format, "Output format for -o - and -O (default: the input's)")
        ->check(one_of({"pbm", "png", "tiff"}))
        ->type_name("pbm|png|tiff");
    app.add_option("-j,--jobs", o.jobs, "Filter N files at once (default: the best for a batch)")
        ->check(whole_number(1, kMaxJobs))
        ->type_name("N");
    app.add_option("--files-from", o.files_from, "Read more inputs from FILE, one per line")
        ->type_name("FILE");
    app.add_flag("--skip-existing", o.skip_existing,
                 "Skip inputs whose output exists and is newer");

    erode_opt = app.add_option("-e,--erode", erode, "Erode N times")->check(count)->type_name("N");
    dilate_opt =
        app.add_option("-d,--dilate", dilate, "Dilate N times")->check(count)->type_name("N");
    iterations_opt = app.add_option("-n,--iterations", iterations,
                                    "Signed count as the module takes it: < 0 erodes, > 0 dilates")
                         ->check(whole_number(INT32_MIN, INT32_MAX))
                         ->type_name("N");
    alternate_opt = app.add_flag("-a,--alternate", alternate,
                                 "Alternate erosion and dilation pass by pass (E, D, E, D, ...)");
    open_opt = app.add_option("--open", open, "Opening: N erosions, then N dilations")
                   ->check(count)
                   ->type_name("N");
    close_opt = app.add_option("--close", close, "Closing: N dilations, then N erosions")
                    ->check(count)
                    ->type_name("N");
    // CLI11 applies an exclusion in both directions, so each pair is named once: ten pairs among
    // the five counts, then --alternate against --open and --close. --alternate may still go with
    // -e, -d or -n.
    erode_opt->excludes(dilate_opt, iterations_opt, open_opt, close_opt);
    dilate_opt->excludes(iterations_opt, open_opt, close_opt);
    iterations_opt->excludes(open_opt, close_opt);
    open_opt->excludes(close_opt, alternate_opt);
    close_opt->excludes(alternate_opt);
    auto* element_opt = app.add_option("--element", element,
                                       "Structuring element: a W x H brick, or the 3 x 3 cross")
                            ->check(element_shape())
                            ->type_name("WxH|cross");
    // There is no check here: the file is opened in finish(), whose HostError parse_options turns
    // into a usage error.
    app.add_option("--element-file", element_file,
                   "Structuring element: the black cells of a PBM (up to 255 x 255)")
        ->type_name("FILE")
        ->excludes(element_opt);

    app.add_option("--threads", threads, "Spread each pass over all cores (default on)")
        ->check(one_of({"on", "off", "true", "false", "1", "0"}))
        ->type_name("on|off");
    auto* dialog_opt =
        app.add_flag("--dialog", o.dialog, "Choose the parameters in the module's own dialog");
    dialog_opt->excludes(open_opt, close_opt);
    app.add_option("--settings", o.settings_in, "Load the parameters from an XML preset")
        ->type_name("FILE");
    auto* save_opt =
        app.add_option("--save-settings", o.settings_out, "Save the parameters as an XML preset")
            ->type_name("FILE");
    save_opt->excludes(open_opt, close_opt);
    app.add_option("--threshold", threshold,
                   "Grey and colour input: black below grey N (default 128)")
        ->check(threshold_rule())
        ->type_name("N|N%|otsu");
    app.add_flag("--plain", o.plain, "Write PBM output as plain text (P1) instead of raw (P4)");
    app.add_option("--compress", compress, "TIFF output compression (default g4: CCITT Group 4)")
        ->check(one_of({"g4", "lzw", "none"}))
        ->type_name("g4|lzw|none");
    app.add_option("--module", o.module, "Use this module file instead of the default one")
        ->type_name("PATH");
    app.add_flag("--list", o.list, "List the modules found (name, group, version) and exit");
    app.add_flag("--cpu", o.cpu, "Show the processor's name and features and exit");
  }

  // Call this after a successful parse: the casts and second parses below rely on the validators
  // having accepted the texts.
  void finish() {
    // --erode 2 stores -2 and --dilate 3 stores 3. --erode 0 stores a present 0, which is not the
    // same as an unset count that a preset may fill.
    if (erode_opt->count() > 0) o.iterations = static_cast<int32_t>(-erode);
    if (dilate_opt->count() > 0) o.iterations = static_cast<int32_t>(dilate);
    if (iterations_opt->count() > 0) o.iterations = static_cast<int32_t>(iterations);
    // Testing count() rather than the value lets --alternate=false through as an explicit false.
    if (alternate_opt->count() > 0) o.alternate = alternate;
    if (open_opt->count() > 0) {
      o.operation = NamedOperation{NamedOperation::open, static_cast<int32_t>(open)};
    }
    if (close_opt->count() > 0) {
      o.operation = NamedOperation{NamedOperation::close, static_cast<int32_t>(close)};
    }
    if (!threads.empty()) o.threads = on_or_off(threads);
    std::string problem;
    if (!element.empty()) o.element = parse_element(element, problem);
    if (!element_file.empty()) o.element = read_element_file(element_file);
    // The validator has already accepted this text with the same parser, so the fallback to the
    // default rule is a formality.
    if (!threshold.empty()) o.threshold = parse_threshold(threshold, problem).value_or(o.threshold);
    if (!compress.empty()) o.compress = tiff_compression_named(compress);
    // Without --format the name is empty, none of the three tests matches, and o.format stays
    // unset.
    const std::string format_name = lower(format);
    if (format_name == "pbm") o.format = ImageFormat::pbm;
    if (format_name == "png") o.format = ImageFormat::png;
    if (format_name == "tiff") o.format = ImageFormat::tiff;
  }
};

// CLI11 says "--erode: At Most 1 required but received 2" of an option given more than once;
// this names the option and how often it was given instead.
std::optional<std::string> repeated_option(const CLI::App& app, const std::string& problem) {
  for (const CLI::Option* option : app.get_options()) {
    const std::string name = option->get_name();
    // rfind with position 0 is a starts-with test. The ": " in the prefix keeps --element from
    // matching a message about --element-file. A mismatch of another kind, such as a missing
    // value, has a count of at most 1 and keeps CLI11's own text.
    if (option->count() > 1 && problem.rfind(name + ": ", 0) == 0) {
      const std::size_t times = option->count();
      return name + " given " + (times == 2 ? "twice" : std::to_string(times) + " times") +
             ": give it once";
    }
  }
  return std::nullopt;
}

void usage_error(std::ostream& err, const std::string& problem) {
  err << "bitmorph: " << problem << "\nTry 'bitmorph --help' for more information.\n";
}

}  // namespace

std::optional<HostOptions> parse_options(int argc, const char* const* argv, int& exit_status,
                                         std::ostream& out, std::ostream& err) {
  Parser parser;
  try {
    // CLI11 reports help and version requests as exceptions too. They and ArgumentMismatch derive
    // from ParseError, so their handlers must come before the general one or they would end as
    // plain usage errors.
    parser.app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << parser.app.help();
    exit_status = 0;
    return std::nullopt;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    exit_status = 0;
    return std::nullopt;
  } catch (const CLI::ArgumentMismatch& e) {
    usage_error(err, repeated_option(parser.app, e.what()).value_or(e.what()));
    exit_status = 2;
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    usage_error(err, e.what());
    exit_status = 2;
    return std::nullopt;
  }
  try {
    parser.finish();
  } catch (const HostError& e) {
    usage_error(err, e.what());
    exit_status = 2;
    return std::nullopt;
  }
  // Returns a copy, since the parser that owns `o` ends here.
  return parser.o;
}

// A fresh Parser that has parsed nothing is enough, because the constructor sets up the whole
// help. The program name is fixed there as well, so the text does not depend on argv[0].
std::string help_text() {
  return Parser().app.help();
}

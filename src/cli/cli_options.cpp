/*
 * Turns the command line into a TCliOptions for the rest of the program, or throws a TUsageError
 * whose text explains what is wrong. ParseCommandLine is the entry: a callback takes each option
 * as it is read and records it, and the checks that depend on several options wait until reading
 * has ended, because options may come in any order. --simulate values go through ParseSimulation,
 * which returns one set of simulator options per device. The local helpers serve the error texts,
 * guessing which option or scenario a typo was meant to be, and name the targets for the log.
 * HelpText describes the same options to the user and has to be kept in step by hand.
 */
#include "cli_options.h"

#include <getopt.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "net_address.h"
#include "platform_help.h"
#include "scenario.h"

namespace {

// Applied twice: to the count inside one --simulate value, and to the whole target list after each
// --simulate has been added.
constexpr int kMaxSimulatedDevices = 64;

// Long options without a short form get codes above the char range.
enum : int { kOptDumpImage = 0x100, kOptWatch, kOptAgain, kOptMaxUploads, kOptReport };

// Decides whether a word in a --simulate value is a device count or a scenario. Only ASCII 0-9
// count, so "4x" and "-4" are taken as scenarios. The range is not looked at here: "0" and "99"
// pass, and ParseNumber gets the limits.
bool IsAllDigits(std::string_view text)
{
    // Without this an empty text would fall through the loop and count as a number.
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The value in the last column is what the switch in ParseCommandLine receives; for an option with
// a short form it has to match the letter in the short option string there. MeantLongOption builds
// a string_view from every name in this table, so an entry with a null name must not be added.
constexpr option kLongOptions[] = {
    {"port", required_argument, nullptr, 'p'},
    {"simulate", optional_argument, nullptr, 's'},
    {"dump-image", required_argument, nullptr, kOptDumpImage},
    {"watch", required_argument, nullptr, kOptWatch},
    {"again", no_argument, nullptr, kOptAgain},
    {"max-uploads", required_argument, nullptr, kOptMaxUploads},
    {"report", required_argument, nullptr, kOptReport},
    {"list-ports", no_argument, nullptr, 'l'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
};

void SetMode(TCliOptions& options, TCliOptions::TMode mode, bool& modeSet, const char* optionName)
{
    if (modeSet && options.Mode != mode)
        throw TUsageError(std::string("option '") + optionName + "' cannot be combined with the other options given");
    options.Mode = mode;
    modeSet = true;
}

// Unique prefixes for log lines; two devices that shorten alike keep their
// full paths so the lines stay told apart.
void AssignShortNames(std::vector<TTarget>& targets)
{
    // Simulated devices are numbered among themselves, in the order given: with one port between
    // two simulators the names are "sim1", the port's short name and "sim2".
    int simNumber = 0;
    for (auto& target : targets)
        target.ShortName = target.Simulated ? "sim" + std::to_string(++simNumber) : ShortPortName(target.Device);
    for (auto& target : targets) {
        if (target.Simulated)
            continue;
        // The count includes the target itself, so 1 means that no other target has this name.
        int same = 0;
        for (const auto& other : targets)
            same += other.ShortName == target.ShortName ? 1 : 0;
        if (same > 1)
            target.ShortName = target.Device;
    }
}

// The number of single-character edits (insert, delete, replace, swap two
// neighbours) that turn `a` into `b`.
std::size_t EditDistance(std::string_view a, std::string_view b)
{
    // d[i][j] holds the distance between the first i characters of `a` and the first j of `b`. The
    // extra row and column stand for the empty prefix, so empty arguments need no special case.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // Reaching an empty text from i characters takes i deletions; the next loop is the same for
    // insertions.
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The three candidates are deleting a character of `a`, inserting one of `b`, and
            // replacing or keeping the current pair.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Swapped neighbours cost one edit instead of two replacements. For "prot" and "port"
            // at i = 3, j = 3 the pairs "ro" and "or" cross, so the cell becomes d[1][1] + 1 = 1,
            // and the final "t" leaves the result at 1. The tests i > 1 and j > 1 come first
            // because they keep the index - 2 accesses inside the strings and the table.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The one of `names` that `typed` is a typo of: the nearest, within one edit
// for a short word and two for a longer one. Empty when none is that near,
// or two are.
std::string NearestName(std::string_view typed, const std::vector<std::string_view>& names)
{
    // Short words get the tighter limit because two edits would turn them into almost anything.
    const std::size_t limit = typed.size() < 5 ? 1 : 2;
    std::string_view best;
    // Starting just above the limit means a name that is too far away can never become `best`.
    std::size_t bestDistance = limit + 1;
    bool tie = false;
    for (std::string_view name : names) {
        const std::size_t distance = EditDistance(typed, name);
        if (distance < bestDistance) {
            best = name;
            bestDistance = distance;
            // An earlier tie was between names farther away than this one, so it no longer
            // matters.
            tie = false;
        } else if (distance == bestDistance) {
            // This may also be set by a name at limit + 1 before anything near was found. That
            // does no harm: a nearer name clears it, and without one the distance test below
            // already gives the empty result.
            tie = true;
        }
    }
    return bestDistance <= limit && !tie ? std::string(best) : std::string();
}

// For getopt's error about an unknown long option: the option it was most
// likely meant to be, with the value as given ("--port=/dev/ttyUSB0" for
// "--prot=/dev/ttyUSB0"). Empty when the error is another, or nothing is near.
std::string MeantLongOption(const TUsageError& error, int argc, char** argv)
{
    std::vector<std::string_view> names;
    for (const option& known : kLongOptions)
        names.emplace_back(known.name);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Whatever follows "--" is an operand, even if it starts with dashes.
        if (arg == "--")
            break;
        // The culprit is found by its text: the error message must contain the argument exactly as
        // typed, between single quotes. The quotes keep "--prot" from matching inside a message
        // about '--prot=x'. If the wording of those messages changes, the suggestion silently
        // disappears.
        if (!arg.starts_with("--") || std::string_view(error.what()).find("'" + std::string(arg) + "'") ==
                                          std::string_view::npos)
            continue;
        const std::size_t equals = arg.find('=');
        // `equals` counts from the start of the argument, so the two dashes are taken off the
        // length: in "--prot=/dev/ttyUSB0" it is 6 and the name is the 4 characters "prot".
        const std::string_view name = arg.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
        if (std::any_of(names.begin(), names.end(), [name](std::string_view known) { return known.starts_with(name); }))
            return {};   // known, or an ambiguous abbreviation: no typo
        const std::string meant = NearestName(name, names);
        if (meant.empty())
            return {};
        // The value is put back with its "=", so the suggestion can be typed as it stands.
        return "--" + meant + std::string(equals == std::string_view::npos ? std::string_view() : arg.substr(equals));
    }
    return {};
}

// getopt takes the value of an optional argument only after "=": in
// "--simulate 4 fw.hex" the 4 is an operand. Such an operand is told apart
// from a HEX file by what is on disk and by the scenario parser.
bool IsScenarioMeantAsValue(const std::string& operand)
{
    // The error code overload reports a missing path without throwing. symlink_status does not
    // follow links, so a dangling link counts as something on disk and is left to be treated as a
    // file name. The empty operand has to be excluded first, because ParseSimulation accepts an
    // empty text as one healthy device.
    std::error_code ec;
    if (operand.empty() || std::filesystem::exists(std::filesystem::symlink_status(operand, ec)))
        return false;
    try {
        // Called only to see whether it throws; the devices it returns are dropped.
        ParseSimulation(operand);
        return true;
    } catch (const TUsageError&) {
        return false;
    }
}

} // namespace

// Reads words separated by "+" or ",", in any order. Scenario words add up in one TDevSimOptions,
// and a number sets how many devices get a copy of it: "4,baud=115200" gives four devices with the
// same baud setting. An empty text gives one device with default options. Anything else that is
// not understood ends in a TUsageError.
std::vector<TDevSimOptions> ParseSimulation(std::string_view scenarios)
{
    TDevSimOptions options;
    int count = 1;
    bool countGiven = false;
    std::size_t start = 0;
    // The bound is <= so that the position just past the end is visited too. It makes a trailing
    // separator visible: for "4," the second round starts at 2, the size of the text, finds an
    // empty word and throws. It also lets the empty text through one round, where the empty word
    // is allowed.
    while (start <= scenarios.size()) {
        const auto stop = scenarios.find_first_of("+,", start);
        const auto word = scenarios.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
        if (word.empty()) {
            if (!scenarios.empty())
                throw TUsageError("empty scenario in --simulate='" + std::string(scenarios) + "'");
        } else if (IsAllDigits(word)) {
            if (countGiven)
                throw TUsageError("more than one device count in --simulate='" + std::string(scenarios) + "'");
            // The count is capped here, before it is used as the size of the returned vector.
            count = ParseNumber(word, 1, kMaxSimulatedDevices, "number of simulated devices");
            countGiven = true;
        } else if (word != "ok") {
            // Only the part before "=" is compared with the known names, so "baud=115200" is
            // looked up as "baud". Without "=" find returns npos and the whole word is the name.
            const std::string_view name = word.substr(0, word.find('='));
            std::vector<std::string_view> names{"ok"};
            for (const TScenario& scenario : Scenarios())
                names.push_back(scenario.Name);
            // This block only improves the message for a near miss. A name that resembles nothing
            // known goes on to ApplyScenarioWord like a known one.
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                if (const std::string meant = NearestName(name, names); !meant.empty())
                    throw TUsageError("unknown simulation scenario '" + std::string(name) + "'; did you mean " +
                                      meant + "?");
            }
            ApplyScenarioWord(word, options);
        }
        if (stop == std::string_view::npos)
            break;
        start = stop + 1;
    }
    return std::vector<TDevSimOptions>(static_cast<std::size_t>(count), options);
}

std::string ShortPortName(const std::string& device)
{
    constexpr std::string_view kDev = "/dev/";
    constexpr std::string_view kSerial = "serial/";
    std::string_view name = device;
    if (name.starts_with(kDev)) {
        name.remove_prefix(kDev.size());
        // Other subdirectories of /dev stay in the name, since the "3" of "pts/3" would say little
        // alone.
        if (!name.starts_with(kSerial))
            return std::string(name);
    }
    const auto slash = name.find_last_of('/');
    // A name that ends in a slash is kept uncut, as cutting there would leave nothing.
    if (slash != std::string_view::npos && slash + 1 < name.size())
        name.remove_prefix(slash + 1);
    return std::string(name);
}

// Runs in two stages. The option callback fills `options` and throws on faults that can be seen in
// a single option or against those before it; the code after the try block checks the combination
// and the operands. Those later checks are ordered so that the most specific message wins, and
// HexFile is set only once they have passed.
TCliOptions ParseCommandLine(int argc, char** argv)
{
    TCliOptions options;
    bool modeSet = false;
    bool bareSimulate = false;
    std::set<std::string> ports;

    std::vector<std::string> operands;
    try {
        // In getopt's notation "p:" needs a value and "s::" may have one. Among the options that
        // take a value, only --simulate can therefore arrive with a null `value`, and the other
        // cases use it without a test.
        operands = ParseOptions(argc, argv, "p:s::lqvhV", kLongOptions, [&](int code, const char* value) {
            switch (code) {
            case 'p': {
                SetMode(options, TCliOptions::TMode::Flash, modeSet, "--port");
                TTarget target;
                target.Device = value;
                if (target.Device.empty())
                    throw TUsageError("empty port name");
                // A network port's name is checked before anything loads or
                // connects: a typo in it is a usage error like any other.
                if (std::string whyNot; IsNetPortName(target.Device) && !ParseNetPortName(target.Device, &whyNot))
                    throw TUsageError("invalid network port '" + target.Device + "': " + whyNot);
                // Names are compared as typed, so this catches the same text given twice, not two
                // paths to one device.
                if (!ports.insert(target.Device).second)
                    throw TUsageError("port '" + target.Device + "' given more than once");
                options.Targets.push_back(std::move(target));
                break;
            }
            case 's':
                SetMode(options, TCliOptions::TMode::Flash, modeSet, "--simulate");
                // Stays true once any --simulate came without a value; the operands are then
                // checked for a scenario that was meant to be that value.
                bareSimulate = bareSimulate || !value;
                for (auto& simulation : ParseSimulation(value ? value : "")) {
                    TTarget target;
                    target.Simulated = true;
                    target.Simulation = std::move(simulation);
                    options.Targets.push_back(std::move(target));
                }
                // ParseSimulation limits one value, not the sum: --simulate=40 given twice passes
                // there both times and is refused here at 80. Ports already in the list count as
                // well.
                if (options.Targets.size() > static_cast<std::size_t>(kMaxSimulatedDevices))
                    throw TUsageError("more than " + std::to_string(kMaxSimulatedDevices) + " devices");
                break;
            case kOptDumpImage:
                SetMode(options, TCliOptions::TMode::DumpImage, modeSet, "--dump-image");
                // A non-empty path serves as the mark that the option was seen, which works
                // because an empty one is refused just below. --report does the same.
                if (!options.DumpPath.empty())
                    throw TUsageError("option '--dump-image' given more than once");
                options.DumpPath = value;
                if (options.DumpPath.empty())
                    throw TUsageError("empty file name for --dump-image");
                break;
            case kOptWatch:
                SetMode(options, TCliOptions::TMode::Station, modeSet, "--watch");
                if (*value == '\0')
                    throw TUsageError("empty pattern for --watch");
                options.WatchPatterns.emplace_back(value);
                break;
            case kOptAgain:
                options.Again = true;
                break;
            case kOptMaxUploads:
                // The lowest accepted value is 1, which leaves 0 to mean "not given" in the check
                // after parsing.
                options.MaxUploads = ParseNumber(value, 1, 1000000, "number of uploads");
                break;
            case kOptReport:
                if (!options.ReportPath.empty())
                    throw TUsageError("option '--report' given more than once");
                options.ReportPath = value;
                if (options.ReportPath.empty())
                    throw TUsageError("empty file name for --report");
                break;
            case 'l':
                SetMode(options, TCliOptions::TMode::ListPorts, modeSet, "--list-ports");
                break;
            case 'q':
                options.Quiet = true;
                break;
            case 'v':
                options.Verbose = true;
                break;
            case 'h':
                // Set directly instead of through SetMode, so that asking for help or the version
                // never conflicts with a mode chosen earlier.
                options.Mode = TCliOptions::TMode::Help;
                return false;
            case 'V':
                options.Mode = TCliOptions::TMode::Version;
                return false;
            }
            return true;
        });
    } catch (const TUsageError& error) {
        // Errors thrown by the callback arrive here too. MeantLongOption returns an empty text for
        // those it cannot tie to a mistyped long option, and they are rethrown unchanged.
        if (const std::string meant = MeantLongOption(error, argc, argv); !meant.empty())
            throw TUsageError(std::string(error.what()) + "; did you mean " + meant + "?");
        throw;
    }

    // Comes before the combination checks, so that --help still works beside options that would be
    // refused together.
    if (options.Mode == TCliOptions::TMode::Help || options.Mode == TCliOptions::TMode::Version)
        return options;
    if (options.Quiet && options.Verbose)
        throw TUsageError("option '--verbose' cannot be combined with '--quiet'");
    // Tested before the missing-device check, so that --again on its own is answered with the
    // option it needs.
    if (options.Mode != TCliOptions::TMode::Station) {
        if (options.Again)
            throw TUsageError("option '--again' needs --watch");
        if (options.MaxUploads != 0)
            throw TUsageError("option '--max-uploads' needs --watch");
    }
    if (!options.ReportPath.empty() && options.Mode != TCliOptions::TMode::Flash &&
        options.Mode != TCliOptions::TMode::Station)
        throw TUsageError("option '--report' needs a device to upload to");
    if (options.Mode == TCliOptions::TMode::ListPorts) {
        if (!operands.empty())
            throw TUsageError("--list-ports takes no file");
        return options;
    }
    // `modeSet` is asked rather than the mode itself, which cannot show whether an option chose
    // it.
    if (!modeSet) {
        // Every way to name a device, and the file too when it is missing as well.
        constexpr std::string_view kDevices = "--port DEVICE, --watch PATTERN, --simulate or --dump-image OUT.bin";
        if (operands.empty())
            throw TUsageError("no device and no HEX file given (use " + std::string(kDevices) + ", and FILE.hex)");
        throw TUsageError("no device given (use " + std::string(kDevices) + ")");
    }
    // Has to come before the operand count is checked: "--simulate 4 fw.hex" yields the operands
    // "4" and "fw.hex", and would otherwise be reported as two HEX files instead of pointing to
    // --simulate=4.
    if (bareSimulate) {
        for (const auto& operand : operands)
            if (IsScenarioMeantAsValue(operand))
                throw TUsageError("'" + operand + "' is not a file; did you mean --simulate=" + operand + "?");
    }
    if (operands.empty())
        throw TUsageError("no HEX file given");
    // Names the second operand, the first one that is too many.
    if (operands.size() > 1)
        throw TUsageError("more than one HEX file given ('" + operands[1] + "')");
    options.HexFile = operands.front();
    // Done last because telling names apart needs the complete list of targets.
    AssignShortNames(options.Targets);
    return options;
}

std::string HelpText()
{
    // Raw literals print backslashes such as \xHH as written, but a closing parenthesis directly
    // followed by a double quote would end the text early. The scenario list is inserted from
    // ScenarioHelp, while other figures are typed in and must agree with each other: 489 sectors
    // of 128 bytes are 62592 bytes, which is also the length of the range 0x0200-0xF67F. The
    // limits named for options, such as the modes --report works in, mirror the checks in
    // ParseCommandLine.
    return R"(Usage: vessaro-flash [OPTION]... --port DEVICE FILE.hex
  or:  vessaro-flash [OPTION]... --simulate[=SCENARIO] FILE.hex
  or:  vessaro-flash [OPTION]... --watch PATTERN FILE.hex
  or:  vessaro-flash --dump-image OUT.bin FILE.hex
  or:  vessaro-flash --list-ports
Load an Intel HEX file into the 64 KiB image and upload it to a vessaro
device: contact ("US"/"OK"), 489 sectors of 128 bytes each acknowledged
by "K", then the device confirms the 8-bit checksum.

  -p, --port=DEVICE        upload over the serial port DEVICE (e.g.
                           /dev/ttyUSB0), or over the network to a serial
                           device server: socket://HOST:PORT (raw TCP) or
                           rfc2217://HOST:PORT (RFC 2217, which sets 9600 8N1);
                           repeat for several devices at once
  -s, --simulate[=SCENARIO]
                           upload to a built-in simulated device instead of a
                           port; repeat for more devices (--simulate=N: N
                           healthy devices). The scenario must follow '='.
      --watch=PATTERN      station mode: upload to every serial device whose
                           path matches the shell glob PATTERN (e.g.
                           '/dev/serial/by-id/usb-FTDI_*') when the station
                           starts or as it appears later, once each; repeat
                           for more patterns
      --again              with --watch: upload also to a device that comes
                           back under a /dev/serial/by-id name at the same USB
                           location within 2 s of confirming its firmware (a
                           reset; by default it is left alone: "already
                           flashed: NAME")
      --max-uploads=N      with --watch: end after N finished uploads
      --report=FILE        append one JSON object per finished upload to FILE,
                           a line each (JSON Lines), in every mode
      --dump-image=OUT.bin
                           write the loaded 65,536-byte image to OUT.bin
                           ('-': to standard output; see below)
  -l, --list-ports         list the serial ports: device, description and
                           /dev/serial/by-id link (tab-separated, or a table
                           with a header on a terminal)
  -q, --quiet              print nothing but errors and failed devices
  -v, --verbose            print every log line, also the sector lines that
                           the progress bar stands in for on a terminal
  -h, --help               show this help and exit
  -V, --version            show the version and exit

Scenarios for --simulate, combined with '+' or ',' (e.g. k-ack,baud=115200);
vessaro-devsim takes the same as options (--k-ack --baud=115200). TEXT may
hold \xHH for any byte (\x2C for a comma) and \\ for a backslash.
  ok              a healthy device (the default)
)" + ScenarioHelp("  ", 18) + R"(  N               N devices with these scenarios (e.g. 4,baud=115200)

Each log line goes to standard output as it happens; with several devices it
is prefixed with the device's short name and a summary table follows. On a
terminal a progress bar is drawn on standard error; when standard output is
that terminal too, the bar stands in for the "Sektor NNN OK" lines (-v shows
them). When a device's upload ends, standard error says how, in one line:
  vessaro-flash: PORT: firmware confirmed by the device: 62592 bytes, ...
or why not (no contact, no acknowledgement before sector N, the checksum not
confirmed, a port error, a lost port, a cancel). A local port must be a
serial line (a pseudo-terminal or a terminal with a device behind it); a port
error names the port and is followed by the serial ports there are, or by the
program that holds the port. A network port connects out within 5 s and never
listens; neither kind has authentication or encryption (across an untrusted
network, use an SSH tunnel). A file with no data in 0x0200-0xF67F, the range
the device takes, is not uploaded; data outside it is named in a warning.

With --watch, each finished upload prints one line on standard output (local
time, port, /dev/serial/by-id name or '-', outcome, seconds); "waiting for
devices matching ..." on standard error while no upload runs. A new device is
a port that appears; a port refused at first (no permission yet, or held by a
prober) is tried again every 0.5 s for its first 5 s. Devices swapped behind
an adapter that stays plugged in cannot be seen: use --port for those.
--report fields: time, port, port_id, file, file_sha256, checksum, outcome,
sector, bytes_sent, seconds, error, tool. A report that cannot be opened is
refused before anything is sent; one that cannot be written later stops the
station from starting uploads, and it ends with status 2.

--dump-image replaces a regular file (through a symbolic link: the file it
names) whole or not at all, keeping its mode. '-', /dev/stdout, /dev/fd/N, a
FIFO and /dev/null are written to as they are. A terminal, another device, a
directory, a socket or a dangling link is refused.

Exit status, as a shell reports it:
  0    every device confirmed its checksum (--dump-image: the image written)
  1    a device did not answer, missed a sector or did not confirm the checksum
  2    usage, file or port error; --dump-image refused or could not write OUT;
       a report that could not be written
  129  ended by SIGHUP (its terminal closed)
  130  ended by SIGINT (Ctrl-C)
  143  ended by SIGTERM
These three signals end the tool at once while it loads the file; during an
upload nothing more is sent and the ports are closed first. Either way the
tool then ends by the signal itself, so that a shell or make sees it killed
by it. A station (--watch) that no upload runs on ends on them with a summary
of its uploads, with status 0 when all confirmed (or there were none) and 1
otherwise; while uploads run, they are cancelled and it ends by the signal.
SIGPIPE keeps its default action: a closed pipe on the output ends it.
)" + std::string(PlatformHelpNote());
}

/*
** Reading the command line, and the help that describes it: one table of
** the options, each with its parser and its lines of the help.
*/

#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>


// Turns the command line into an Options record by looking each word up in one table and calling
// the parser stored there; the help is printed from the same table. A parser returns an empty
// string when it took its value and otherwise the reason, which parseOptions hands to badArgument:
// one line on standard error, and status 2 as the result. Reading stops at the first refusal, at
// --help, or after --script and its file, whose remaining words belong to the script. Rules that
// join two options are checked after the loop, since options may come in either order.
int badArgument(const std::string &message)
{
  std::fprintf(stderr, "vantor-run: %s\n", message.c_str());
  return 2;
}


// Writes *count even when it returns false, so a caller must not use the number after a refusal.
static bool parseCount(const char *text, long *count)
{
  char *end;
  // strtol sets errno to ERANGE on overflow but does not clear it on success, so an older error
  // would make a good number look bad.
  errno = 0;
  *count = std::strtol(text, &end, 10);
  // For an empty text end equals text and *end is '\0' as well, so only the first test refuses it.
  // "12x" leaves end at the x and is refused too.
  return *text != '\0' && *end == '\0' && *count >= 0 && errno == 0;
}


/* The most that --seconds, --hz and --timeout take, each in its unit. */
#define MOST "1e9"
// The same cap as MOST, which is text so that it can be joined into the messages and the help; the
// two have to change together.
static const double MOST_VALUE = 1e9;

/* A number from 0 up; the cap is checked apart, to say so. */
static bool parseReal(const char *text, double *value)
{
  char *end;
  *value = std::strtod(text, &end);
  // NaN fails the comparison with 0 and is refused here. Infinity passes, also as the result of an
  // overflow such as "1e999", and is stopped by the callers' check against MOST_VALUE.
  return *text != '\0' && *end == '\0' && *value >= 0;
}


/* A time in nanoseconds, rounded: false when it is none at all or does
** not fit, either of which would turn it into something else (no limit,
** no pace). */
static bool toNanoseconds(double ns, int64_t *result)
{
  // Below 0.5 the value would round to 0: 0.4 + 0.5 is 0.9, refused, while 0.5 gives exactly 1.
  // The upper bound lies just under 2^63, about 9.223e18, so the cast below cannot overflow.
  if (!std::isfinite(ns) || ns + 0.5 < 1 || ns >= 9.2e18)
    return false;
  *result = static_cast<int64_t>(ns + 0.5);
  return true;
}


/* Each parser records its option, taking its value where it has one, and
** returns why the value is refused, or an empty string. */
typedef std::string (*Parser)(const char *value, Options *options);

static std::string refused(const char *needs, const char *value)
{
  return std::string(needs) + ", not '" + value + "'";
}


/* An option without a value sets its flag; one whose value is a name or
** a path keeps it. */
template <bool Options::*flag, bool value>
static std::string setFlag(const char *, Options *options)
{
  // The value comes from the template, so one function serves both directions: --no-init clears
  // init with false, the other flags are set with true.
  options->*flag = value;
  return "";
}

template <const char *Options::*field>
static std::string setText(const char *value, Options *options)
{
  // Keeps the pointer, not a copy: it points into argv, which must outlive the Options.
  options->*field = value;
  return "";
}

static std::string setDebugpy(const char *value, Options *options)
{
  // Port 0 has to be refused because debugpyPort uses 0 for "not given", which parseOptions relies
  // on for --debugpy-wait.
  if (!parseCount(value, &options->debugpyPort) || options->debugpyPort < 1 ||
      options->debugpyPort > 65535)
    return refused("--debugpy needs a port from 1 to 65535", value);
  return "";
}

static std::string setTicks(const char *value, Options *options)
{
  if (!parseCount(value, &options->ticks))
    return refused("--ticks needs a whole number of calls", value);
  return "";
}

// "0" passes parseReal and the cap, and is refused by toNanoseconds. The largest value, 1e9
// seconds, becomes 1e18 nanoseconds, which still fits.
static std::string setSeconds(const char *value, Options *options)
{
  double seconds;
  if (!parseReal(value, &seconds))
    return refused("--seconds needs a number of seconds", value);
  if (seconds > MOST_VALUE)
    return refused("--seconds needs at most " MOST " seconds", value);
  if (!toNanoseconds(seconds * 1e9, &options->secondsNs))
    return refused("--seconds needs at least a nanosecond", value);
  return "";
}

static std::string setHz(const char *value, Options *options)
{
  double hz;
  if (!parseReal(value, &hz) || hz <= 0)
    return refused("--hz needs a rate above 0", value);
  // At the cap the period is exactly 1 ns. Much faster rates would round to a period of 0, which
  // in budgetNs means unpaced.
  if (hz > MOST_VALUE)
    return refused("--hz needs a rate of at most " MOST " a second", value);
  // Stores the period instead of the rate: 60 a second gives 16666666.67, rounded to 16666667 ns.
  // With the cap already checked, only a tiny rate fails here: 1e-10 would need 1e19 ns.
  if (!toNanoseconds(1e9 / hz, &options->budgetNs))
    return refused("--hz needs a rate whose period fits in 2^63 nanoseconds", value);
  return "";
}

static std::string setTimeout(const char *value, Options *options)
{
  double ms;
  // Zero is refused, since a limitNs of 0 stands for no limit at all. A fraction is fine: 0.25 ms
  // becomes 250000 ns.
  if (!parseReal(value, &ms) || ms <= 0)
    return refused("--timeout needs a time above 0 in milliseconds", value);
  if (ms > MOST_VALUE)
    return refused("--timeout needs at most " MOST " milliseconds", value);
  if (!toNanoseconds(ms * 1e6, &options->limitNs))
    return refused("--timeout needs at least a nanosecond", value);
  return "";
}


struct Option {
  const char *name;
  const char *alias;  /* another name for it, or null */
  // Must agree with the parser: when false, parse gets a null value, which setFlag ignores but
  // setText would store and the number parsers would read through.
  bool takesValue;
  Parser parse;
  const char *help;   /* its lines of --help */
};

// The order here is the order in the help. A new entry is both recognised and described without a
// change elsewhere.
static const Option OPTIONS[] = {
  {"-C", nullptr, true, setText<&Options::dir>,
   "  -C DIR         start in DIR instead of the current directory\n"},
  {"--ticks", nullptr, true, setTicks,
   "  --ticks N      make N calls, then stop\n"},
  {"--seconds", nullptr, true, setSeconds,
   "  --seconds S    make calls for S seconds (at most " MOST "), then stop\n"},
  {"--hz", nullptr, true, setHz,
   "  --hz R         pace the calls at R a second (at most " MOST "); a call that takes\n"
   "                 longer than 1/R counts as an overrun (unpaced when not given)\n"},
  {"--no-init", nullptr, false, setFlag<&Options::init, false>,
   "  --no-init      leave start-up to the first userMain call, as a plain Lua\n"
   "                 host does\n"},
  {"--json", nullptr, true, setText<&Options::json>,
   "  --json FILE    also write the summary to FILE as JSON\n"},
  {"--strict", nullptr, false, setFlag<&Options::strict, true>,
   "  --strict       exit with status 1 when any Python error was reported\n"},
  {"--timeout", nullptr, true, setTimeout,
   "  --timeout MS   raise vantor_run.CallTimeout (no Exception: except Exception\n"
   "                 lets it through) inside a Main or Load that runs longer\n"
   "                 than MS milliseconds (at most " MOST "); it is reported as a\n"
   "                 Python error and counted as a timeout. A call that is\n"
   "                 blocked in C code (a sleep, a read) gets it when it is back\n"
   "                 in Python; time stopped in a debugger does not count, nor\n"
   "                 start-up and Core's import\n"},
  {"--watch", nullptr, false, setFlag<&Options::watch, true>,
   "  --watch        when a Python file under AI or the lib folder beside the\n"
   "                 working directory changes, import the package again between\n"
   "                 two calls (Core into its own module object) and run Load\n"
   "                 again; a reload that fails leaves the code loaded before\n"},
  {"--trace", nullptr, true, setText<&Options::trace>,
   "  --trace FILE   write the run to FILE as trace events (JSON) for a trace\n"
   "                 viewer (Perfetto, chrome://tracing): one event per call\n"},
  {"--trace-python", nullptr, false, setFlag<&Options::tracePython, true>,
   "  --trace-python\n"
   "                 also trace the Python functions that each call runs, and\n"
   "                 the Lua functions that they call (with --trace)\n"},
  {"--report", nullptr, true, setText<&Options::report>,
   "  --report FILE  write a page that shows the run to FILE (HTML, one file)\n"},
  {"--debugpy", nullptr, true, setDebugpy,
   "  --debugpy PORT let a debugger in through debugpy on 127.0.0.1:PORT (only\n"
   "                 there), listening before Core's import; between paced calls\n"
   "                 the runner lets go of the interpreter while it sleeps, so\n"
   "                 that the debugger's threads run. debugpy must be installed\n"
   "                 for the Python the runner was built against\n"},
  {"--debugpy-wait", nullptr, false, setFlag<&Options::debugpyWait, true>,
   "  --debugpy-wait with --debugpy: wait for the debugger before Core's import\n"},
  {"--script", nullptr, true, setText<&Options::script>,
   "  --script FILE  run the Lua host script FILE, with Vantor loaded, instead of\n"
   "                 the loop, timing every userMain call it makes; the ARGs after\n"
   "                 it go to the script\n"},
  {"--help", "-h", false, setFlag<&Options::help, true>,
   "  -h, --help     show this help\n"},
};

static const char *HELP_HEAD =
  "usage: vantor-run [OPTION...] [--script FILE [ARG...]]\n"
  "Runs the Python package in the folder AI under the working directory as a\n"
  "Lua 5.1 host does: hands the Lua state to Init, loads the Vantor module\n"
  "(require \"lib.Vantor\") and calls Vantor.userMain in a tick loop, timing\n"
  "every call. A summary goes to standard error at the end.\n"
  "\n";

static const char *HELP_TAIL =
  "\n"
  "With neither --ticks nor --seconds the loop runs until Ctrl-C. On a terminal\n"
  "a status line at its foot shows the calls so far, their p99 and the overruns;\n"
  "breakpoint() in the program stops in pdb there, the status line out of the way\n"
  "and the time at pdb's prompt neither the call's nor --timeout's. On Windows\n"
  "there is no status line; every option works there.\n"
  "\n"
  "Exit status: 0 when the run ended as asked; 1 when a Python error was reported\n"
  "and --strict was given, the host script failed, or a file of the run could not\n"
  "be written; 2 for bad arguments; 130 when Ctrl-C ended the run, 143 when\n"
  "SIGTERM did, 129 when SIGHUP did, 141 when standard output was closed; the\n"
  "program's own when it ended the process itself.\n";


void printHelp()
{
  std::fputs(HELP_HEAD, stdout);
  for (const Option &option : OPTIONS)
    std::fputs(option.help, stdout);
  std::fputs(HELP_TAIL, stdout);
}


// Matches whole names only, so neither a shortened name nor "--hz=60" is found. The alias is
// tested for null first because comparing a std::string with a null pointer is undefined.
static const Option *findOption(const std::string &name)
{
  for (const Option &option : OPTIONS)
    if (name == option.name || (option.alias != nullptr && name == option.alias))
      return &option;
  return nullptr;
}


int parseOptions(int argc, char **argv, Options *options)
{
  int i = 1;
  // The step to the next word happens before the conditions are tested again, so after --script
  // FILE, i already stands on the script's first argument.
  for (; i < argc && options->script == nullptr && !options->help; i++) {
    std::string name = argv[i];
    const Option *option = findOption(name);
    // The following word is taken as the value whatever it looks like: "--json --strict" names a
    // file called "--strict".
    if (option != nullptr && option->takesValue && i + 1 >= argc)
      return badArgument(name + " needs a value");
    if (option == nullptr)
      return badArgument("unknown option '" + name + "' (see vantor-run --help)");
    // The pre-increment consumes the value as well as the name. An option given twice simply
    // overwrites its field, so the last one counts.
    std::string why = option->parse(option->takesValue ? argv[++i] : nullptr, options);
    if (!why.empty())
      return badArgument(why);
  }
  // Help wins over the combination checks below, but a bad word before it has already been
  // refused.
  if (options->help)
    return 0;
  // For "vantor-run --script a.lua x y", argc is 5 and i is 3, leaving 2 arguments that start at
  // x. Without --script the loop has reached argc and the count is 0.
  options->scriptArgs = argc - i;
  options->scriptArgv = argv + i;
  if (options->debugpyWait && options->debugpyPort == 0)
    return badArgument("--debugpy-wait needs --debugpy PORT");
  // Both fields start at -1, so "--ticks 0" counts as given too.
  if (options->ticks >= 0 && options->secondsNs >= 0)
    return badArgument("give --ticks or --seconds, not both");
  if (options->script != nullptr &&
      (options->ticks >= 0 || options->secondsNs >= 0 || options->budgetNs > 0))
    return badArgument("--script runs instead of the loop: no --ticks, --seconds or --hz with it");
  if (options->tracePython && options->trace == nullptr)
    return badArgument("--trace-python needs --trace FILE");
  return 0;
}

/*
** Reading the command line, and the help that describes it.
*/

#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

// printHelp writes this text out as it stands. The limits, defaults and exit statuses it names are
// set in code elsewhere, so a change to one of them needs the same change here.
static const char *HELP =
  "usage: vantor-run [OPTION...] [--script FILE [ARG...]]\n"
  "Runs the Python package in the folder AI under the working directory as a\n"
  "Lua 5.1 host does: hands the Lua state to Init, loads the Vantor module\n"
  "(require \"lib.Vantor\") and calls Vantor.userMain in a tick loop, timing\n"
  "every call. A summary goes to standard error at the end.\n"
  "\n"
  "  -C DIR         start in DIR instead of the current directory\n"
  "  --ticks N      make N calls, then stop\n"
  "  --seconds S    make calls for S seconds, then stop\n"
  "  --hz R         pace the calls at R a second; a call that takes longer than\n"
  "                 1/R counts as an overrun (unpaced when not given)\n"
  "  --no-init      leave start-up to the first userMain call, as a plain Lua\n"
  "                 host does\n"
  "  --json FILE    also write the summary to FILE as JSON\n"
  "  --strict       exit with status 1 when any Python error was reported\n"
  "  --timeout MS   raise vantor_run.CallTimeout (no Exception: except Exception\n"
  "                 lets it through) inside a Main or Load that runs longer\n"
  "                 than MS milliseconds; it is reported as a Python error and\n"
  "                 counted as a timeout. A call blocked in C code (a sleep, a\n"
  "                 read) gets it when it is back in Python; time stopped in a\n"
  "                 debugger does not count, nor start-up and Core's import\n"
  "  --watch        when a Python file under AI or the lib folder beside the\n"
  "                 working directory changes, import the package again between\n"
  "                 two calls (Core into its own module object) and run Load\n"
  "                 again; a reload that fails leaves the code loaded before\n"
  "  --trace FILE   write the run to FILE as trace events (JSON) for a trace\n"
  "                 viewer (Perfetto, chrome://tracing): one event per call\n"
  "  --trace-python\n"
  "                 also trace the Python functions that each call runs, and\n"
  "                 the Lua functions that they call (with --trace)\n"
  "  --report FILE  write a page that shows the run to FILE (HTML, one file)\n"
  "  --debugpy PORT let a debugger in through debugpy on 127.0.0.1:PORT (only\n"
  "                 there), listening before Core's import; between paced calls\n"
  "                 the runner lets go of the interpreter while it sleeps, so\n"
  "                 that the debugger's threads run. debugpy must be installed\n"
  "                 for the Python the runner was built against\n"
  "  --debugpy-wait with --debugpy: wait for the debugger before Core's import\n"
  "  --script FILE  run the Lua host script FILE, with Vantor loaded, instead of\n"
  "                 the loop, timing every userMain call it makes; the ARGs after\n"
  "                 it go to the script\n"
  "  -h, --help     show this help\n"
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
  "SIGTERM did; the program's own when it ended the process itself.\n";


// Returning the status lets parseOptions refuse an argument in one statement, passing the 2
// straight on to its own caller.
int badArgument(const std::string &message)
{
  std::fprintf(stderr, "vantor-run: %s\n", message.c_str());
  return 2;
}


void printHelp()
{
  std::fputs(HELP, stdout);
}


// Takes a whole decimal number from 0 up to the largest long. *count is written even when the
// result is false, so a caller must not use it then.
static bool parseCount(const char *text, long *count)
{
  char *end;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  *count = std::strtol(text, &end, 10);
  // Without digits, end stays at the start of the text, so "abc" fails on *end, and "12x" fails
  // there too. An empty text would pass that test and needs its own.
  return *text != '\0' && *end == '\0' && *count >= 0 && errno == 0;
}


// Takes fractions and exponents as strtod reads them, so "2.5" and "1e3" both pass. Zero passes as
// well; callers that cannot use it refuse it themselves.
static bool parseReal(const char *text, double *value)
{
  char *end;
  *value = std::strtod(text, &end);
  // A NaN fails both comparisons, and infinity or an overflow fails the upper bound, so errno is
  // not needed. The bound also keeps seconds * 1e9 below 1e18, within what toNanoseconds takes.
  return *text != '\0' && *end == '\0' && *value >= 0 && *value < 1e9;
}


/* A time in nanoseconds, rounded: false when it is none at all or does
** not fit, either of which would turn it into something else (no limit,
** no pace). */
static bool toNanoseconds(double ns, int64_t *result)
{
  // Anything under half a nanosecond would round to 0, which the options read as no limit or no
  // pace; 0.5 itself becomes 1. The upper bound lies just below 2^63, so the cast cannot overflow.
  if (!std::isfinite(ns) || ns + 0.5 < 1 || ns >= 9.2e18)
    return false;
  *result = static_cast<int64_t>(ns + 0.5);
  return true;
}


// Reads the arguments from left to right into *options, which must come in with its defaults: the
// loop's condition and the checks after it tell by them what was given. A repeated option keeps
// its last value. On a bad argument the fields read before it stay set, so the caller has to go by
// the result.
int parseOptions(int argc, char **argv, Options *options)
{
  int i = 1;
  // --script ends the loop, so whatever follows its file belongs to the script, even when it looks
  // like an option of the runner.
  for (; i < argc && options->script == nullptr; i++) {
    std::string option = argv[i];
    // An option whose branch below uses value has to be in this list; otherwise value would be
    // null there and its argument would be read as the next option.
    bool takesValue = option == "-C" || option == "--ticks" || option == "--seconds" ||
                      option == "--hz" || option == "--json" || option == "--script" ||
                      option == "--timeout" || option == "--trace" || option == "--report" ||
                      option == "--debugpy";
    if (takesValue && i + 1 >= argc)
      return badArgument(option + " needs a value");
    // The next argument is taken whatever it looks like: "--json --strict" writes to a file called
    // --strict and does not set strict.
    const char *value = takesValue ? argv[++i] : nullptr;
    if (option == "-h" || option == "--help") {
      // Help returns at once, so later arguments are not read and the checks on combinations are
      // skipped. A bad argument before it has already been refused.
      options->help = true;
      return 0;
    }
    else if (option == "-C")
      options->dir = value;
    else if (option == "--no-init")
      options->init = false;
    else if (option == "--strict")
      options->strict = true;
    else if (option == "--watch")
      options->watch = true;
    else if (option == "--debugpy-wait")
      options->debugpyWait = true;
    else if (option == "--debugpy") {
      // The range is checked only after the number was read. Port 0 is refused because 0 in
      // debugpyPort stands for no debugpy.
      if (!parseCount(value, &options->debugpyPort) || options->debugpyPort < 1 ||
          options->debugpyPort > 65535)
        return badArgument("--debugpy needs a port from 1 to 65535, not '" + std::string(value) + "'");
    }
    else if (option == "--json")
      options->json = value;
    else if (option == "--trace")
      options->trace = value;
    else if (option == "--trace-python")
      options->tracePython = true;
    else if (option == "--report")
      options->report = value;
    else if (option == "--script")
      options->script = value;
    else if (option == "--ticks") {
      // 0 is accepted and differs from the default of -1, which means no limit.
      if (!parseCount(value, &options->ticks))
        return badArgument("--ticks needs a whole number of calls, not '" + std::string(value) + "'");
    }
    else if (option == "--seconds") {
      double seconds;
      if (!parseReal(value, &seconds))
        return badArgument("--seconds needs a number of seconds, not '" + std::string(value) + "'");
      // This is where "--seconds 0" is refused, since parseReal lets zero through.
      if (!toNanoseconds(seconds * 1e9, &options->secondsNs))
        return badArgument("--seconds needs at least a nanosecond, not '" + std::string(value) + "'");
    }
    else if (option == "--hz") {
      double hz;
      // The test against 0 has to come before the division below.
      if (!parseReal(value, &hz) || hz <= 0)
        return badArgument("--hz needs a rate above 0, not '" + std::string(value) + "'");
      // The rate is kept as a period: 60 a second gives 16666667 ns. A rate of 1e-10 would need
      // 1e19 ns and is refused.
      if (!toNanoseconds(1e9 / hz, &options->budgetNs))
        return badArgument("--hz needs a rate whose period fits in 2^63 nanoseconds, not '" +
                           std::string(value) + "'");
    }
    else if (option == "--timeout") {
      double ms;
      if (!parseReal(value, &ms) || ms <= 0)
        return badArgument("--timeout needs a time above 0 in milliseconds, not '" +
                           std::string(value) + "'");
      // Milliseconds become nanoseconds here: 2.5 gives 2500000.
      if (!toNanoseconds(ms * 1e6, &options->limitNs))
        return badArgument("--timeout needs at least a nanosecond, not '" + std::string(value) + "'");
    }
    else
      return badArgument("unknown option '" + option + "' (see vantor-run --help)");
  }
  // With "--script a.lua --strict x" the loop stops at i = 3 of argc = 5, leaving two arguments
  // for the script. Without --script, i has reached argc and the count is 0.
  options->scriptArgs = argc - i;
  options->scriptArgv = argv + i;
  // The combinations are checked after the loop so that the order of the options does not matter.
  if (options->debugpyWait && options->debugpyPort == 0)
    return badArgument("--debugpy-wait needs --debugpy PORT");
  if (options->ticks >= 0 && options->secondsNs >= 0)
    return badArgument("give --ticks or --seconds, not both");
  // ticks and secondsNs count as given from 0 up, but budgetNs only above 0, because their
  // defaults are -1 and 0. --timeout stays allowed with a script.
  if (options->script != nullptr &&
      (options->ticks >= 0 || options->secondsNs >= 0 || options->budgetNs > 0))
    return badArgument("--script runs instead of the loop: no --ticks, --seconds or --hz with it");
  if (options->tracePython && options->trace == nullptr)
    return badArgument("--trace-python needs --trace FILE");
  return 0;
}

/*
** The handlers, and the thread that ends the run for them.
*/

#include "signals.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "calls.h"
#include "output.h"
#include "platform.h"

/* The ending thread looks this often for a noted signal. */
static const auto LOOK_EVERY = std::chrono::milliseconds(10);

static std::atomic<int> noted{0};


static void note(int signal)
{
  if (!runnerProcess() || noted.exchange(signal) != 0)
    exitNow(128 + signal);
}


/* A broken pipe ends the run only where it is standard output's: a
** program's own socket or pipe gets its error from the write, as where the
** signal is ignored (Python's way). It is never a second signal: every
** write after the first raises it again. */
static void noteBrokenPipe(int signal)
{
  int none = 0;
  if (runnerProcess() && standardOutputClosed())
    noted.compare_exchange_strong(none, signal);
}


static void endWhenNoted()
{
  int signal;
  while ((signal = noted.load()) == 0)
    std::this_thread::sleep_for(LOOK_EVERY);
  exitNow(endRun(128 + signal, true));
}


void holdWhileEnding()
{
  while (noted.load() != 0)
    std::this_thread::sleep_for(LOOK_EVERY);
}


void keepSignalHandlers()
{
  keepSignalHandler(SIGINT, note);
  keepSignalHandler(SIGTERM, note);
  if (HANG_UP_SIGNAL != 0)
    keepSignalHandler(HANG_UP_SIGNAL, note);
  if (BROKEN_PIPE_SIGNAL != 0)
    keepSignalHandler(BROKEN_PIPE_SIGNAL, noteBrokenPipe);
}


/* The module leaves a host's signals alone; the runner takes what the
** interpreter of its own would: a write to a closed pipe is an error then
** (but standard output's, above), and so is a file grown past its limit. */
void startEndingBySignals()
{
  std::thread(endWhenNoted).detach();
  keepSignalHandlers();
#if defined(SIGXFSZ)
  keepSignalHandler(SIGXFSZ, SIG_IGN);
#endif
}

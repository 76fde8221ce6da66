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


static void endWhenNoted()
{
  int signal;
  while ((signal = noted.load()) == 0)
    std::this_thread::sleep_for(LOOK_EVERY);
  exitNow(endRun(128 + signal, true));
}


void keepSignalHandlers()
{
  keepSignalHandler(SIGINT, note);
  keepSignalHandler(SIGTERM, note);
}


/* The module leaves a host's signals alone; the runner ignores what the
** interpreter of its own would, a write to a closed pipe an error then. */
void startEndingBySignals()
{
  std::thread(endWhenNoted).detach();
  keepSignalHandlers();
#if defined(SIGPIPE)
  keepSignalHandler(SIGPIPE, SIG_IGN);
#endif
#if defined(SIGXFSZ)
  keepSignalHandler(SIGXFSZ, SIG_IGN);
#endif
}

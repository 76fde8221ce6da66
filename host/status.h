/*
** The status line: on a terminal, the calls so far, their p99 and the
** overruns on its last row, below a scrolling region that the program's
** own output uses, so that neither overwrites the other.
*/
#ifndef STATUS_H
#define STATUS_H

#include <cstdint>

/* What the line shows. */
struct StatusFigures {
  uint64_t calls;
  uint64_t p99Ns;     /* of the calls so far */
  bool paced;         /* by --hz: the overruns are shown */
  uint64_t overruns;
};

/* Makes room for it when standard error is a terminal. */
void showStatus();
void drawStatus(int64_t now, const StatusFigures &figures);
/* Takes it down and gives the terminal back its whole height. */
void hideStatus();
bool statusShown();
int64_t statusDrawnNs();

#endif

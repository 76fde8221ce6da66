/*
** The status line, drawn with the terminal's own escape sequences: the
** cursor saved and restored around each drawing, so the program's output
** goes on where it was.
*/

#include "status.h"

#include "output.h"
#include "platform.h"
#include "text.h"

static int rows = 0;  /* the terminal's rows while it is shown */
static int columns = 0;
static int64_t drawnNs = 0;


static void setScrollRegion(Text &text, int height)
{
  text.add("\0337\033[1;").number(static_cast<uint64_t>(height - 1)).add("r\0338");
}


void showStatus()
{
  if (!terminalSize(2, &rows, &columns))
    return;
  /* make room when the cursor is on the last row, and keep it in the region */
  Text text;
  text.add("\n");
  setScrollRegion(text, rows);
  text.add("\033[1A");
  writeStderr(text.data, text.size);
}


void drawStatus(int64_t now, const StatusFigures &figures)
{
  if (rows == 0)
    return;
  drawnNs = now;
  int height = rows;
  Text text;
  if (terminalSize(2, &height, &columns) && height != rows) {
    rows = height;
    setScrollRegion(text, rows);
  }
  Text line;
  line.add("vantor-run: ").number(figures.calls).add(figures.calls == 1 ? " call" : " calls");
  if (figures.calls > 0)
    line.add(", p99 ").millis(figures.p99Ns).add(" ms");
  if (figures.paced)
    line.add(", ").number(figures.overruns).add(" overruns");
  if (line.size > static_cast<size_t>(columns - 1))
    line.size = static_cast<size_t>(columns - 1);
  text.add("\0337\033[").number(static_cast<uint64_t>(rows)).add(";1H\033[2K");
  text.add(line).add("\0338");
  writeStderr(text.data, text.size);
}


void hideStatus()
{
  if (rows == 0)
    return;
  Text text;
  text.add("\0337\033[").number(static_cast<uint64_t>(rows)).add(";1H\033[2K\033[r\0338");
  writeStderr(text.data, text.size);
  rows = 0;
}


bool statusShown()
{
  return rows != 0;
}


int64_t statusDrawnNs()
{
  return drawnNs;
}

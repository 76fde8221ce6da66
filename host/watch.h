/*
** --watch: a thread looks at the package's Python files a few times a
** second; between two calls the host thread imports the package again
** when one of them changed, and runs Load again.
*/
#ifndef WATCH_H
#define WATCH_H

/* Starts looking at the folders AI under and lib beside the working
** directory. */
void startWatch();

/* Between two calls: reloads the package if a file changed since the last
** look. Says on standard error what it did. */
void reloadIfChanged();

#endif

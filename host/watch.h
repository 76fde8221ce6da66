/*
** --watch: a thread looks at the package's Python files four times a
** second; between two calls the host thread imports the package again
** when one of them changed and two looks in a row since found them the
** same, and runs Load again.
*/
#ifndef WATCH_H
#define WATCH_H

/* Starts looking at the folders AI under and lib beside the working
** directory. */
void startWatch();

/* Between two calls: reloads the package if a change has settled since
** the last reload. Says on standard error what it did. */
void reloadIfChanged();

#endif

#ifndef TABWELD_H
#define TABWELD_H

/* The tool: argv as the command line gives it; returns the exit status.
 * While it runs, SIGPIPE and SIGXFSZ are ignored and SIGINT, SIGTERM and
 * SIGHUP (unless ignored) are caught; it gives back every disposition before
 * it returns. A caught signal ends the run once its tables are closed, by
 * raising the signal again under the disposition found at the start. */
int tabweld_main(int argc, char **argv);

#endif

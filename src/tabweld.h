#ifndef TABWELD_H
#define TABWELD_H

/* The tool: argv as the command line gives it (UTF-8 names on Windows);
 * returns the exit status. While it runs it takes the stop requests (on
 * Unix SIGINT, SIGTERM and SIGHUP unless ignored, with SIGPIPE and SIGXFSZ
 * ignored; on Windows Ctrl-C, Ctrl-Break and the console closing; with
 * --stop-on-eof the end of standard input) and gives back every
 * disposition before it returns. A stop ends the run once its tables are
 * closed: on Unix by raising the signal again under the disposition found
 * at the start (the end of input returns 130), on Windows with status
 * 0xC000013A. */
int tabweld_main(int argc, char **argv);

#endif

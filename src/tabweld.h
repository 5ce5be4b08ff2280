#ifndef TABWELD_H
#define TABWELD_H

/* The tool: argv as the command line gives it; returns the exit status. */
int tabweld_main(int argc, char **argv);

#endif

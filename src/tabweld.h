#ifndef TABWELD_H
#define TABWELD_H
int tabweld_main(int argc, char **argv);
#endif

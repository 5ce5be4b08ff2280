// straightforward.cpp - the join as the plainest build of the tool would make
// it: every field read with a DBFRead*Attribute call and written with the
// matching DBFWrite*Attribute call, the data keys in a std::unordered_map.
// The benchmark times it against tabweld.
//
//   straightforward [--bridged] main_key data_key main.dbf data.dbf out.dbf
//
// With --bridged it corrects the installed library's known departures from
// what tabweld promises (see straightforward_join.h), so that its output can
// be compared with tabweld's byte for byte.
#include "straightforward_join.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    bool bridged = argc > 1 && strcmp(argv[1], "--bridged") == 0;
    int a = bridged ? 2 : 1;
    if (argc - a != 5) {
        fprintf(stderr, "usage: %s [--bridged] main_key data_key main.dbf data.dbf out.dbf\n", argv[0]);
        return 2;
    }
    DBFHandle main = DBFOpen(argv[a + 2], "rb");
    DBFHandle data = DBFOpen(argv[a + 3], "rb");
    int main_key = main != nullptr ? DBFGetFieldIndex(main, argv[a]) : -1;
    int data_key = data != nullptr ? DBFGetFieldIndex(data, argv[a + 1]) : -1;
    if (main != nullptr)
        DBFClose(main);
    if (data != nullptr)
        DBFClose(data);
    if (main_key < 0 || data_key < 0) {
        fprintf(stderr, "%s: cannot open the tables or find their key fields\n", argv[0]);
        return 1;
    }
    if (!straightforward::join(argv[a + 2], argv[a + 3], main_key, data_key, argv[a + 4], bridged)) {
        fprintf(stderr, "%s: join failed\n", argv[0]);
        return 1;
    }
    return 0;
}

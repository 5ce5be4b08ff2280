# The joins whose every byte two builds of the tool must agree on, for
# check-libs.sh (shapelib releases) and windows.sh (the Windows build):
# sourced, not run.
#
#   make_join_tables BUILD DIR       writes the tables into DIR with the
#                                    generators of the Linux build BUILD
#   run_joins DIR KEEP TOOL...       runs every join in DIR with the command
#                                    TOOL... and keeps in KEEP what each left:
#                                    the output, its code page file, its
#                                    shapes (.shp, .shx, .prj), the unmatched
#                                    table "lost" and its shapes, standard
#                                    output and standard error and the status
#
# The tables: the examples and generated pairs of several shapes, a pair
# whose numeric fields hold every stored form of a number, a data table
# whose header promises a record the file lacks, shapefile layers of
# points, polygons and multipoints with records marked deleted (one whose
# index lacks a shape), and for each code page the report decodes (and
# UTF-8, multi-byte ones, a language driver byte, an unknown name) a table
# whose keys hold every byte 0x80 to 0xFF, each key twice, joined to
# itself with --report: its key texts and encoding.

# high_bytes FILE: 16 records of one field KEY (C, 16): bytes 0x80 to 0xFF,
# sixteen a key, each key twice.
high_bytes() {
    {
        printf '\003\173\001\001\020\000\000\000\101\000\021\000'
        printf '\000%.0s' $(seq 20)
        printf 'KEY\000\000\000\000\000\000\000\000C\000\000\000\000\020\000'
        printf '\000%.0s' $(seq 14)
        printf '\015'
        for k in 0 1 2 3 4 5 6 7; do
            for twice in 1 2; do
                printf ' '
                for b in $(seq $((128 + 16 * k)) $((143 + 16 * k))); do
                    printf "\\$(printf %o "$b")"
                done
            done
        done
        printf '\032'
    } >"$1"
}

# The code pages of high_bytes's joins: each the report decodes by table
# (src/codepage/codepage_tables.cpp), then the others.
report_code_pages() {
    sed -n 's/^    {\([0-9]*\), page_[0-9]*},$/\1/p' "$root/src/codepage/codepage_tables.cpp" |
        awk '{ print ($1 > 28590 && $1 < 28606) ? "ISO-8859-" $1 - 28590 : "CP" $1 }'
    printf '%s\n' UTF-8 CP932 CP936 CP949 CP950 CP37 LDID/201 unknown
}

make_join_tables() {
    rm -rf "$2" && mkdir -p "$2"
    cp "$root"/examples/places.dbf "$root"/examples/stats.dbf "$root"/examples/*.cpg "$2"/ 2>/dev/null || true
    "$1/bench/gentables" "$2/m1.dbf" "$2/d1.dbf" 3000 3000 1 0.8 shuffled
    "$1/bench/gentables" "$2/m2.dbf" "$2/d2.dbf" 2000 300 2 0.5 sorted
    "$1/bench/gentables" "$2/m3.dbf" "$2/d3.dbf" 0 10 3 1 sorted
    "$1/tests/numforms" "$2/f1.dbf" "$2/g1.dbf" 4000 1
    "$1/tests/numforms" "$2/f2.dbf" "$2/g2.dbf" 4000 2
    cp "$2/d2.dbf" "$2/d4.dbf"
    dd if="$2/d2.dbf" of="$2/d4.dbf" bs=1000 count=10 2>/dev/null
    "$1/tests/layergen" "$2/lay1" "$2/ld1" 3000 5 1
    "$1/tests/layergen" "$2/lay2" "$2/ld2" 2000 1 2
    "$1/tests/layergen" "$2/lay3" "$2/ld3" 500 8 3
    cp "$2/lay1.dbf" "$2/lay4.dbf"
    cp "$2/lay2.shp" "$2/lay4.shp"
    cp "$2/lay2.shx" "$2/lay4.shx"
    high_bytes "$2/high.dbf"
    report_pages=0
    for cp in $(report_code_pages); do
        name=high_$(printf '%s' "$cp" | tr -c 'A-Za-z0-9\n' _)
        cp "$2/high.dbf" "$2/$name.dbf"
        printf '%s' "$cp" >"$2/$name.cpg"
        joins="$joins
KEY KEY $name $name --report"
        report_pages=$((report_pages + 1))
    done
}

# Each line: main key, data key, main table, data table, then the options.
joins="PLACE_ID ID places stats
PLACE_ID ID m1 d1
PLACE_ID ID m2 d2
PLACE_ID ID m3 d3
PLACE_ID ID m2 d4
KEY KEY f1 g1
KEY KEY f2 g2
PLACE_ID NOSUCH m1 d1
PLACE_ID ID places stats --verbatim --report=json
PLACE_ID ID places stats --report --fields=surveyed,id,region --prefix=S_ --unique-names
PLACE_ID PLACE_ID places places --verbatim --unique-names
PLACE_ID ID m1 d1 --verbatim --report=json --progress
KEY KEY f1 g1 --verbatim
N5_0 N5_0 f1 g1 --numeric-keys --report=json
N12_4 F10_3 f2 g2 --numeric-keys --ignore-case --verbatim --report
PLACE_ID ID m1 d1 --ignore-case --report=json
PLACE_ID ID m2 d4 --verbatim --report --progress --verbose
PLACE_ID ID places nosuch --verbose
PLACE_ID ID places stats --fields=ID,NOSUCH
ID ID lay1 ld1 --with-shapes
ID ID lay1 ld1 --with-shapes --matched-only --unmatched=lost --report=json
ID ID lay2 ld2 --with-shapes --all-matches --skip-deleted --report --progress
ID ID lay3 ld3 --with-shapes --skip-deleted --unmatched=lost --verbatim --fields=VAL --prefix=D_
ID ID lay3 ld3 --all-matches --matched-only --numeric-keys --ignore-case --unique-names
ID ID lay4 ld1 --with-shapes
ID ID lay1 ld1 --with-shapes --unmatched=lay1.shp"

run_joins() {
    join_dir=$1
    join_keep=$2
    shift 2
    mkdir -p "$join_keep"
    n=0
    echo "$joins" | while read -r mk dk m d options; do
        n=$((n + 1))
        keep=$join_keep/$n-$m-$d
        files="out.dbf out.cpg out.shp out.shx out.prj lost.dbf lost.cpg lost.shp lost.shx lost.prj"
        (cd "$join_dir" && rm -f $files)
        status=0
        # shellcheck disable=SC2086
        (cd "$join_dir" && "$@" $options "$mk" "$dk" "$m" "$d" out) >"$keep.out" 2>"$keep.err" </dev/null ||
            status=$?
        echo "$status" >"$keep.status"
        for f in $files; do
            [ ! -f "$join_dir/$f" ] || mv "$join_dir/$f" "$keep.$f"
        done
    done
}

// Outputs beyond 4 GiB: file offsets past 32 bits, where a 32-bit offset
// type would wrap and write the later records over the first ones. The
// output is checked where a wrap shows: its size, the record count in its
// header, and its last record.
#include "dbf_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

using fixture::Table;

TEST(Large, OutputBeyondFourGiB)
{
    // Every main record matches the one data record, whose text of 65000
    // bytes each output record carries: 66100 records of 65010 bytes.
    const long records = 66100;
    const uint64_t record_length = 1 + 1 + 8 + 65000, header_length = 32 + 32 * 3 + 1;
    const uint64_t size = header_length + records * record_length + 1;
    ASSERT_GT(size, (uint64_t)1 << 32);

    fixture::TempDir dir;
    fixture::write_file(dir / "m.dbf", fixture::many_records({{"ID", 'C', 1, 0}, {"SEQ", 'C', 8, 0}}, records,
                                                             [](long i) {
                                                                 char r[11];
                                                                 snprintf(r, sizeof r, " a%08ld", i);
                                                                 return std::string(r, 10);
                                                             }));
    std::string text(65000, ' ');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)('A' + i % 26);
    Table data;
    data.fields = {{"ID", 'C', 1, 0}, {"TEXT", 'C', 0xe8, 0xfd}};  // 65000 wide
    data.row({"a", text});
    fixture::write_file(dir / "d.dbf", data.bytes());

    fixture::RunResult r = fixture::run_program(TABWELD_BINARY, dir.path, {"ID", "ID", "m", "d", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string out = dir / "out.dbf";
    std::error_code ec;
    EXPECT_EQ((uint64_t)std::filesystem::file_size(fixture::fs_path(out), ec), size);

    fixture::Parsed head = fixture::parse(fixture::read_bytes(out, 0, header_length));
    EXPECT_EQ(head.record_count, (uint32_t)records);
    EXPECT_EQ(head.header_length, header_length);
    EXPECT_EQ(head.record_length, record_length);
    ASSERT_EQ(head.fields.size(), 3u);
    EXPECT_EQ(fixture::width_of(head.fields[2]), 65000u);

    char last[11];
    snprintf(last, sizeof last, " a%08ld", records - 1);
    EXPECT_EQ(fixture::read_bytes(out, header_length + (records - 1) * record_length, record_length + 1),
              std::string(last, 10) + text + "\x1a");
    fixture::remove_file(out);
}

}  // namespace

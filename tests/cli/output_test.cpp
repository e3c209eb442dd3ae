// The program's output helpers in-process: the names of numbered frames.
#include <cli.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(NumberedName, PadsToTheWidthOfTheCountSoNamesSortInOrder) {
    struct Row {
        std::string path;
        uint32_t n, count;
        std::string name;
    };
    const Row rows[] = {
        {"f.jpg", 3, 20, "f-0003.jpg"},
        {"f.jpg", 9999, 9999, "f-9999.jpg"},
        {"f.jpg", 1, 10000, "f-00001.jpg"},
        {"f.jpg", 10000, 10000, "f-10000.jpg"},
        {"f.jpg", 7, 100000, "f-000007.jpg"},
        {"dir.d/frame", 2, 5, "dir.d/frame-0002"},  // a dot of the folder is no extension
        {"out", 12, 12, "out-0012"},
    };
    for (const Row& r : rows) EXPECT_EQ(ostrel::cli::NumberedName(r.path, r.n, r.count), r.name) << r.n << " of " << r.count;

    // Past 9,999 the names of one run sort in the frames' order.
    const uint32_t count = 12000;
    std::vector<std::string> names;
    for (uint32_t n : {1u, 2u, 999u, 1000u, 9999u, 10000u, 11999u, 12000u})
        names.push_back(ostrel::cli::NumberedName("f.jpg", n, count));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

}  // namespace

#include <testsupport.h>
TEST(Placeholder, Runs) {
    EXPECT_EQ(ts::run({ts::program("kavrin-sh"), "-c", "exit 3"}).status, 3);
}

/*
 * Builds the vendor/model/system text from a temporary folder in place of the system's DMI folder,
 * adding one value file at a time.
 */
#include "machine_info.h"

#include <gtest/gtest.h>

#include "test_support.h"

using namespace orvex::commons;

TEST(CommonsMachineInfoTest, MakeModelAndSystemType) {
    testsupport::TempDir dmi;
    // A missing folder gives empty text, unlike an existing folder without values.
    EXPECT_EQ(query_machine_info(dmi.path() + "/missing", "x86_64"), "");

    // A folder without the values keeps the separators.
    EXPECT_EQ(query_machine_info(dmi.path(), "x86_64"), "//x86_64");

    testsupport::writeFile(dmi.file("sys_vendor"), "Maker Inc.\n");
    EXPECT_EQ(query_machine_info(dmi.path(), "x86_64"), "Maker Inc.//x86_64");

    // Trailing blanks and the line break are trimmed, but the space inside the name stays.
    testsupport::writeFile(dmi.file("product_name"), "Model 9  \n");
    EXPECT_EQ(query_machine_info(dmi.path(), "x86_64"), "Maker Inc./Model 9/x86_64");
}
